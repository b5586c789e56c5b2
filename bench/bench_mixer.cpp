// The mixer's goals, each measured in this run as a ratio (or a level)
// beside its reference and printed beside the goal:
//   1. quality of the float mix for source rates 11025..100000 Hz;
//   2. the mixer's cost against OpenAL Soft's bsinc24 resampler on the same
//      voices, for 1, 8 and 24 voices and 24 with a stereo 37800 Hz stream;
//      the resampling kernels of each instruction set the processor has
//      against the AVX2 ones on that scene; a whole `spu-host run --out`
//      render against OpenAL rendering the same to a WAV file; voices at
//      44100 Hz a bit-exact copy;
//   3. calls on the host's thread through the real plug-in's exports,
//      against a memcpy of the same PCM or an empty exported call; what a
//      key-on leaves to the mixing thread; the worst key-on while the
//      mixer mixes, in real time and back to back;
//   4. what a key-off and a re-key put above 2.5 kHz.
// Times are thread CPU times, the least of many alternated repetitions, so
// that other work on the machine inflates neither side.
// Usage: bench_mixer PLUGIN SPU_HOST [KERNELS]; KERNELS (sse2, avx2, neon)
// names the instruction set whose resampling kernels everything in this
// process but their comparison runs on, the best one the processor has
// without it.
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <dlfcn.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "adpcm_encode.h"
#include "bench_time.h"
#include "mix_measure.h"
#include "mixer.h"
#include "pl_control.h"
#include "resample.h"

namespace {

// --- timing --------------------------------------------------------------------

double wall_seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Keeps the compiler from dropping or merging copies.
void clobber()
{
    asm volatile("" ::: "memory");
}

void line(const char* what, double value, const char* unit, const char* goal, bool met)
{
    std::printf("  %-58s %10.3g %-6s goal %-10s %s\n", what, value, unit, goal, met ? "met" : "NOT MET");
}

// --- the scenario: 24 looping voices at an emulator's assorted rates, and CD audio

constexpr uint32_t voice_rates[] = {8000,  11025, 16000, 18900, 22050, 24000, 32000, 37800, 44100, 48000, 22050, 11025,
                                    30000, 44100, 5512,  64000, 22050, 32000, 37800, 14000, 88200, 26000, 44100, 96000};
constexpr uint32_t voice_frames = 2044;  // a decoded sample of 73 blocks
constexpr uint32_t stream_rate = 37800;
constexpr uint32_t stream_frames = 20160;  // the ring: ten frames of 2016

std::vector<int16_t> noise(size_t n, uint32_t seed)
{
    std::vector<int16_t> s(n);
    for (int16_t& x : s) {
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) / 8 - 2048);
    }
    return s;
}

int32_t pan_of(uint32_t voice)
{
    return (static_cast<int32_t>(voice) - 12) * 500;
}

struct our_scene {
    std::vector<mix_voice*> voices;
    our_scene(uint32_t count, bool stream)
    {
        for (uint32_t i = 0; i < count; ++i) {
            mix_voice* v = mix_voice_new(voice_frames, 1, voice_rates[i]);
            const std::vector<int16_t> s = noise(voice_frames, i + 1);
            mix_voice_write(v, 0, s.data(), voice_frames);
            mix_voice_set_gain(v, -300, pan_of(i));
            mix_voice_play(v, true);
            voices.push_back(v);
        }
        if (stream) {
            mix_voice* v = mix_voice_new(stream_frames, 2, stream_rate);
            const std::vector<int16_t> s = noise(2 * stream_frames, 99);
            mix_voice_write(v, 0, s.data(), 2 * stream_frames);
            mix_voice_set_gain(v, -300, 0);
            mix_voice_play(v, true);
            voices.push_back(v);
        }
    }
    ~our_scene()
    {
        for (mix_voice* v : voices)
            mix_voice_free(v);
        mix_end_fades();
    }
    static void render(uint32_t frames)
    {
        int16_t out[2 * mix_block_max];
        for (uint32_t done = 0; done < frames; done += mix_block_max)
            mix_block(out, mix_block_max);
    }
};

// OpenAL Soft on a loopback device: 44100 Hz stereo, its bsinc24 resampler,
// no HRTF, no dither, no output limiter (a configuration file of our own),
// mono voices panned in front of the listener, the stream in its own two
// channels.
struct al_scene {
    ALCdevice* device = nullptr;
    ALCcontext* context = nullptr;
    std::vector<ALuint> sources, buffers;
    LPALCRENDERSAMPLESSOFT render_samples = nullptr;
    bool floats;

