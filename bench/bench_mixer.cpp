// The mixer's cost on 24 looping voices at assorted rates, as times real
// time, beside a reference on the same voices: a plain 23-tap windowed-sinc
// resampler evaluated sample by sample from a precomputed polyphase table
// with four-lane vectors, the way common software mixers do it. The ratio of the two is printed at the end.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mixer.h"

namespace {

constexpr uint32_t voice_count = 24;
constexpr uint32_t block = 256;
constexpr uint32_t voice_frames = 28 * 1000;
// Voices of an emulated sound chip sit mostly below the output rate; a few above it.
constexpr uint32_t rates[] = {8000, 11025, 16000, 18900, 22050, 24000, 32000, 37800,
                              44100, 48000, 22050, 11025, 30000, 44100, 5512, 64000,
                              22050, 32000, 37800, 14000, 88200, 26000, 44100, 96000};
static_assert(std::size(rates) == voice_count);

std::vector<std::vector<int16_t>> voice_samples()
{
    std::mt19937 random(1);
    std::normal_distribution<double> noise(0, 3000);
    std::vector<std::vector<int16_t>> all(voice_count, std::vector<int16_t>(voice_frames));
    for (auto& v : all)
        for (auto& s : v)
            s = static_cast<int16_t>(std::lrint(std::clamp(noise(random), -32768.0, 32767.0)));
    return all;
}

void times_real_time(benchmark::State& state)
{
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * block / pl_mix_rate, benchmark::Counter::kIsRate);
}

void BM_mixer(benchmark::State& state)
{
    const auto samples = voice_samples();
    std::vector<pl_voice*> voices;
    for (uint32_t i = 0; i < voice_count; ++i) {
        pl_voice* v = pl_voice_new(voice_frames, 1, rates[i]);
        pl_voice_write(v, 0, samples[i].data(), voice_frames);
        pl_voice_set_gain(v, -300, (static_cast<int32_t>(i) - 12) * 500);
        pl_voice_play(v, true);
        voices.push_back(v);
    }
    int16_t out[2 * block];
    for (auto _ : state) {
        pl_mix_block(out, block);
        benchmark::DoNotOptimize(out);
    }
    for (pl_voice* v : voices)
        pl_voice_free(v);
    times_real_time(state);
}
BENCHMARK(BM_mixer);

// --- the reference ------------------------------------------------------------

// 23 taps (padded to 24 for four-lane vectors) from a table of 512 phases,
// the nearest phase taken; one table per voice, its cutoff lowered for
// voices above the output rate.
constexpr int ref_taps = 23;
constexpr int ref_width = 24;
constexpr int ref_half = ref_taps / 2;
constexpr int ref_phases = 512;

using vec4 = float __attribute__((vector_size(16)));

struct ref_voice {
    std::vector<float> store;  // the samples with ref_half looped samples either side
    std::vector<float> table;  // ref_phases x ref_width
    double pos = 0;
    double step = 1;
    float left = 1, right = 1;
};

std::vector<float> ref_table(double scale)
{
    auto i0 = [](double x) {
        double sum = 1, term = 1;
        for (int k = 1; k < 30; ++k) {
            term *= (x / (2 * k)) * (x / (2 * k));
            sum += term;
        }
        return sum;
    };
    std::vector<float> t(ref_phases * ref_width, 0.0f);
    for (int p = 0; p < ref_phases; ++p)
        for (int k = 0; k < ref_taps; ++k) {
            const double x = (k - ref_half - static_cast<double>(p) / ref_phases);
            const double w = x / (ref_half + 1);
            const double window = std::abs(w) >= 1 ? 0 : i0(8.0 * std::sqrt(1 - w * w)) / i0(8.0);
            const double sx = x * scale;
            t[p * ref_width + k] = static_cast<float>(scale * (sx == 0 ? 1 : std::sin(M_PI * sx) / (M_PI * sx)) * window);
        }
    return t;
}

void BM_reference_sinc23(benchmark::State& state)
{
    const auto samples = voice_samples();
    std::vector<ref_voice> voices(voice_count);
    for (uint32_t i = 0; i < voice_count; ++i) {
        ref_voice& v = voices[i];
        const auto& s = samples[i];
        for (int k = -ref_half; k < static_cast<int>(voice_frames) + ref_half + 1; ++k)
            v.store.push_back(s[(k + voice_frames) % voice_frames]);
        v.step = static_cast<double>(rates[i]) / pl_mix_rate;
        v.table = ref_table(v.step > 1 ? 1 / v.step : 1);
        v.left = 0.7f;
        v.right = 0.6f;
    }
    float mix[2 * block];
    int16_t out[2 * block];
    for (auto _ : state) {
        std::fill(std::begin(mix), std::end(mix), 0.0f);
        for (ref_voice& v : voices) {
            const float* x0 = v.store.data();
            for (uint32_t f = 0; f < block; ++f) {
                const int centre = static_cast<int>(v.pos);
                const int phase = static_cast<int>((v.pos - centre) * ref_phases);
                const float* c = v.table.data() + phase * ref_width;
                const float* x = x0 + centre;  // tap 0 sits ref_half samples before the centre
                vec4 acc = {};
                for (int k = 0; k < ref_width; k += 4) {
                    vec4 a, b;
                    std::memcpy(&a, c + k, sizeof a);
                    std::memcpy(&b, x + k, sizeof b);
                    acc += a * b;
                }
                const float y = (acc[0] + acc[1]) + (acc[2] + acc[3]);
                mix[2 * f] += y * v.left;
                mix[2 * f + 1] += y * v.right;
                v.pos += v.step;
                if (v.pos >= voice_frames)
                    v.pos -= voice_frames;
            }
        }
        for (uint32_t i = 0; i < 2 * block; ++i)
            out[i] = static_cast<int16_t>(std::clamp(mix[i], -32768.0f, 32767.0f));
        benchmark::DoNotOptimize(out);
    }
    times_real_time(state);
}
BENCHMARK(BM_reference_sinc23);

// Prints as usual and keeps each run's times-real-time for the ratio.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (auto c = r.counters.find("x_realtime"); c != r.counters.end())
                speed[r.benchmark_name()] = c->second.value;
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> speed;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto mixer = reporter.speed.find("BM_mixer"), reference = reporter.speed.find("BM_reference_sinc23");
    if (mixer != reporter.speed.end() && reference != reporter.speed.end())
        std::printf("24 voices: mixer %.0fx real time, 23-tap reference %.0fx; the mixer costs %.2f of the reference\n",
                    mixer->second, reference->second, reference->second / mixer->second);
    benchmark::Shutdown();
    return 0;
}
