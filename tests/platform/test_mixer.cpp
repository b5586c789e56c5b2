// The mixer, judged by the sound it renders: pitch, the resampler's quality
// with each instruction set's kernels, the copy at the output rate, fades at
// stops, gain law, loops, one-shot ends, a ring rewritten while it plays,
// and determinism.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "mix_measure.h"
#include "mixer.h"
#include "pl_control.h"
#include "resample.h"
#include "test_mix_fixture.h"

using namespace mixtest;

namespace {

// A looping buffer of `frames` holding exactly `periods` cycles, so that its
// loop has no seam of its own.
std::vector<int16_t> loop_tone(size_t frames, size_t periods, double amplitude)
{
    return sine(frames, static_cast<double>(frames), static_cast<double>(periods), amplitude);
}

struct pitch_case {
    DWORD source_rate;  // the format's rate
    DWORD played_at;    // SetFrequency
    double seconds;
};

void PrintTo(const pitch_case& c, std::ostream* os)
{
    *os << c.source_rate << " Hz played at " << c.played_at << " Hz";
}

class Pitch : public testing::TestWithParam<pitch_case> {};

TEST_P(Pitch, ToneComesOutAtTheRatioOfRates)
{
    const pitch_case c = GetParam();
    // 1000 frames holding 23 cycles: 23 * played_at / 1000 Hz.
    session s;
    IDirectSoundBuffer* b = s.buffer(c.source_rate, 1, loop_tone(1000, 23, 20000));
    ASSERT_EQ(b->SetFrequency(c.played_at), DS_OK);
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    const auto frames = static_cast<uint32_t>(c.seconds * 44100);
    s.render(frames);
    b->Release();
    const std::vector<double> left = channel(s.finish(), 0, 0, frames);
    const double expected = 23.0 * c.played_at / 1000;
    EXPECT_NEAR(frequency(left) / expected - 1, 0, 1e-6) << "measured " << frequency(left) << " Hz";
}

INSTANTIATE_TEST_SUITE_P(Rates, Pitch,
                         testing::Values(pitch_case{44100, 44100, 2}, pitch_case{22050, 11025, 2},
                                         pitch_case{44100, 37800, 2}, pitch_case{18900, 32000, 2},
                                         pitch_case{8000, 48000, 2}, pitch_case{44100, 100000, 2},
                                         pitch_case{22050, 44101, 60}));

// One of the instruction sets the kernels are built for.
struct kernel_level {
    int32_t level;
};

void PrintTo(const kernel_level& k, std::ostream* os)
{
    *os << rs_level_name(k.level) << " kernels";
}

std::vector<kernel_level> kernel_levels()
{
    std::vector<kernel_level> all;
    for (int32_t l = 0; rs_level_name(l); ++l)
        all.push_back({l});
    return all;
}

// Runs a test on the kernels of one instruction set, skipping one the
// processor lacks, and goes back to the best one after it.
struct kernels_of {
    int32_t best = rs_level();
    bool ok;
    explicit kernels_of(kernel_level k) : ok(rs_use_level(k.level) == 0) {}
    ~kernels_of() { rs_use_level(best); }
};

// A test of one case on each instruction set's kernels: `c` on the kernels
// of `level`, skipped where the processor lacks them.
template <class Case>
class OnEachKernels : public testing::TestWithParam<std::tuple<kernel_level, Case>> {
protected:
    void SetUp() override
    {
        if (!kernels.ok)
            GTEST_SKIP() << "the processor has no " << rs_level_name(level.level);
    }
    const kernel_level level = std::get<0>(this->GetParam());
    const Case c = std::get<1>(this->GetParam());
    const kernels_of kernels{level};
};

// One second of the float mix's left channel of a one-shot voice holding
// `samples` (interleaved when stereo) at `rate`, and the right one.
std::vector<double> float_mix(uint32_t rate, uint32_t channels, const std::vector<int16_t>& samples,
                              std::vector<double>* right = nullptr)
{
    const auto frames = static_cast<uint32_t>(samples.size() / channels);
    mix_voice* v = mix_voice_new(frames, channels, rate);
    mix_voice_write(v, 0, samples.data(), static_cast<uint32_t>(samples.size()));
    mix_voice_play(v, false);
    std::vector<double> left;
    float block[2 * mix_block_max];
    for (uint32_t done = 0; done < 44100; done += mix_block_max) {
        mix_block_float(block, mix_block_max);
        for (uint32_t f = 0; f < mix_block_max; ++f) {
            left.push_back(block[2 * f]);
            if (right)
                right->push_back(block[2 * f + 1]);
        }
    }
    mix_voice_free(v);
    return left;
}

// Half a second from the middle of the float mix of a one-shot second of a
// full-scale tone of `hz` from a voice at `rate`.
std::vector<double> tone_middle(uint32_t rate, double hz)
{
    const std::vector<double> left = float_mix(rate, 1, sine(rate, rate, hz, 32767));
    return {left.begin() + 11025, left.begin() + 11025 + 22050};
}

// The resampler's quality, tone by tone and with each instruction set's
// kernels: a one-shot second of a full-scale tone at each source rate, the
// float mix measured half a second from its middle. Up to 0.42 of the
// source rate a tone keeps its level within 0.5 dB and no image or alias
// comes within 80 dB of it (from a voice faster than the output rate, as far
// as its filter's pass band reaches below the output's Nyquist frequency:
// 18.5 kHz at 48000 Hz, 15 kHz at 100000 Hz); at 0.45 of the source rate
// within 3 dB and 60 dB; at 1 kHz THD+N (the 16-bit source's own rounding
// included) stays 95 dB down.
struct quality_case {
    uint32_t rate;
    double tone;      // Hz
    double gain_db;   // the tone comes out within +- this
    double spur_db;   // and no other line above this
    double thd_n_db;  // 0: not checked
};

void PrintTo(const quality_case& c, std::ostream* os)
{
    *os << c.tone << " Hz from " << c.rate << " Hz";
}

class Quality : public OnEachKernels<quality_case> {};

TEST_P(Quality, ToneKeepsItsLevelAndNothingElseComesNear)
{
    const std::vector<double> middle = tone_middle(c.rate, c.tone);
    const mixmeasure::tone_result r = mixmeasure::analyse_tone(middle, c.tone, 32767);
    std::printf("%s: %6u Hz, tone %7.1f Hz: gain %+.3f dB, strongest other line %.1f dB, THD+N %.1f dB\n",
                rs_level_name(level.level), c.rate, c.tone, r.gain_db, r.spur_db, r.thd_n_db);
    EXPECT_NEAR(r.gain_db, 0, c.gain_db);
    EXPECT_LE(r.spur_db, c.spur_db);
    if (c.thd_n_db != 0) {
        EXPECT_LE(r.thd_n_db, c.thd_n_db);
    }
}

constexpr quality_case pass(uint32_t rate, double tone)
{
    return {rate, tone, 0.5, -80, 0};
}
constexpr quality_case edge(uint32_t rate)
{
    return {rate, 0.45 * rate, 3, -60, 0};
}
constexpr quality_case thd(uint32_t rate)
{
    return {rate, 1000, 0.5, -80, -95};
}

INSTANTIATE_TEST_SUITE_P(
    Tones, Quality,
    testing::Combine(testing::ValuesIn(kernel_levels()),
                     testing::Values(thd(11025), pass(11025, 0.42 * 11025), pass(11025, 0.25 * 11025), edge(11025),
                                     thd(16000), pass(16000, 0.42 * 16000), edge(16000), thd(18900),
                                     pass(18900, 0.42 * 18900), edge(18900), thd(22050), pass(22050, 0.42 * 22050),
                                     pass(22050, 5000), edge(22050), thd(30000), pass(30000, 0.42 * 30000), edge(30000),
                                     thd(32000), pass(32000, 0.42 * 32000), edge(32000), thd(37800),
                                     pass(37800, 0.42 * 37800), edge(37800), thd(44100), pass(44100, 0.42 * 44100),
                                     edge(44100), thd(44101), pass(44101, 0.42 * 44101), thd(46000), pass(46000, 18500),
                                     thd(48000), pass(48000, 18500), pass(48000, 12000), thd(56000), pass(56000, 18000),
                                     thd(64000), pass(64000, 17500), thd(88200), pass(88200, 16000), pass(88200, 7000),
                                     thd(96000), pass(96000, 15500), thd(100000), pass(100000, 15000))));

// A voice faster than the output rate holds tones that the output cannot:
// between 0.5 and 0.65 of the output rate they would fold back to 15.4 ..
// 22.05 kHz, and whatever of them the filter lets through is there as an
// alias. The strongest line of the float mix, half a second from the middle
// of a one-shot second of a full-scale tone, stays 60 dB below the tone.
struct alias_case {
    uint32_t rate;
    double tone;  // Hz, above 22050
};

void PrintTo(const alias_case& c, std::ostream* os)
{
    *os << c.tone << " Hz from " << c.rate << " Hz";
}

class Aliasing : public OnEachKernels<alias_case> {};

TEST_P(Aliasing, ToneAboveTheOutputsNyquistFoldsBackFarDown)
{
    const std::vector<double> middle = tone_middle(c.rate, c.tone);
    const double alias_db = 20 * std::log10(mixmeasure::strongest_line(middle) / 32767);
    std::printf("%s: %6u Hz, tone %7.1f Hz: strongest line %.1f dB\n", rs_level_name(level.level), c.rate, c.tone,
                alias_db);
    EXPECT_LE(alias_db, -60);
}

INSTANTIATE_TEST_SUITE_P(
    Tones, Aliasing,
    testing::Combine(testing::ValuesIn(kernel_levels()),
                     testing::Values(alias_case{46000, 22100}, alias_case{46000, 22800}, alias_case{48000, 22100},
                                     alias_case{48000, 23000}, alias_case{48000, 23900}, alias_case{64000, 22100},
                                     alias_case{64000, 24000}, alias_case{64000, 28600}, alias_case{96000, 22100},
                                     alias_case{96000, 22500}, alias_case{96000, 24000}, alias_case{96000, 26000},
                                     alias_case{96000, 28600}, alias_case{100000, 22100}, alias_case{100000, 23000},
                                     alias_case{100000, 25000}, alias_case{100000, 28665})));

// Every instruction set's kernels render what the baseline's do, to float
// rounding: mono and stereo, the upsampling filter and the downsampling one, with
// positions between phases and (at 1/2 and 1/4 of the output rate) on them.
class LevelsAgree : public testing::TestWithParam<kernel_level> {};

TEST_P(LevelsAgree, SameSoundAsTheBaselineKernels)
{
    const kernel_level level = GetParam();
    if (level.level == 0)
        GTEST_SKIP() << "the baseline itself";
    if (!kernels_of(level).ok)
        GTEST_SKIP() << "the processor has no " << rs_level_name(level.level);
    for (const uint32_t rate : {8000u, 11025u, 22050u, 37800u, 64000u, 96000u, 200000u}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        const std::vector<int16_t> l = sine(rate, rate, 0.31 * rate, 30000), r = sine(rate, rate, 0.13 * rate, 30000);
        std::vector<int16_t> lr;
        for (size_t i = 0; i < l.size(); ++i) {
            lr.push_back(l[i]);
            lr.push_back(r[i]);
        }
        // Mono, then the stereo voice's left and right channels.
        auto render = [&](kernel_level k) {
            const kernels_of kernels(k);
            std::vector<double> right;
            std::vector<double> all = float_mix(rate, 1, l), left = float_mix(rate, 2, lr, &right);
            all.insert(all.end(), left.begin(), left.end());
            all.insert(all.end(), right.begin(), right.end());
            return all;
        };
        const std::vector<double> base = render({0}), ours = render(level);
        double worst = 0;
        for (size_t f = 0; f < base.size(); ++f)
            worst = std::max(worst, std::abs(ours[f] - base[f]));
        std::printf("%s against %s, %6u Hz: largest difference %.2g\n", rs_level_name(level.level), rs_level_name(0),
                    rate, worst);
        EXPECT_LE(worst, 0.05) << "in 16-bit units: a few roundings of full-scale floats";
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, LevelsAgree, testing::ValuesIn(kernel_levels()));

// A run of the kernels split anywhere renders the frames of the whole run,
// to float rounding, and ends at its position: runs of one to three frames
// and longer ones, which the kernels may take in groups, for mono and
// stereo, both filter lengths, positions between phases and on them, and a
// start whose fraction wraps within the first frames; mono runs on phases a
// quarter, a half, one and a half and two frames a step, from starts whose
// first frames come before a group that shares its samples or rows.
struct split_case {
    uint32_t rate;
    uint32_t channels;
    uint64_t start;  // 32.32
};

void PrintTo(const split_case& c, std::ostream* os)
{
    *os << c.channels << " channel(s) at " << c.rate << " Hz from position " << c.start;
}

class KernelRuns : public OnEachKernels<split_case> {};

TEST_P(KernelRuns, AnySplitRendersTheWholeRunsFrames)
{
    constexpr uint32_t frames = 400, n = 160;
    constexpr uint32_t pieces[] = {1, 2, 3, 5, 4, 7, 9, 13};
    std::vector<float> store(c.channels * (frames + 2 * static_cast<size_t>(rs_pad)));
    uint32_t noise = c.rate;
    for (float& x : store)
        x = static_cast<float>(static_cast<int16_t>((noise = noise * 1664525u + 1013904223u) >> 16));
    const float* const planes[2] = {store.data() + rs_pad,
                                    store.data() + rs_pad + (c.channels - 1) * (frames + 2 * rs_pad)};
    const uint64_t step = rs_step(c.rate);
    const rs_filter* filter = rs_filter_for(step);
    ASSERT_LT((c.start + n * step) >> 32, frames);
    std::vector<float> whole[2] = {std::vector<float>(n), std::vector<float>(n)};
    EXPECT_EQ(rs_run(filter, planes, c.channels, c.start, step, n, whole[0].data(), whole[1].data()),
              c.start + n * step);
    std::vector<float> split[2] = {std::vector<float>(n), std::vector<float>(n)};
    uint64_t pos = c.start;
    for (uint32_t done = 0, piece = 0; done < n; ++piece) {
        const uint32_t len = std::min(n - done, pieces[piece % std::size(pieces)]);
        pos = rs_run(filter, planes, c.channels, pos, step, len, split[0].data() + done, split[1].data() + done);
        done += len;
        ASSERT_EQ(pos, c.start + done * step);
    }
    for (uint32_t ch = 0; ch < c.channels; ++ch)
        for (uint32_t f = 0; f < n; ++f)
            ASSERT_NEAR(split[ch][f], whole[ch][f], 0.05) << "channel " << ch << ", frame " << f;
}

INSTANTIATE_TEST_SUITE_P(
    Splits, KernelRuns,
    testing::Combine(testing::ValuesIn(kernel_levels()),
                     testing::Values(split_case{32000, 1, 0}, split_case{32000, 2, 0}, split_case{22050, 1, 0},
                                     split_case{22050, 2, 0}, split_case{96000, 1, 0}, split_case{96000, 2, 0},
                                     split_case{37800, 2, 0xfffff000u}, split_case{11025, 1, 0xc0000000u},
                                     split_case{11025, 1, 0x40000000u}, split_case{22050, 1, 0x80000000u},
                                     split_case{88200, 1, 0x80000000u}, split_case{66150, 1, 0},
                                     split_case{8000, 1, (uint64_t{3} << 32) + 0xffffff00u})));

// At 44100 Hz a voice is a copy of its samples: at unit gain the output is
// the input, bit for bit.
TEST(Copy, VoiceAtTheOutputRateIsItsSamples)
{
    std::vector<int16_t> samples(3000);
    uint32_t noise = 1;
    for (int16_t& x : samples)
        x = static_cast<int16_t>((noise = noise * 1664525u + 1013904223u) >> 16);
    session s;
    IDirectSoundBuffer* b = s.buffer(44100, 1, samples);
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    s.render(6000);
    b->Release();
    const std::vector<int16_t> out = s.finish();
    ASSERT_EQ(out.size(), 2u * 6000);
    for (size_t f = 0; f < 6000; ++f) {
        ASSERT_EQ(out[2 * f], samples[f % 3000]) << "frame " << f;
        ASSERT_EQ(out[2 * f + 1], samples[f % 3000]) << "frame " << f;
    }
}

// A 500 Hz tone stopped at its peak, and one keyed again there: what we add
// around the event stays far below the tone, the stopped buffer keeps its
// place, and the fade is over after 1.5 ms.
struct declick {
    static constexpr uint32_t stop_at = 22050 + 22;  // 250 periods of 88.2 frames, and a quarter
    static constexpr double amplitude = 30000;
    session s;
    std::vector<int16_t> tone = loop_tone(4410, 100, amplitude);  // at 22050 Hz: 500 Hz

    static double steepest_step() { return amplitude * 2 * M_PI * 500 / 44100; }
};

TEST(Declick, StopFadesOutWhileThePositionStays)
{
    declick d;
    IDirectSoundBuffer* b = d.s.buffer(22050, 1, d.tone);
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    d.s.render(declick::stop_at);
    ASSERT_EQ(b->Stop(), DS_OK);
    DWORD at_stop = 0, later = 0, status = 1;
    ASSERT_EQ(b->GetCurrentPosition(&at_stop, nullptr), DS_OK);
    ASSERT_EQ(b->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, 0u) << "a stopped buffer does not play, fade or not";
    d.s.render(8192);
    ASSERT_EQ(b->GetCurrentPosition(&later, nullptr), DS_OK);
    EXPECT_EQ(later, at_stop);
    EXPECT_EQ(at_stop, (declick::stop_at / 2) % 4410 * 2u);
    b->Release();
    const std::vector<double> left = channel(d.s.finish(), 0, 0, declick::stop_at + 8192);
    EXPECT_GT(std::abs(left[declick::stop_at + 8]), declick::amplitude / 2) << "the fade takes about 1.5 ms";
    for (size_t f = declick::stop_at + mix_fade_frames; f < left.size(); ++f)
        ASSERT_EQ(left[f], 0) << "still sounding at frame " << f;
    EXPECT_LE(mixmeasure::splatter_db(left, declick::stop_at), -45);
}

TEST(Declick, RekeyFadesTheOldBufferOut)
{
    declick d;
    IDirectSoundBuffer* old = d.s.buffer(22050, 1, d.tone);
    ASSERT_EQ(old->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    d.s.render(declick::stop_at);
    // The plug-in's order: the new buffer starts, then the old one stops and goes.
    IDirectSoundBuffer* fresh = d.s.buffer(22050, 1, d.tone);
    ASSERT_EQ(fresh->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    ASSERT_EQ(old->Stop(), DS_OK);
    old->Release();
    d.s.render(8192);
    fresh->Release();
    const std::vector<double> left = channel(d.s.finish(), 0, 0, declick::stop_at + 8192);
    double biggest = 0;
    for (size_t f = declick::stop_at - 100; f < declick::stop_at + 200; ++f)
        biggest = std::max(biggest, std::abs(left[f] - left[f - 1]));
    EXPECT_LE(biggest, 1.5 * declick::steepest_step());
    // After the fade only the new buffer sounds, from its start.
    for (size_t k = mix_fade_frames + 32; k < 2000; ++k)
        ASSERT_NEAR(left[declick::stop_at + k], declick::amplitude * std::sin(2 * M_PI * 500 * double(k) / 44100), 4)
            << "frame " << k << " after the key-on";
}

// A constant level, so that each output sample shows the gain directly.
struct gain_case {
    LONG volume;
    LONG pan;
    double left;
    double right;
};

void PrintTo(const gain_case& c, std::ostream* os)
{
    *os << "volume " << c.volume << " pan " << c.pan;
}

class GainLaw : public testing::TestWithParam<gain_case> {};

TEST_P(GainLaw, VolumeAndPanInHundredthsOfADecibel)
{
    const gain_case c = GetParam();
    session s;
    IDirectSoundBuffer* b = s.buffer(44100, 1, std::vector<int16_t>(4410, 20000));
    ASSERT_EQ(b->SetVolume(c.volume), DS_OK);
    ASSERT_EQ(b->SetPan(c.pan), DS_OK);
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    s.render(2000);
    b->Release();
    const std::vector<int16_t> out = s.finish();
    EXPECT_NEAR(out[2 * 1000], 20000 * c.left, 1.0);
    EXPECT_NEAR(out[2 * 1000 + 1], 20000 * c.right, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Law, GainLaw,
                         testing::Values(gain_case{0, 0, 1, 1}, gain_case{-600, 0, 0.501187, 0.501187},
                                         gain_case{-2000, 0, 0.1, 0.1}, gain_case{-10000, 0, 0, 0},
                                         gain_case{0, 600, 0.501187, 1}, gain_case{0, -600, 1, 0.501187},
                                         gain_case{0, 10000, 0, 1}, gain_case{0, -10000, 1, 0},
                                         gain_case{-600, -600, 1 * 0.501187, 0.501187 * 0.501187}));

TEST(Glide, VolumeChangeWhilePlayingIsSpreadOverMilliseconds)
{
    session s;
    IDirectSoundBuffer* b = s.buffer(44100, 1, std::vector<int16_t>(441, 20000));
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    s.render(1000);
    ASSERT_EQ(b->SetVolume(-10000), DS_OK);
    ASSERT_EQ(b->SetPan(10000), DS_OK);
    s.render(1000);
    b->Release();
    const std::vector<double> left = channel(s.finish(), 0, 0, 2000);
    double biggest_step = 0;
    for (size_t i = 1000; i < 2000; ++i)
        biggest_step = std::max(biggest_step, std::abs(left[i] - left[i - 1]));
    EXPECT_EQ(left[999], 20000);
    EXPECT_LT(biggest_step, 20000.0 / 64) << "the change is not spread over at least 1.5 ms";
    EXPECT_EQ(left[1000 + 441], 0) << "the change takes longer than 10 ms";
}

// Glides sound the same however the mix is cut into blocks: a gain change,
// another before it ends and the fade of a stop, mixed in blocks of 256
// frames and in blocks of 1 to 45, come out bit for bit the same.
TEST(Glide, SameSoundInBlocksOfAnySize)
{
    auto run = [](auto&& block_after) {
        const std::vector<int16_t> tone = sine(4000, 22050, 441, 20000);
        mix_voice* v = mix_voice_new(4000, 1, 22050);
        mix_voice_write(v, 0, tone.data(), 4000);
        mix_voice_play(v, true);
        std::vector<float> out;
        float block[2 * mix_block_max];
        // The changes come between blocks, at the same frames in both runs.
        const uint32_t changes[] = {1000, 1100, 1700, 2500};
        uint32_t done = 0;
        for (uint32_t at : changes) {
            while (done < at) {
                const uint32_t n = std::min(block_after(done), at - done);
                mix_block_float(block, n);
                out.insert(out.end(), block, block + 2 * n);
                done += n;
            }
            if (at == 1000)
                mix_voice_set_gain(v, -1500, 2000);
            else if (at == 1100)
                mix_voice_set_gain(v, -300, -4000);
            else if (at == 1700)
                mix_voice_stop(v);
        }
        mix_voice_free(v);
        return out;
    };
    const std::vector<float> whole = run([](uint32_t) { return mix_block_max; });
    const std::vector<float> cut = run([](uint32_t done) { return 1 + done * 7 % 45; });
    ASSERT_EQ(whole.size(), cut.size());
    size_t differ = 0;
    for (size_t i = 0; i < whole.size(); ++i)
        differ += whole[i] != cut[i];
    EXPECT_EQ(differ, 0u);
}

TEST(Glide, FrequencyChangeKeepsTheWaveContinuous)
{
    session s;
    IDirectSoundBuffer* b = s.buffer(44100, 1, loop_tone(441, 10, 20000));  // 1000 Hz
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    s.render(4410);
    ASSERT_EQ(b->SetFrequency(66150), DS_OK);  // 1500 Hz
    s.render(4410);
    b->Release();
    const std::vector<int16_t> out = s.finish();
    // No sample jumps by more than a 1500 Hz wave moves in one frame.
    double biggest_step = 0;
    for (size_t i = 1; i < 8820; ++i)
        biggest_step = std::max(biggest_step, std::abs(double(out[2 * i]) - out[2 * i - 2]));
    EXPECT_LT(biggest_step, 20000 * 2 * M_PI * 1500 / 44100 * 1.01);
    EXPECT_NEAR(frequency(channel(out, 0, 4410 + 441, 3969)), 1500, 1);
}

TEST(Loop, WrapsWithoutASeam)
{
    // 100 frames at 11025 Hz holding 9 cycles: 992.25 Hz, wrapping every 9 ms.
    session s;
    IDirectSoundBuffer* b = s.buffer(11025, 1, loop_tone(100, 9, 29000));
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    s.render(44100);
    b->Release();
    EXPECT_LE(thd_n_db(channel(s.finish(), 0, 4410, 22050), 9 * 11025 / 100.0), -85);
}

TEST(Loop, StereoBufferKeepsItsChannels)
{
    session s;
    std::vector<int16_t> lr;
    const std::vector<int16_t> l = loop_tone(441, 10, 20000), r = loop_tone(441, 30, 20000);
    for (size_t i = 0; i < l.size(); ++i) {
        lr.push_back(l[i]);
        lr.push_back(r[i]);
    }
    IDirectSoundBuffer* b = s.buffer(22050, 2, lr);
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    s.render(44100);
    b->Release();
    const std::vector<int16_t> out = s.finish();
    EXPECT_LE(thd_n_db(channel(out, 0, 4410, 22050), 500), -85);
    EXPECT_LE(thd_n_db(channel(out, 1, 4410, 22050), 1500), -85);
}

TEST(OneShot, StopsAtItsEndAndReportsPositionZero)
{
    session s;
    IDirectSoundBuffer* b = s.buffer(22050, 1, std::vector<int16_t>(1000, 10000));  // 2000 output frames
    ASSERT_EQ(b->Play(0, 0, 0), DS_OK);
    s.render(1000);
    DWORD play = 0, write = 0;
    ASSERT_EQ(b->GetCurrentPosition(&play, &write), DS_OK);
    EXPECT_EQ(play, 1000u);  // 500 frames of 2 bytes
    EXPECT_GT(write, play);
    pl_buffer_info info{};
    ASSERT_EQ(pl_get_buffers(&info, 1), 1);
    EXPECT_EQ(info.playing, 1u);
    s.render(2000);
    ASSERT_EQ(b->GetCurrentPosition(&play, &write), DS_OK);
    EXPECT_EQ(play, 0u);
    EXPECT_EQ(write, 0u);
    ASSERT_EQ(pl_get_buffers(&info, 1), 1);
    EXPECT_EQ(info.playing, 0u);
    b->Release();
    const std::vector<double> left = channel(s.finish(), 0, 0, 3000);
    EXPECT_EQ(left[1500], 10000);
    for (size_t i = 2000 + 16; i < 3000; ++i)
        ASSERT_EQ(left[i], 0) << "at frame " << i;
}

TEST(OneShot, StopKeepsThePositionAndPlayResumes)
{
    session s;
    IDirectSoundBuffer* b = s.buffer(44100, 1, std::vector<int16_t>(10000, 10000));
    ASSERT_EQ(b->Play(0, 0, 0), DS_OK);
    s.render(3000);
    ASSERT_EQ(b->Stop(), DS_OK);
    s.render(3000);
    DWORD play = 0;
    ASSERT_EQ(b->GetCurrentPosition(&play, nullptr), DS_OK);
    EXPECT_EQ(play, 6000u);
    ASSERT_EQ(b->Play(0, 0, 0), DS_OK);
    s.render(8000);  // 7000 frames were left to play
    ASSERT_EQ(b->GetCurrentPosition(&play, nullptr), DS_OK);
    EXPECT_EQ(play, 0u);
    b->Release();
    const std::vector<double> left = channel(s.finish(), 0, 0, 14000);
    EXPECT_EQ(left[4500], 0);
    EXPECT_EQ(left[12000], 10000);
    EXPECT_EQ(left[13500], 0);
}

// The stream's use: a looping ring of ten slots, each slot rewritten ahead of
// the play cursor while the ring plays, carrying one continuous tone.
TEST(Ring, RewrittenWhilePlayingStaysContinuous)
{
    constexpr size_t slot = 1008, slots = 10, rate = 37800;
    const std::vector<int16_t> tone = sine(slot * 200, rate, 1000, 29000);
    auto piece = [&](size_t n) { return std::vector<int16_t>(tone.begin() + n * slot, tone.begin() + (n + 1) * slot); };
    session s;
    WAVEFORMATEX f = pcm_format(rate, 1);
    const DSBUFFERDESC d = buffer_desc(caps, slot * slots * 2, &f);
    IDirectSoundBuffer* b = nullptr;
    ASSERT_EQ(s.ds->CreateSoundBuffer(&d, &b, nullptr), DS_OK);
    size_t written = 0;
    for (; written < 8; ++written)
        write(b, static_cast<DWORD>(written % slots * slot * 2), piece(written));
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    size_t played_slots = 0;
    DWORD last = 0;
    while (written < 150) {
        s.render(441);
        DWORD play = 0;
        ASSERT_EQ(b->GetCurrentPosition(&play, nullptr), DS_OK);
        if (play < last)
            played_slots += slots;
        last = play;
        // Keep the writer six slots ahead of the slot being played.
        while (written < played_slots + play / 2 / slot + 6)
            write(b, static_cast<DWORD>(written % slots * slot * 2), piece(written)), ++written;
    }
    b->Release();
    EXPECT_LE(thd_n_db(channel(s.finish(), 0, 4410, 44100 * 3), 1000), -85);
}

TEST(Mix, VoicesAddAndSaturate)
{
    session s;
    IDirectSoundBuffer* a = s.buffer(44100, 1, std::vector<int16_t>(4410, 20000));
    IDirectSoundBuffer* b = s.buffer(32000, 1, std::vector<int16_t>(4410, 25000));
    IDirectSoundBuffer* c = s.buffer(32000, 1, std::vector<int16_t>(4410, -25000));
    for (IDirectSoundBuffer* x : {a, b, c})
        ASSERT_EQ(x->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    s.render(1000);
    ASSERT_EQ(c->Stop(), DS_OK);
    s.render(1000);
    for (IDirectSoundBuffer* x : {a, b, c})
        x->Release();
    const std::vector<int16_t> out = s.finish();
    EXPECT_EQ(out[2 * 500], 20000);
    EXPECT_EQ(out[2 * 1500], 32767);
    EXPECT_EQ(out[2 * 1500 + 1], 32767);
}

// A released voice's memory serves the next voice of its size: nothing of
// the old one may come with it, neither its samples (nor the loop's pads
// made of them) nor its position, rate, gains or looping.
TEST(Memory, ReusedVoiceKeepsNothingOfTheOldOne)
{
    session s;
    mix_voice* old = mix_voice_new(1000, 1, 22050);
    const std::vector<int16_t> loud(1000, 20000);
    mix_voice_write(old, 0, loud.data(), 1000);
    mix_voice_set_rate(old, 30000);
    mix_voice_set_gain(old, -600, 2000);
    mix_voice_play(old, true);
    s.render(700);
    mix_voice_stop(old);
    s.render(2 * mix_fade_frames);
    mix_voice_free(old);

    mix_voice* fresh = mix_voice_new(1000, 1, 22050);
    ASSERT_EQ(fresh, old) << "the freed block was not reused: the test proves nothing";
    uint32_t frame = 1;
    bool playing = true;
    mix_voice_position(fresh, &frame, &playing);
    EXPECT_EQ(frame, 0u);
    EXPECT_FALSE(playing);
    pl_buffer_info info{};
    ASSERT_EQ(pl_get_buffers(&info, 1), 1);
    EXPECT_EQ(info.frequency, 22050u);
    EXPECT_EQ(info.volume, 0);
    EXPECT_EQ(info.pan, 0);
    EXPECT_EQ(info.looping, 0u);
    // Played once, unwritten: silence, also where the kernel reaches into the pads.
    mix_voice_play(fresh, false);
    s.render(2500);
    mix_voice_free(fresh);
    const std::vector<double> left = channel(s.finish(), 0, 700 + 2 * mix_fade_frames, 2500);
    ASSERT_EQ(left.size(), 2500u);
    for (size_t f = 0; f < left.size(); ++f)
        ASSERT_EQ(left[f], 0) << "frame " << f << " of the new voice";
}

// A block goes back only to a take of its own size class, and the memory
// kept stays bounded however many blocks of whatever sizes come back.
TEST(Memory, KeptBlocksServeTheirClassAndStayBounded)
{
    mix_end_fades();  // nothing kept from before
    void* block = mix_memory_take(1000);
    ASSERT_NE(block, nullptr);
    mix_memory_give(block, 1000);
    EXPECT_GT(mix_memory_kept(), 0u);
    void* bigger = mix_memory_take(1025);
    void* smaller = mix_memory_take(800);
    EXPECT_NE(bigger, block);
    EXPECT_NE(smaller, block);
    void* same = mix_memory_take(1024);
    EXPECT_EQ(same, block);
    std::memset(same, 1, 1024);  // the whole class fits (the address sanitizer checks)
    mix_memory_give(same, 1024);
    mix_memory_give(bigger, 1025);
    mix_memory_give(smaller, 800);

    // Key-ons of buffers from 1000 to 60000 frames, 40 alive at a time:
    // several times the bound in all.
    {
        session s;
        for (int round = 0; round < 3; ++round) {
            std::vector<IDirectSoundBuffer*> alive;
            for (DWORD i = 0; i < 40; ++i) {
                IDirectSoundBuffer* b = s.buffer(22050, 1 + i % 2, std::vector<int16_t>(2 * (1000 + i * 1471)));
                ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
                alive.push_back(b);
            }
            s.render(100);
            for (IDirectSoundBuffer* b : alive)
                b->Release();
            s.render(2 * mix_fade_frames);
            mix_voice_free(mix_voice_new(1, 1, 22050));  // takes the ended fades back
            EXPECT_GT(mix_memory_kept(), mix_kept_max / 2);
            EXPECT_LE(mix_memory_kept(), mix_kept_max);
        }
        s.finish();
    }
    EXPECT_EQ(mix_memory_kept(), 0u) << "the closed output gives all kept memory back";
}

// The same calls render the same bytes.
TEST(Determinism, SameCallsSameBytes)
{
    auto run = [] {
        session s;
        IDirectSoundBuffer* a = s.buffer(22050, 1, sine(22050, 22050, 440, 12000));
        IDirectSoundBuffer* b = s.buffer(37800, 1, sine(3780, 37800, 1234, 12000));
        a->Play(0, 0, DSBPLAY_LOOPING);
        b->Play(0, 0, 0);
        for (int ms = 0; ms < 500; ++ms) {
            s.render(44 + (ms % 10 == 0));
            if (ms == 100)
                a->SetFrequency(30000);
            if (ms == 200)
                b->SetVolume(-1234), b->SetPan(3000);
        }
        a->Release();
        b->Release();
        return s.finish();
    };
    const std::vector<int16_t> first = run(), second = run();
    ASSERT_EQ(first.size(), 2u * 22050);
    EXPECT_TRUE(first == second);
}

}  // namespace