    explicit al_scene(bool float_output) : floats(float_output)
    {
        auto open =
            reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
        render_samples = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
        device = open ? open(nullptr) : nullptr;
        if (!device || !render_samples) {
            std::fprintf(stderr, "OpenAL Soft has no loopback device\n");
            std::exit(1);
        }
        // clang-format off
        const ALCint attrs[] = {ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT, ALC_FORMAT_TYPE_SOFT,
                                floats ? ALC_FLOAT_SOFT : ALC_SHORT_SOFT, ALC_FREQUENCY, 44100, ALC_HRTF_SOFT,
                                ALC_FALSE, 0};
        // clang-format on
        context = alcCreateContext(device, attrs);
        alcMakeContextCurrent(context);
    }
    ~al_scene()
    {
        alDeleteSources(static_cast<ALsizei>(sources.size()), sources.data());
        alDeleteBuffers(static_cast<ALsizei>(buffers.size()), buffers.data());
        alcMakeContextCurrent(nullptr);
        alcDestroyContext(context);
        alcCloseDevice(device);
    }
    ALuint source(const std::vector<int16_t>& pcm, uint32_t channels, uint32_t rate, bool looping)
    {
        ALuint b = 0, s = 0;
        alGenBuffers(1, &b);
        alBufferData(b, channels == 2 ? AL_FORMAT_STEREO16 : AL_FORMAT_MONO16, pcm.data(),
                     static_cast<ALsizei>(pcm.size() * 2), static_cast<ALsizei>(rate));
        alGenSources(1, &s);
        alSourcei(s, AL_BUFFER, static_cast<ALint>(b));
        alSourcei(s, AL_LOOPING, looping);
        alSourcei(s, AL_SOURCE_RELATIVE, AL_TRUE);
        alSourcei(s, AL_DIRECT_CHANNELS_SOFT, channels == 2);
        buffers.push_back(b);
        sources.push_back(s);
        return s;
    }
    void scene(uint32_t count, bool stream)
    {
        for (uint32_t i = 0; i < count; ++i) {
            const ALuint s = source(noise(voice_frames, i + 1), 1, voice_rates[i], true);
            const float angle = static_cast<float>(pan_of(i)) / 10000 * 1.5707963f;
            alSource3f(s, AL_POSITION, std::sin(angle), 0, -std::cos(angle));
            alSourcef(s, AL_GAIN, 0.7079f);
        }
        if (stream)
            alSourcef(source(noise(2 * stream_frames, 99), 2, stream_rate, true), AL_GAIN, 0.7079f);
        for (ALuint s : sources)
            alSourcePlay(s);
    }
    void render(uint32_t frames, void* out = nullptr)
    {
        float scratch[2 * mix_block_max];
        const uint32_t frame_bytes = floats ? 8 : 4;
        for (uint32_t done = 0; done < frames; done += mix_block_max)
            render_samples(device, out ? static_cast<char*>(out) + done * frame_bytes : static_cast<void*>(scratch),
                           static_cast<ALCsizei>(std::min(mix_block_max, frames - done)));
    }
};

// A configuration file for OpenAL Soft, named by ALSOFT_CONF before it loads its settings.
void configure_openal(const std::string& dir)
{
    const std::string path = dir + "/alsoft.conf";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("[general]\nresampler = bsinc24\ndither = false\noutput-limiter = false\nhrtf = false\n", f);
    std::fclose(f);
    setenv("ALSOFT_CONF", path.c_str(), 1);
}

// --- 1. quality ------------------------------------------------------------------

// A second of a full-scale one-shot tone at `rate`, 44100 frames of the left
// channel of the float mix: ours, or OpenAL's.
std::vector<double> our_tone(uint32_t rate, double hz)
{
    const std::vector<int16_t> s = [&] {
        std::vector<int16_t> t(rate);
        for (uint32_t i = 0; i < rate; ++i)
            t[i] = static_cast<int16_t>(std::lrint(32767 * std::sin(2 * M_PI * hz * i / rate)));
        return t;
    }();
    mix_voice* v = mix_voice_new(rate, 1, rate);
    mix_voice_write(v, 0, s.data(), rate);
    mix_voice_play(v, false);
    std::vector<double> left;
    float block[2 * mix_block_max];
    while (left.size() < 44100) {
        mix_block_float(block, mix_block_max);
        for (uint32_t f = 0; f < mix_block_max; ++f)
            left.push_back(block[2 * f]);
    }
    mix_voice_free(v);
    return left;
}

std::vector<double> al_tone(uint32_t rate, double hz)
{
    std::vector<int16_t> s(2 * static_cast<size_t>(rate));
    for (uint32_t i = 0; i < rate; ++i)
        s[2 * i] = s[2 * i + 1] = static_cast<int16_t>(std::lrint(32767 * std::sin(2 * M_PI * hz * i / rate)));
    al_scene al(true);
    alSourcePlay(al.source(s, 2, rate, false));
    std::vector<float> out(2 * 44288);
    al.render(44288, out.data());
    std::vector<double> left(44100);
    for (size_t i = 0; i < left.size(); ++i)
        left[i] = out[2 * i] * 32768.0;
    return left;
}

// OpenAL Soft 1.19 steps through a source in 1/4096 of a sample, so its
// tones come out at the pitch of that rounded step, which is where its
// images and aliases are measured from.
double al_played(uint32_t rate, double hz)
{
    const double step = static_cast<double>(rate) / 44100;
    return hz * std::round(step * 4096) / 4096 / step;
}

mixmeasure::tone_result analyse(const std::vector<double>& left, double hz)
{
    return mixmeasure::analyse_tone(std::vector<double>(left.begin() + 11025, left.begin() + 11025 + 22050), hz, 32767);
}

