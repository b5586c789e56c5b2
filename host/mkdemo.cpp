// Build-time program: synthesizes the demo's instruments (encoded with our
// own ADPCM encoder into .vag files), its CD audio stream (a 37800 Hz stereo
// WAV) and the script that plays them. Usage: spu-mkdemo OUTPUT_DIR
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "adpcm_encode.h"
#include "media.h"
#include "spu_interface.h"

namespace {

constexpr double demo_pi = 3.14159265358979323846;
constexpr double demo_rate = iface_rate;  // the instruments' rate: iface_pitch_unit plays them as made

std::string demo_dir;

// A fixed noise sequence, so every build makes the same files.
uint32_t demo_noise_state = 12345;
double demo_noise(void)
{
    demo_noise_state = demo_noise_state * 1664525u + 1013904223u;
    return static_cast<double>(demo_noise_state >> 8) / 8388608.0 - 1.0;
}

std::vector<int16_t> demo_pcm(const std::vector<double>& x, double peak)
{
    double m = 1e-9;
    for (double v : x)
        m = std::max(m, std::fabs(v));
    std::vector<int16_t> out(x.size());
    for (size_t i = 0; i < x.size(); i++)
        out[i] = static_cast<int16_t>(std::lround(x[i] / m * peak * 32767.0));
    return out;
}

// A looping tone: `periods` whole periods of `period` samples, so the loop
// joins without a click.
std::vector<double> demo_harmonic(uint32_t period, uint32_t periods, int harmonics, double tilt, bool odd_strong)
{
    std::vector<double> x(period * periods);
    for (size_t n = 0; n < x.size(); n++)
        for (int h = 1; h <= harmonics; h++) {
            double a = std::pow(h, -tilt) * (odd_strong && h % 2 == 0 ? 0.4 : 1.0);
            x[n] += a * std::sin(2 * demo_pi * h * static_cast<double>(n) / period);
        }
    return x;
}

std::vector<double> demo_bell(void)
{
    const double partials[][2] = {{1.0, 1.0}, {2.76, 0.5}, {5.40, 0.25}, {8.93, 0.12}};
    std::vector<double> x(static_cast<size_t>(demo_rate * 1.4));
    for (size_t n = 0; n < x.size(); n++) {
        double t = static_cast<double>(n) / demo_rate;
        double attack = std::min(1.0, t / 0.002);
        for (const auto& p : partials)
            x[n] += attack * p[1] * std::exp(-t * 2.5 * p[0]) * std::sin(2 * demo_pi * 880.0 * p[0] * t);
    }
    return x;
}

// A plucked string: a delay line of one period, averaged as it recirculates.
std::vector<double> demo_pluck(void)
{
    const size_t period = 100;  // 441 Hz
    std::vector<double> line(period);
    for (double& v : line)
        v = demo_noise();
    std::vector<double> x(static_cast<size_t>(demo_rate * 0.9));
    for (size_t n = 0; n < x.size(); n++) {
        size_t i = n % period;
        x[n] = line[i];
        line[i] = 0.4985 * (line[i] + line[(i + 1) % period]);
    }
    return x;
}

std::vector<double> demo_hat(void)
{
    std::vector<double> x(static_cast<size_t>(demo_rate * 0.07));
    double prev = 0;
    for (size_t n = 0; n < x.size(); n++) {
        double v = demo_noise();
        x[n] = (v - prev) * std::exp(-static_cast<double>(n) / (demo_rate * 0.012));
        prev = v;
    }
    return x;
}

// The CD stream: a soft A minor pad whose tones drift between the sides.
media_sound demo_cd(void)
{
    media_sound wav;
    wav.rate = 37800;
    wav.channels = 2;
    const double seconds = 10.0;
    const double tones[] = {110.0, 164.8, 220.0, 261.6, 329.6};
    size_t frames = static_cast<size_t>(wav.rate * seconds);
    std::vector<double> x(frames * 2);
    for (size_t n = 0; n < frames; n++) {
        double t = static_cast<double>(n) / wav.rate;
        // The last second is silent: after the last frame the ring buffer
        // goes on looping over what it holds until the stream closes.
        double fade = std::max(0.0, std::min({1.0, t / 0.8, (seconds - 1.0 - t) / 0.8}));
        for (int k = 0; k < 5; k++) {
            double pan = 0.5 + 0.45 * std::sin(2 * demo_pi * (0.11 + 0.03 * k) * t + k);
            double v = fade * std::sin(2 * demo_pi * tones[k] * 1.002 * t) / (1 + 0.3 * k);
            x[2 * n] += v * (1 - pan);
            x[2 * n + 1] += v * pan;
        }
    }
    wav.samples = demo_pcm(x, 0.2);
    return wav;
}

struct demo_event {
    uint32_t ms;
    std::string line;
};
std::vector<demo_event> demo_events;

void demo_at(uint32_t ms, const char* format, ...) __attribute__((format(printf, 2, 3)));
void demo_at(uint32_t ms, const char* format, ...)
{
    char line[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    demo_events.push_back({ms, line});
}

uint32_t demo_pitch(double semitones)
{
    return static_cast<uint32_t>(std::lround(iface_pitch_unit * std::pow(2.0, semitones / 12.0)));
}

// One note on `voice`: pitch, volumes, key-on, and a key-off after `length`
// ms (0: let a one-shot sample ring out).
void demo_note(uint32_t ms, uint32_t voice, double semitones, uint32_t left, uint32_t right, uint32_t length)
{
    const char* start = voice < 16 ? "SPUstartChannels1" : "SPUstartChannels2";
    const char* stop = voice < 16 ? "SPUstopChannels1" : "SPUstopChannels2";
    uint32_t mask = 1u << (voice % 16);
    demo_at(ms, "SPUsetPitch %u 0x%04X", voice, demo_pitch(semitones));
    demo_at(ms, "SPUsetVolumeL %u 0x%04X", voice, left);
    demo_at(ms, "SPUsetVolumeR %u 0x%04X", voice, right);
    demo_at(ms, "%s 0x%04X", start, mask);
    if (length > 0)
        demo_at(ms + length, "%s 0x%04X", stop, mask);
}

enum { reed, bass, bell, pluck, hat, demo_instrument_count };
// Each instrument's address in sound memory, in SPUsetAddr's units.
uint32_t demo_unit[demo_instrument_count];

// Writes the instruments' .vag files, and loads them one after another
// into sound memory from 0x1000. False with a message.
bool demo_instruments(void)
{
    struct {
        const char* name;
        std::vector<int16_t> pcm;
        bool loop;
    } instruments[] = {
        {"reed", demo_pcm(demo_harmonic(200, 14, 8, 1.3, false), 0.3), true},  // 220.5 Hz
        {"bass", demo_pcm(demo_harmonic(400, 7, 10, 1.0, true), 0.3), true},   // 110.25 Hz
        {"bell", demo_pcm(demo_bell(), 0.25), false},                          // 880 Hz
        {"pluck", demo_pcm(demo_pluck(), 0.3), false},                         // 441 Hz
        {"hat", demo_pcm(demo_hat(), 0.15), false},
    };
    uint32_t address = 0x1000;
    std::string error;
    for (size_t i = 0; i < demo_instrument_count; i++) {
        auto& in = instruments[i];
        std::vector<uint8_t> blocks = enc_encode(in.pcm.data(), static_cast<uint32_t>(in.pcm.size()), in.loop);
        if (media_write_vag(demo_dir + "/" + in.name + ".vag", blocks, iface_rate, in.name, &error) != 0) {
            std::fprintf(stderr, "spu-mkdemo: %s\n", error.c_str());
            return false;
        }
        demo_at(0, "load 0x%05X %s.vag", address, in.name);
        demo_unit[i] = address / iface_addr_unit;
        address += static_cast<uint32_t>(blocks.size());
    }
    return true;
}

// The way an emulator first plays a looping instrument: voice 3 at 44100
// Hz, an octave down, then keyed off.
void demo_first_loop(void)
{
    demo_at(0, "SPUsetAddr 3 0x%04X", demo_unit[reed]);
    demo_at(0, "SPUsetPitch 3 0x1000");
    demo_at(0, "SPUsetVolumeL 3 0x3FFF");
    demo_at(0, "SPUsetVolumeR 3 0x3FFF");
    demo_at(0, "SPUstartChannels1 0x0008");
    demo_at(1500, "SPUsetPitch 3 0x0800");
    demo_at(2500, "SPUstopChannels1 0x0008");
}

// The band plays over the CD stream at 120 beats a minute from demo_t0.
constexpr uint32_t demo_t0 = 3000, demo_beat = 500;
constexpr uint32_t demo_stream_start = demo_t0 - 450;

// A chord on the reed that swells and fades, one voice circling the stereo
// field. A voice's loudness follows -5000/v hundredths of a dB for volume
// v = raw >> 7, so the swell lives in the low raw values.
void demo_chord(void)
{
    const double chord[3] = {0, 3, 7};
    for (uint32_t v = 0; v < 3; v++)
        demo_note(demo_t0, 4 + v, chord[v], 0, 0, 16 * demo_beat);
    for (uint32_t step = 1; step < 80; step++) {
        uint32_t ms = demo_t0 + step * 100;
        double level = std::sin(demo_pi * step / 80.0) * 0x0400;
        double angle = 2 * demo_pi * step / 40.0;
        demo_at(ms, "SPUsetVolumeL 4 0x%04X", static_cast<uint32_t>(level * (0.5 + 0.5 * std::cos(angle))));
        demo_at(ms, "SPUsetVolumeR 4 0x%04X", static_cast<uint32_t>(level * (0.5 - 0.5 * std::cos(angle))));
        for (uint32_t v = 5; v < 7; v++) {
            demo_at(ms, "SPUsetVolumeL %u 0x%04X", v, static_cast<uint32_t>(level * 0.7));
            demo_at(ms, "SPUsetVolumeR %u 0x%04X", v, static_cast<uint32_t>(level * 0.7));
        }
    }
}

// Bass, bells on the off-beats, a plucked melody and a hat; then every
// voice off.
void demo_band(void)
{
    demo_at(demo_stream_start, "stream cd.wav");
    const uint32_t voice_unit[][2] = {{0, bass}, {4, reed},   {5, reed},   {6, reed}, {8, bell},
                                      {9, bell}, {10, pluck}, {11, pluck}, {16, hat}};
    for (const auto& v : voice_unit)
        demo_at(0, "SPUsetAddr %u 0x%04X", v[0], demo_unit[v[1]]);

    const double bass_line[16] = {0, 0, 3, 5, -4, -4, -5, -5, 0, 0, 3, 5, -4, -5, 0, 0};
    for (uint32_t b = 0; b < 16; b++)
        demo_note(demo_t0 + b * demo_beat, 0, bass_line[b], 0x2C00, 0x2C00, 420);

    demo_chord();

    // Alternately left and right.
    const double bells[8] = {0, 7, 3, 12, -2, 7, 5, 0};
    for (uint32_t i = 0; i < 8; i++) {
        bool left = i % 2 == 0;
        demo_note(demo_t0 + (2 * i + 1) * demo_beat, 8 + i % 2, bells[i] - 12, left ? 0x3000 : 0x0800,
                  left ? 0x0800 : 0x3000, 0);
    }

    // In the second half, on two voices so that notes ring on.
    const double melody[16] = {12, 15, 17, 19, 22, 19, 17, 15, 12, 10, 12, 15, 17, 15, 12, 7};
    for (uint32_t i = 0; i < 16; i++)
        demo_note(demo_t0 + 8 * demo_beat + i * demo_beat / 2, 10 + i % 2, melody[i] - 12, 0x2400, 0x2400, 0);

    // On every half beat, accented on the beat.
    for (uint32_t i = 0; i < 32; i++) {
        uint32_t level = i % 2 == 0 ? 0x1C00 : 0x0E00;
        demo_note(demo_t0 + i * demo_beat / 2, 16, i % 4 == 0 ? 0 : 2, level, level, 0);
    }

    // The end: the stream then runs out and closes.
    uint32_t end = demo_t0 + 16 * demo_beat;
    demo_at(end + 200, "SPUstopChannels1 0xFFFF");
    demo_at(end + 200, "SPUstopChannels2 0x00FF");
}

// demo.spu: the events in time order, with the waits between them.
bool demo_write_script(void)
{
    std::stable_sort(demo_events.begin(), demo_events.end(),
                     [](const demo_event& a, const demo_event& b) { return a.ms < b.ms; });
    FILE* f = std::fopen((demo_dir + "/demo.spu").c_str(), "w");
    if (f == nullptr) {
        std::perror("spu-mkdemo: demo.spu");
        return false;
    }
    std::fprintf(f,
                 "# The demo, made by spu-mkdemo: a looping instrument, then several voices\n"
                 "# over a CD audio stream. spu-host demo plays it; spu-host run can too.\n"
                 "SPUopen2\nexpect 0\n");
    uint32_t now = 0;
    for (const demo_event& e : demo_events) {
        if (e.ms > now)
            std::fprintf(f, "wait %u\n", e.ms - now);
        now = std::max(now, e.ms);
        std::fprintf(f, "%s\n", e.line.c_str());
    }
    // The stream's last frame, then the half second after which it closes.
    uint32_t stream_end = demo_stream_start + 10000;
    std::fprintf(f, "wait %u\n", stream_end + 700 - now);
    return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: spu-mkdemo OUTPUT_DIR\n");
        return 2;
    }
    demo_dir = argv[1];
    if (!demo_instruments())
        return 1;
    std::string error;
    if (media_write_wav(demo_dir + "/cd.wav", demo_cd(), &error) != 0) {
        std::fprintf(stderr, "spu-mkdemo: %s\n", error.c_str());
        return 1;
    }
    demo_first_loop();
    demo_band();
    return demo_write_script() ? 0 : 1;
}