// The strongest line of what a tone that the output cannot hold leaves, in
// dB of full scale.
double alias_db(const std::vector<double>& left)
{
    return 20 * std::log10(mixmeasure::strongest_line(std::vector<double>(left.begin() + 11025, left.begin() + 33075)) /
                           32767);
}

struct worst {
    double gain = 0;  // the largest deviation from 0 dB
    double spur = -400;
    void take(const mixmeasure::tone_result& r)
    {
        if (std::abs(r.gain_db) > std::abs(gain))
            gain = r.gain_db;
        spur = std::max(spur, r.spur_db);
    }
};

void quality()
{
    std::printf("1. Quality, float mix, one-shot full-scale tones; OpenAL Soft bsinc24 beside\n");
    const uint32_t rates[] = {11025, 12000, 16000, 18900, 22050, 24000, 30000, 32000, 37800, 44100,
                              44101, 46000, 48000, 56000, 64000, 76000, 88200, 96000, 100000};
    // Voices faster than the output rate keep nothing above its Nyquist
    // frequency, so that nothing folds back; within their filters' cost,
    // their pass band ends lower (at 18.8 kHz from 48000 Hz, 15 kHz from
    // 100000 Hz), and they are held to tones up to 15 kHz, the figure at
    // 18.5 kHz shown beside.
    constexpr double fast_pass = 15000, output_042 = 0.42 * 44100;
    worst pass, edge, fast, fast_042, al_pass, al_edge, al_fast, al_fast_042;
    double thd = -400, al_thd = -400;
    for (uint32_t rate : rates) {
        const bool faster = rate > 44100;
        for (double share : {0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.42}) {
            const double tone = std::min(share * rate, faster ? fast_pass : 20000.0);
            (faster ? fast : pass).take(analyse(our_tone(rate, tone), tone));
            (faster ? al_fast : al_pass).take(analyse(al_tone(rate, tone), al_played(rate, tone)));
        }
        if (faster) {
            fast_042.take(analyse(our_tone(rate, output_042), output_042));
            al_fast_042.take(analyse(al_tone(rate, output_042), al_played(rate, output_042)));
        } else if (0.45 * rate <= 20000) {
            edge.take(analyse(our_tone(rate, 0.45 * rate), 0.45 * rate));
            al_edge.take(analyse(al_tone(rate, 0.45 * rate), al_played(rate, 0.45 * rate)));
        }
        thd = std::max(thd, analyse(our_tone(rate, 1000), 1000).thd_n_db);
        al_thd = std::max(al_thd, analyse(al_tone(rate, 1000), al_played(rate, 1000)).thd_n_db);
    }
    // Tones of voices faster than the output rate between its Nyquist
    // frequency and 0.65 of it, which fold back to 15.4 .. 22.05 kHz.
    double alias = -400, al_alias = -400;
    for (uint32_t rate : {46000u, 48000u, 64000u, 96000u, 100000u})
        for (double tone : {22100.0, 23000.0, 25000.0, 28665.0})
            if (tone < 0.5 * rate) {
                alias = std::max(alias, alias_db(our_tone(rate, tone)));
                al_alias = std::max(al_alias, alias_db(al_tone(rate, tone)));
            }
    const auto issue = analyse(our_tone(22050, 10000), 10000),
               al_issue = analyse(al_tone(22050, 10000), al_played(22050, 10000));
    std::printf(
        "  %zu rates from 11025 to 100000 Hz; tones 0.05 .. 0.42 of the rate, at most 20 kHz (15 kHz from\n"
        "  voices faster than the output)\n",
        std::size(rates));
    line("tones to 0.42 of the rate: worst gain (OpenAL below)", pass.gain, "dB", "+-0.5", std::abs(pass.gain) <= 0.5);
    std::printf("  %-58s %10.3g dB\n", "  OpenAL", al_pass.gain);
    line("tones to 0.42 of the rate: strongest image", pass.spur, "dB", "<= -80", pass.spur <= -80);
    std::printf("  %-58s %10.3g dB\n", "  OpenAL", al_pass.spur);
    line("voices faster than the output, to 15 kHz: worst gain", fast.gain, "dB", "+-0.5", std::abs(fast.gain) <= 0.5);
    std::printf("  %-58s %10.3g dB\n", "  OpenAL", al_fast.gain);
    line("voices faster than the output, to 15 kHz: strongest alias", fast.spur, "dB", "<= -80", fast.spur <= -80);
    std::printf("  %-58s %10.3g dB\n", "  OpenAL", al_fast.spur);
    std::printf("  %-58s %10.3g dB, alias %.3g dB; OpenAL %.3g dB, %.3g dB\n",
                "  at 18.5 kHz (0.42 of the output rate): worst gain", fast_042.gain, fast_042.spur, al_fast_042.gain,
                al_fast_042.spur);
    line("tones at 0.45 of the rate: worst gain", edge.gain, "dB", "+-3", std::abs(edge.gain) <= 3);
    std::printf("  %-58s %10.3g dB\n", "  OpenAL", al_edge.gain);
    line("tones at 0.45 of the rate: strongest image", edge.spur, "dB", "<= -60", edge.spur <= -60);
    std::printf("  %-58s %10.3g dB\n", "  OpenAL", al_edge.spur);
    line("tones at 0.5 .. 0.65 of the output rate: strongest alias", alias, "dB", "<= -60", alias <= -60);
    std::printf("  %-58s %10.3g dB\n", "  OpenAL", al_alias);
    line("1 kHz: worst THD+N (the 16-bit source's rounding included)", thd, "dB", "<= -95", thd <= -95);
    std::printf("  %-58s %10.3g dB\n", "  OpenAL", al_thd);
    std::printf("  %-58s %10.3g dB, THD+N %.1f dB; OpenAL %.3g dB, %.1f dB\n", "10 kHz from 22050 Hz (0.4535): gain",
                issue.gain_db, issue.thd_n_db, al_issue.gain_db, al_issue.thd_n_db);
}

// --- 2. cost ---------------------------------------------------------------------

void write_wav(const std::string& path, uint32_t rate, uint32_t channels, const std::vector<int16_t>& samples)
{
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = static_cast<int>(channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
}

// spu-host rendering the scenario for 60 s to a WAV file: the 24 voices from
// sound memory at their pitches, volumes and pans, and the stream fed from a
// 37800 Hz stereo WAV file. Its CPU time, user and system, all threads.
double spu_host_render(const std::string& host, const std::string& plugin, const std::string& dir)
{
    std::string script = "SPUopen2\nexpect 0\n";
    for (uint32_t i = 0; i < std::size(voice_rates); ++i) {
        const std::vector<int16_t> s = noise(voice_frames, i + 1);
        const std::vector<uint8_t> blocks = enc_encode(s.data(), voice_frames, true);
        const std::string name = "voice" + std::to_string(i) + ".raw";
        FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
        std::fwrite(blocks.data(), 1, blocks.size(), f);
        std::fclose(f);
        const uint32_t address = 0x1000 + i * 0x500;
        // Volumes 127 on the near side, less on the far one, as pan_of pans.
        const int32_t far = 0x3FFF - std::abs(pan_of(i)) * 0x3FFF / 10000;
        const int32_t left = pan_of(i) > 0 ? far : 0x3FFF, right = pan_of(i) < 0 ? far : 0x3FFF;
        script += "load " + std::to_string(address) + " " + name + "\nSPUsetAddr " + std::to_string(i) + " " +
                  std::to_string(address / 8) + "\nSPUsetPitch " + std::to_string(i) + " " +
                  std::to_string(voice_rates[i] * 4096 / 44100) + "\nSPUsetVolumeL " + std::to_string(i) + " " +
                  std::to_string(left) + "\nSPUsetVolumeR " + std::to_string(i) + " " + std::to_string(right) + "\n";
    }
    write_wav(dir + "/cd.wav", stream_rate, 2, noise(2 * 61 * stream_rate, 99));
    script += "SPUstartChannels1 0xFFFF\nSPUstartChannels2 0xFF\nstream cd.wav\nwait 60000\n";
    FILE* f = std::fopen((dir + "/render.spu").c_str(), "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);

    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const std::string out = dir + "/render.wav", spu = dir + "/render.spu";
        std::freopen("/dev/null", "w", stdout);
        execl(host.c_str(), host.c_str(), "run", plugin.c_str(), spu.c_str(), "--out", out.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "spu-host run failed (status %d)\n", status);
        std::exit(1);
    }
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// OpenAL Soft rendering the same 60 s to a WAV file.
void al_render(const std::string& dir)
{
    al_scene al(false);
    al.scene(static_cast<uint32_t>(std::size(voice_rates)), false);
    alSourcef(al.source(noise(2 * 61 * stream_rate, 99), 2, stream_rate, false), AL_GAIN, 0.7079f);
    alSourcePlay(al.sources.back());
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open((dir + "/openal.wav").c_str(), SFM_WRITE, &info);
    std::vector<int16_t> out(2 * 4410);
    for (int tenth = 0; tenth < 600; ++tenth) {
        al.render(4410, out.data());
        sf_writef_short(f, out.data(), 4410);
    }
    sf_close(f);
}

// The resampling kernels alone on the scene of 24 voices and the stream, as
// the mixer calls them (runs of a block, split at the loop point), and the
// whole mix of that scene: each instruction set the processor has, taken in
// turn, against the AVX2 kernels.
void kernel_levels()
{
    struct voice {
        std::vector<float> store;
        const float* planes[2];
        uint32_t channels;
        uint64_t step, pos = 0;
        const rs_filter* filter;
    };
    std::vector<voice> voices;
    auto add = [&](uint32_t rate, uint32_t channels, uint32_t frames, uint32_t seed) {
        const uint64_t step = rs_step(rate);
        voice v{std::vector<float>(channels * (frames + 2 * static_cast<size_t>(rs_pad))),
                {},
                channels,
                step,
                0,
                rs_filter_for(step)};
        const std::vector<int16_t> s = noise(v.store.size(), seed);
        std::copy(s.begin(), s.end(), v.store.begin());
        for (uint32_t c = 0; c < 2; ++c)
            v.planes[c] = v.store.data() + rs_pad + (channels == 2 ? c : 0) * (frames + 2 * rs_pad);
        voices.push_back(std::move(v));
    };
    for (uint32_t i = 0; i < std::size(voice_rates); ++i)
        add(voice_rates[i], 1, voice_frames, i + 1);
    add(stream_rate, 2, stream_frames, 99);
    auto kernels = [&] {
        float out[2][mix_block_max];
        for (uint32_t block = 0; block < 44100 / mix_block_max; ++block)
            for (voice& v : voices) {
                const uint64_t end = static_cast<uint64_t>(v.channels == 2 ? stream_frames : voice_frames) << 32;
                for (uint32_t done = 0; done < mix_block_max;) {
                    v.pos %= end;
                    const auto n = static_cast<uint32_t>(
                        std::min<uint64_t>(mix_block_max - done, (end - v.pos + v.step - 1) / v.step));
                    v.pos = rs_run(v.filter, v.planes, v.channels, v.pos, v.step, n, out[0] + done, out[1] + done);
                    done += n;
                }
            }
        clobber();
    };

    std::vector<int32_t> levels;
    for (int32_t l = 0; rs_level_name(l); ++l)
        if (rs_use_level(l) == 0)
            levels.push_back(l);
    const int32_t best = levels.back(), chosen = rs_level();
    our_scene scene(24, true);
    std::vector<std::function<void()>> runs;
    for (int32_t l : levels) {
        runs.push_back([l, &kernels] {
            rs_use_level(l);
            kernels();
        });
        runs.push_back([l] {
            rs_use_level(l);
            our_scene::render(44100);
        });
    }
    const std::vector<double> t = least_times(30, runs);
    rs_use_level(chosen);
    const bool avx2 = std::strcmp(rs_level_name(best), "avx2") == 0;
    std::printf("  the kernels by instruction set, 24 voices and the stream: CPU seconds per 60 s%s\n",
                avx2 ? ", ratio to AVX2's" : "");
    for (size_t i = 0; i < levels.size(); ++i) {
        const double k = 60 * t[2 * i], mix = 60 * t[2 * i + 1], k_avx2 = 60 * t[t.size() - 2],
                     mix_avx2 = 60 * t[t.size() - 1];
        char what[96];
        std::snprintf(what, sizeof what, "%s kernels: %.3f s, the whole mix %.3f s (%.2f x)", rs_level_name(levels[i]),
                      k, mix, mix / mix_avx2);
        if (avx2 && levels[i] != best)
            line(what, k / k_avx2, "x", "<= 1.5", k <= 1.5 * k_avx2);
        else
            std::printf("  %s\n", what);
    }
}

void cost(const std::string& host, const std::string& plugin, const std::string& dir)
{
    std::printf("2. Cost: CPU seconds per 60 s of output, OpenAL Soft bsinc24 on the same voices\n");
    std::printf("  %-26s %10s %10s %8s\n", "voices (first of the 24)", "mixer", "OpenAL", "ratio");
    struct row {
        uint32_t voices;
        bool stream;
    };
    double per_voice[2] = {}, one[2] = {};
    for (const row r : {row{1, false}, row{8, false}, row{24, false}, row{24, true}}) {
        our_scene ours(r.voices, r.stream);
        al_scene al(false);
        al.scene(r.voices, r.stream);
        const std::vector<double> t = least_times(30, {[] { our_scene::render(44100); }, [&] { al.render(44100); }});
        const double mixer = 60 * t[0], openal = 60 * t[1];
        char what[64];
        std::snprintf(what, sizeof what, "%u%s", r.voices, r.stream ? " and the stream" : "");
        if (r.stream) {
            line((std::string(what) + ": the mixer against OpenAL").c_str(), mixer / openal, "x", "<= 0.4",
                 mixer / openal <= 0.4);
            std::printf("  %-58s %10.3f s, OpenAL %.3f s\n", "", mixer, openal);
        } else {
            std::printf("  %-26s %9.3fs %9.3fs %8.2f\n", what, mixer, openal, mixer / openal);
        }
        if (r.voices == 1)
            one[0] = mixer, one[1] = openal;
        if (r.voices == 24 && !r.stream)
            per_voice[0] = (mixer - one[0]) / 23, per_voice[1] = (openal - one[1]) / 23;
    }
    std::printf("  %-26s %9.1fms %8.1fms %8.2f\n", "each voice added", 1000 * per_voice[0], 1000 * per_voice[1],
                per_voice[0] / per_voice[1]);

    kernel_levels();

    // Voices at the output rate: a copy, bit for bit, and what one costs.
    {
        const std::vector<int16_t> s = noise(voice_frames, 7);
        mix_voice* v = mix_voice_new(voice_frames, 1, 44100);
        mix_voice_write(v, 0, s.data(), voice_frames);
        mix_voice_play(v, true);
        std::vector<int16_t> out(2 * 4096);
        for (uint32_t b = 0; b < 16; ++b)
            mix_block(out.data() + 2 * mix_block_max * b, mix_block_max);
        bool exact = true;
        for (uint32_t f = 0; f < 4096; ++f)
            exact = exact && out[2 * f] == s[f % voice_frames] && out[2 * f + 1] == s[f % voice_frames];
        const std::vector<double> t = least_times(30, {[] { our_scene::render(44100); }});
        mix_voice_free(v);
        mix_end_fades();
        const std::vector<double> empty = least_times(30, {[] { our_scene::render(44100); }});
        std::printf("  %-58s %10s\n", "a voice at 44100 Hz is a bit-exact copy", exact ? "yes" : "NO");
        std::printf("  %-58s %9.1fms, each voice of the 24 %.1f ms\n", "one voice at 44100 Hz costs",
                    60000 * (t[0] - empty[0]), 1000 * per_voice[0]);
    }

    double render = 1e300, openal = 1e300;
    for (int i = 0; i < 3; ++i) {
        render = std::min(render, spu_host_render(host, plugin, dir));
        const double t0 = thread_seconds();
        al_render(dir);
        openal = std::min(openal, thread_seconds() - t0);
    }
    line("spu-host run --out, 24 voices and the stream, against OpenAL", render / openal, "x", "<= 0.45",
         render / openal <= 0.45);
    std::printf("  %-58s %10.3f s, OpenAL %.3f s\n", "", render, openal);
}

// --- 3. calls on the host's thread ---------------------------------------------------

template <typename F>
F* entry(void* library, const char* name)
{
    auto* f = reinterpret_cast<F*>(dlsym(library, name));
    if (!f) {
        std::fprintf(stderr, "the plug-in has no %s\n", name);
        std::exit(1);
    }
    return f;
}

// What a key-on leaves to the mixing thread: its samples converted to
// floats, and its pads, in the first block that plays the voice. Sixteen
// voices as a key-on makes them, written and played, then a block of one
// frame, which makes them ready, against the next one-frame block, which
// does not; per voice, the least of many runs.
double key_on_deferred()
{
    constexpr int voices = 16;
    const std::vector<int16_t> pcm = noise(voice_frames, 3);
    int16_t out[2];
    double first = 1e300, next = 1e300;
    for (int r = 0; r < 200; ++r) {
        mix_voice* v[voices];
        for (mix_voice*& voice : v) {
            voice = mix_voice_new(voice_frames, 1, 22050);
            mix_voice_write(voice, 0, pcm.data(), voice_frames);
            mix_voice_play(voice, true);
        }
        const double t0 = thread_seconds();
        mix_block(out, 1);
        const double t1 = thread_seconds();
        mix_block(out, 1);
        const double t2 = thread_seconds();
        first = std::min(first, t1 - t0);
        next = std::min(next, t2 - t1);
        for (mix_voice* voice : v)
            mix_voice_free(voice);
        int16_t fade[2 * mix_fade_frames];
        mix_block(fade, mix_fade_frames);  // their blocks go back to be kept, as in play
    }
    return (first - next) / voices;
}

// A thread that mixes 256-frame blocks of 24 voices, paced at the output's
// rate as the real-time thread is, or back to back as that thread does when
// the mix runs slower than real time; it keeps each block's wall-clock time.
struct mix_load {
    our_scene scene{24, false};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> mixed{0};  // blocks
    std::vector<double> blocks;
    std::thread thread;

    explicit mix_load(bool paced)
        : thread([this, paced] {
              int16_t out[2 * mix_block_max];
              blocks.reserve(1 << 20);
              const auto start = std::chrono::steady_clock::now();
              for (uint64_t done = 0; !stop.load(std::memory_order_relaxed); done += mix_block_max) {
                  if (paced)
                      std::this_thread::sleep_until(start + std::chrono::microseconds(done * 1000000 / mix_rate));
                  const auto t0 = std::chrono::steady_clock::now();
                  mix_block(out, mix_block_max);
                  blocks.push_back(wall_seconds(std::chrono::steady_clock::now() - t0));
                  mixed.fetch_add(1, std::memory_order_relaxed);
              }
          })
    {
    }
    // Stops the thread; the time that 99 in 100 blocks kept within, and the longest.
    std::pair<double, double> finish()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
        std::sort(blocks.begin(), blocks.end());
        return {blocks[blocks.size() * 99 / 100], blocks.back()};
    }
    ~mix_load() { finish(); }
};

// The wall-clock time of the slowest of 1000 key-ons, in each of five
// rounds, the least of those: a round in which the machine took this thread
// away says nothing of the mixer, and each round meets many blocks. Spread,
// the key-ons come 0.3 ms apart, at every point of the output's periods.
// Against a `load` mixing back to back, a round counts only when the load
// mixed a block for each key-on: it ran all along.
double worst_key_on(const std::function<void()>& key_on, bool spread, const mix_load* load = nullptr)
{
    constexpr int key_ons = 1000;
    double least = 1e300;
    for (int counted = 0; counted < 5;) {
        double worst = 0;
        const uint64_t mixed = load ? load->mixed.load() : 0;
        for (int i = 0; i < key_ons; ++i) {
            if (i % 16 == 0)
                pl_advance(2);  // the old buffers' fades end, as in play
            if (spread)
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            const auto t0 = std::chrono::steady_clock::now();
            key_on();
            worst = std::max(worst, wall_seconds(std::chrono::steady_clock::now() - t0));
        }
        if (spread || !load || load->mixed.load() - mixed >= key_ons) {
            least = std::min(least, worst);
            ++counted;
        }
    }
    return least;
}

// A host call waits for the block in progress at most (the lock is handed
// over in order). Paced, a block takes a small share of its period and a
// key-on far less: a key-on meets one block at most, and its worst is its
// own worst and a block. Back to back, the mixer waits for the lock
// whenever the host lets it go, so each of the key-on's calls that take the
// lock waits for a block: five (the new buffer, its Unlock, its Play, the old
// one's Stop and Release). The worst key-on meets the slower blocks: a block
// is the 99th percentile's; the few longer ones were the machine's doing,
// which the least of the rounds leaves out.
void key_on_latency(const std::function<void()>& key_on)
{
    for (const bool paced : {true, false}) {
        const double own = worst_key_on(key_on, paced);
        mix_load load(paced);
        const double worst = worst_key_on(key_on, paced, &load);
        const auto [block, longest] = load.finish();
        const double goal = own + (paced ? 1 : 5) * block;
        char what[96], goal_text[16];
        std::snprintf(what, sizeof what, "worst key-on, 24 voices mixed %s", paced ? "in real time" : "back to back");
        std::snprintf(goal_text, sizeof goal_text, "<= %.3g", 1000 * goal);
        line(what, 1000 * worst, "ms", goal_text, worst <= goal);
        std::printf("  %-58s %10.3g ms, a block %.3g ms (99th percentile; the longest %.3g ms)\n",
                    "  its own worst, nothing mixing", 1000 * own, 1000 * block, 1000 * longest);
    }
}

void host_calls(const std::string& plugin)
{
    std::printf("3. Calls on the host's thread, through the plug-in's exports\n");
    void* library = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::exit(1);
    }
    auto open = entry<int32_t(HWND)>(library, "SPUopen2");
    auto init = entry<int32_t()>(library, "SPUinit");
    auto put_one = entry<void(uint32_t, uint32_t)>(library, "SPUputOne");
    auto set_addr = entry<void(uint32_t, uint32_t)>(library, "SPUsetAddr");
    auto set_pitch = entry<int32_t(uint32_t, uint32_t)>(library, "SPUsetPitch");
    auto set_left = entry<int32_t(uint32_t, uint32_t)>(library, "SPUsetVolumeL");
    auto set_right = entry<int32_t(uint32_t, uint32_t)>(library, "SPUsetVolumeR");
    auto key_on = entry<int32_t(uint32_t)>(library, "SPUplaySample");
    auto frame = entry<int32_t(const void*)>(library, "SPUplayADPCMchannel");
    auto close = entry<int32_t()>(library, "SPUclose");
    if (pl_set_output("null") != 0 || pl_use_virtual_time() != 0 || open(pl_host_window()) != 0) {
        std::fprintf(stderr, "the plug-in does not open on the null output\n");
        std::exit(1);
    }

    // A looping sample of 2044 samples at byte 0x1000, decoded by a first key-on.
    const std::vector<int16_t> pcm = noise(voice_frames, 3);
    const std::vector<uint8_t> blocks = enc_encode(pcm.data(), voice_frames, true);
    for (size_t i = 0; i < blocks.size(); i += 2)
        put_one(static_cast<uint32_t>(0x1000 + i), blocks[i] | blocks[i + 1] << 8);
    set_addr(0, 0x1000 / 8);
    set_pitch(0, 0x800);
    set_left(0, 0x3FFF);
    set_right(0, 0x3FFF);
    key_on(0);

    constexpr int batch = 1000;
    static uint8_t from[8064], to[8064];
    auto copies = [](size_t bytes) {
        return [bytes] {
            for (int i = 0; i < batch; ++i) {
                std::memcpy(to, from, bytes);
                clobber();
            }
        };
    };
    // Key-ons in small batches, with a few milliseconds between them (not
    // counted), in which the old buffers fade out as they would in play.
    constexpr int key_ons = 16;
    const std::vector<double> k = least_times(200, {[&] {
                                                        for (int i = 0; i < key_ons; ++i)
                                                            key_on(0);
                                                    },
                                                    [] { pl_advance(2); }, copies(voice_frames * 2)});
    line("key-on of a decoded 2044-sample sample / memcpy of its PCM", k[0] / key_ons / (k[2] / batch), "x", "<= 10",
         k[0] / key_ons <= 10 * k[2] / batch);
    const double deferred = key_on_deferred();
    std::printf("  %-58s %10.3g x, with the key-on %.3g x\n", "  what it leaves to the mixing thread / memcpy",
                deferred / (k[2] / batch), (k[0] / key_ons + deferred) / (k[2] / batch));
    std::printf("  %-58s %10u KiB, at most %u KiB\n", "memory kept for the next key-ons", mix_memory_kept() / 1024,
                mix_kept_max / 1024);
    key_on_latency([&] { key_on(0); });

    // Stream frames of 37800 Hz stereo: 2016 frames, 8064 bytes.
    std::vector<uint8_t> record(32 + 8064);
    const int32_t header[3] = {37800, 0, 1};
    std::memcpy(record.data(), header, sizeof header);
    std::memcpy(record.data() + 32, noise(4032, 5).data(), 8064);
    constexpr int frames = 10;
    const std::vector<double> f = least_times(100, {[&] {
                                                        for (int i = 0; i < frames; ++i)
                                                            frame(record.data());
                                                    },
                                                    copies(8064)});
    line("a 37800 Hz stereo stream frame / memcpy of its 8064 bytes", f[0] / frames / (f[1] / batch), "x", "<= 10",
         f[0] / frames <= 10 * f[1] / batch);

    uint32_t flip = 0;
    const std::vector<double> c = least_times(200, {[&] {
                                                        for (int i = 0; i < batch; ++i)
                                                            init();
                                                    },
                                                    [&] {
                                                        for (int i = 0; i < batch; ++i)
                                                            set_left(0, 0x3FFF - (++flip & 0xFF));
                                                    },
                                                    [&] {
                                                        for (int i = 0; i < batch; ++i)
                                                            set_pitch(0, 0x800 + (++flip & 0xFF));
                                                    },
                                                    [&] {
                                                        for (int i = 0; i < batch; ++i)
                                                            put_one(0x40000 + 2 * (++flip & 0x3FF), i);
                                                    }});
    line("SPUsetVolumeL / an empty exported call (SPUinit)", c[1] / c[0], "x", "<= 5", c[1] <= 5 * c[0]);
    line("SPUsetPitch / an empty exported call", c[2] / c[0], "x", "<= 5", c[2] <= 5 * c[0]);
    line("SPUputOne / an empty exported call", c[3] / c[0], "x", "<= 1.5", c[3] <= 1.5 * c[0]);
    std::printf("  %-58s %10.2f ns, key-on %.0f ns, frame %.0f ns, memcpy of 4088 bytes %.0f ns\n",
                "an empty exported call", 1e9 * c[0] / batch, 1e9 * k[0] / key_ons, 1e9 * f[0] / frames,
                1e9 * k[2] / batch);
    close();
    dlclose(library);
}

// --- 4. key-off and re-key ---------------------------------------------------------

void clicks()
{
    std::printf("4. Key-off and re-key of a 500 Hz tone at its peak, from 22050 Hz\n");
    constexpr uint32_t event = 22050 + 22;  // 250 periods of 88.2 frames, and a quarter
    constexpr double amplitude = 30000;
    std::vector<int16_t> tone(4410);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] =
            static_cast<int16_t>(std::lrint(amplitude * std::sin(2 * M_PI * 100 * static_cast<double>(i) / 4410.0)));
    auto voice = [&] {
        mix_voice* v = mix_voice_new(4410, 1, 22050);
        mix_voice_write(v, 0, tone.data(), 4410);
        mix_voice_play(v, true);
        return v;
    };
    auto render = [](std::vector<double>& left, size_t frames) {
        float block[2 * mix_block_max];
        for (size_t done = 0; done < frames;) {
            const auto n = static_cast<uint32_t>(std::min<size_t>(mix_block_max, frames - done));
            mix_block_float(block, n);
            for (uint32_t f = 0; f < n; ++f)
                left.push_back(block[2 * f]);
            done += n;
        }
    };
    std::vector<double> stop, rekey;
    mix_voice* v = voice();
    render(stop, event);
    mix_voice_stop(v);
    render(stop, 8192);
    mix_voice_free(v);
    v = voice();
    render(rekey, event);
    mix_voice* fresh = voice();
    mix_voice_stop(v);
    mix_voice_free(v);
    render(rekey, 8192);
    mix_voice_free(fresh);
    mix_end_fades();
    double biggest = 0;
    for (size_t f = event - 100; f < event + 200; ++f)
        biggest = std::max(biggest, std::abs(rekey[f] - rekey[f - 1]));
    const double key_off = mixmeasure::splatter_db(stop, event);
    line("key-off: energy above 2.5 kHz around it, of the tone's", key_off, "dB", "<= -45", key_off <= -45);
    std::printf("  %-58s %10u frames (%.2f ms)\n", "the fade", mix_fade_frames, mix_fade_frames * 1000.0 / 44100);
    std::printf("  %-58s %10.2f x\n", "re-key: biggest step / the tone's steepest",
                biggest / (amplitude * 2 * M_PI * 500 / 44100));
}

}  // namespace

int main(int argc, char** argv)
{
    int32_t kernels = 0;
    while (argc == 4 && rs_level_name(kernels) && std::strcmp(rs_level_name(kernels), argv[3]) != 0)
        ++kernels;
    if ((argc != 3 && argc != 4) || (argc == 4 && rs_use_level(kernels) != 0)) {
        std::fprintf(stderr, "usage: bench_mixer PLUGIN SPU_HOST [KERNELS: an instruction set the processor has]\n");
        return 2;
    }
    char dir_template[] = "/tmp/spu_bench_XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    configure_openal(dir);
    {
        al_scene al(false);
        auto name = reinterpret_cast<LPALGETSTRINGISOFT>(alGetProcAddress("alGetStringiSOFT"));
        std::printf("OpenAL Soft %s, resampler: %s\n", alGetString(AL_VERSION),
                    name ? name(AL_RESAMPLER_NAME_SOFT, alGetInteger(AL_DEFAULT_RESAMPLER_SOFT)) : "?");
    }
    std::printf("Resampling kernels: %s\n", rs_level_name(rs_level()));
    quality();
    cost(argv[2], argv[1], dir);
    host_calls(argv[1]);
    clicks();
    std::filesystem::remove_all(dir);
    return 0;
}
