// Checks the sound that a scenario of the Windows check program made, as
// recorded from the null sink's monitor (raw 16-bit stereo at 44100 Hz).
//
//   capture_check voice|stream|unload|unload-recorder FILE
//   capture_check volumes FILE [LINUX.wav]   (the same script on the Linux build)
//   capture_check demo FILE LINUX.wav        (the Linux build's demo)
//
// The recording starts and ends at no known moment, so every time is taken
// from the edges of the sound itself: the parts where it is louder than a
// threshold, and the silences between them. Exit code 0: right; 1: a wrong
// sound; 3: right but for its timing, which a loaded sound server can spoil.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "wav.h"

namespace {

constexpr double rate = 44100.0;
// Wrong sound: a level, a frequency or a balance. Timing: lengths, gaps and
// the number of sounding parts, which a dropout or a late start of the sound
// server also spoils; the capture is then taken again (exit code 3).
int failures = 0;
int timing_failures = 0;

struct recording {
    std::vector<int16_t> left, right;
    size_t frames() const { return left.size(); }
};

struct span {
    double start_ms, end_ms;
    double length() const { return end_ms - start_ms; }
};

void expect_near(const char* what, double got, double want, double tolerance, int* count = &failures)
{
    bool ok = std::fabs(got - want) <= tolerance;
    std::printf("%-44s %10.2f  want %10.2f +- %.2f%s\n", what, got, want, tolerance, ok ? "" : "  FAILED");
    *count += !ok;
}

void expect_timing(const char* what, double got, double want, double tolerance)
{
    expect_near(what, got, want, tolerance, &timing_failures);
}

size_t at(double ms)
{
    return static_cast<size_t>(ms * rate / 1000.0);
}

double rms(const std::vector<int16_t>& s, double from_ms, double to_ms)
{
    double sum = 0;
    size_t a = at(from_ms), b = std::min(at(to_ms), s.size());
    for (size_t i = a; i < b; ++i)
        sum += double(s[i]) * s[i];
    return b > a ? std::sqrt(sum / double(b - a)) : 0.0;
}

double db(double ratio)
{
    return 20.0 * std::log10(ratio);
}

// The median, over 50 ms windows, of the rate of rising zero crossings of
// the left plus right signal, timed between the first and the last crossing
// of each window: a short dropout in the sound server spoils one window only.
double frequency(const recording& r, double from_ms, double to_ms)
{
    std::vector<double> rates;
    for (double t = from_ms; t + 50.0 <= to_ms; t += 50.0) {
        size_t a = at(t), b = std::min(at(t + 50.0), r.frames());
        double first = -1, last = -1;
        int crossings = 0;
        for (size_t i = a + 1; i < b; ++i) {
            double prev = r.left[i - 1] + r.right[i - 1], cur = r.left[i] + r.right[i];
            if (prev < 0 && cur >= 0) {
                double at_sample = double(i - 1) + prev / (prev - cur);
                if (first < 0)
                    first = at_sample;
                last = at_sample;
                ++crossings;
            }
        }
        if (crossings >= 2)
            rates.push_back((crossings - 1) * rate / (last - first));
    }
    if (rates.empty())
        return 0;
    std::nth_element(rates.begin(), rates.begin() + rates.size() / 2, rates.end());
    return rates[rates.size() / 2];
}

// The sounding parts: 5 ms windows whose louder channel is above -50 dBFS,
// with gaps under 30 ms bridged.
std::vector<span> sounding(const recording& r)
{
    constexpr double window = 5.0, threshold = 100.0;
    std::vector<span> parts;
    for (double t = 0; at(t + window) <= r.frames(); t += window) {
        bool loud = std::max(rms(r.left, t, t + window), rms(r.right, t, t + window)) > threshold;
        if (!loud)
            continue;
        if (!parts.empty() && t - parts.back().end_ms < 30.0) {
            if (t > parts.back().end_ms)
                std::printf("dropout of %.0f ms at %.0f ms\n", t - parts.back().end_ms, parts.back().end_ms);
            parts.back().end_ms = t + window;
        } else
            parts.push_back({t, t + window});
    }
    for (const span& s : parts)
        std::printf("sound from %.0f ms to %.0f ms\n", s.start_ms, s.end_ms);
    return parts;
}

bool expect_parts(const std::vector<span>& parts, size_t count, const recording& r)
{
    expect_timing("sounding parts", double(parts.size()), double(count), 0);
    if (parts.size() != count)
        return false;
    // The recording must go on past the end, or the end proves nothing.
    double total = double(r.frames()) * 1000.0 / rate;
    if (total - parts.back().end_ms < 200.0) {
        std::printf("the recording ends %.0f ms after the sound\n", total - parts.back().end_ms);
        ++timing_failures;
    }
    return true;
}

// The looping sample (28 samples a period) at 44100 Hz for a second, at
// 22050 Hz for another after the pitch write, then at pitches 0x4000 and
// 0xFFFF, both clamped to 100000 Hz, then silence after the key-off.
void check_voice(const recording& r)
{
    std::vector<span> parts = sounding(r);
    if (!expect_parts(parts, 1, r))
        return;
    double s = parts[0].start_ms;
    expect_timing("length, ms", parts[0].length(), 4000, 60);
    expect_near("frequency at pitch 0x1000, Hz", frequency(r, s + 100, s + 900), 1575, 20);
    expect_near("frequency at pitch 0x0800, Hz", frequency(r, s + 1100, s + 1900), 787.5, 10);
    expect_near("frequency at pitch 0x4000, Hz", frequency(r, s + 2100, s + 2900), 100000.0 / 28, 45);
    expect_near("frequency at pitch 0xFFFF, Hz", frequency(r, s + 3100, s + 3900), 100000.0 / 28, 45);
    expect_near("left minus right, dB", db(rms(r.left, s + 100, s + 3900) / rms(r.right, s + 100, s + 3900)), 0, 0.1);
}

// The volume pairs of volumes.spu, 600 ms each.
const int volume_pairs[][2] = {{127, 127}, {127, 120}, {120, 127}, {127, 100}, {64, 64}, {10, 10}};

struct levels {
    double left[std::size(volume_pairs)], right[std::size(volume_pairs)];  // dBFS
};

bool measure_levels(const recording& r, levels* out)
{
    std::vector<span> parts = sounding(r);
    if (!expect_parts(parts, 1, r))
        return false;
    double s = parts[0].start_ms;
    expect_timing("length, ms", parts[0].length(), 3600, 60);
    for (size_t k = 0; k < std::size(volume_pairs); ++k) {
        double from = s + 600.0 * double(k) + 150, to = s + 600.0 * double(k) + 450;
        out->left[k] = db(rms(r.left, from, to) / 32768.0);
        out->right[k] = db(rms(r.right, from, to) / 32768.0);
    }
    return true;
}

// Each pair's levels against the first pair's, in dB: DirectSound attenuates
// both sides by the volume and the side away from the pan by the pan, so a
// voice louder on the left loses on the right.
void check_volume_law(const levels& l)
{
    auto attenuation = [](int left, int right, bool left_side) {
        int m = std::max(left, right);
        int volume = m == 0 ? -10000 : -5000 / m;
        int pan = (right - left) * 10000 / 128;
        return (left_side ? volume - std::max(pan, 0) : volume + std::min(pan, 0)) / 100.0;
    };
    for (size_t k = 1; k < std::size(volume_pairs); ++k) {
        int vl = volume_pairs[k][0], vr = volume_pairs[k][1];
        char what[64];
        std::snprintf(what, sizeof what, "volumes %d, %d: left, dB", vl, vr);
        expect_near(what, l.left[k] - l.left[0], attenuation(vl, vr, true) - attenuation(127, 127, true), 0.5);
        std::snprintf(what, sizeof what, "volumes %d, %d: right, dB", vl, vr);
        expect_near(what, l.right[k] - l.right[0], attenuation(vl, vr, false) - attenuation(127, 127, false), 0.5);
    }
}

// Under Wine, by the law; then, given the Linux build's rendering of the
// same script, level by level against it.
void check_volumes(const recording& wine, const recording* native)
{
    levels w, n;
    if (!measure_levels(wine, &w))
        return;
    check_volume_law(w);
    if (!native)
        return;
    std::printf("the Linux build's rendering:\n");
    if (!measure_levels(*native, &n))
        return;
    for (size_t k = 0; k < std::size(volume_pairs); ++k) {
        char what[64];
        std::snprintf(what, sizeof what, "volumes %d, %d: left, Wine - Linux, dB", volume_pairs[k][0],
                      volume_pairs[k][1]);
        expect_near(what, w.left[k] - n.left[k], 0, 0.5);
        std::snprintf(what, sizeof what, "volumes %d, %d: right, Wine - Linux, dB", volume_pairs[k][0],
                      volume_pairs[k][1]);
        expect_near(what, w.right[k] - n.right[k], 0, 0.5);
    }
}

// The marker tone, then silence while the first seven frames wait in the
// ring, then the stream from the eighth frame until the watchdog closes it
// 500 to 600 ms after the last frame.
void check_stream(const recording& r)
{
    constexpr double frame_ms = 1008 / 37.8;
    std::vector<span> parts = sounding(r);
    if (!expect_parts(parts, 2, r))
        return;
    const span &marker = parts[0], &stream = parts[1];
    expect_near("marker frequency, Hz", frequency(r, marker.start_ms + 50, marker.end_ms - 50), 1575, 20);
    expect_near("stream frequency, Hz", frequency(r, stream.start_ms + 100, stream.end_ms - 100), 1050, 15);
    expect_timing("from the first frame to the sound, ms", stream.start_ms - marker.end_ms, 7 * frame_ms + 400, 60);
    // From the eighth frame to the last, then the watchdog's 500 to 600 ms.
    expect_timing("stream length, ms", stream.length(), 32 * frame_ms + 550, 90);
}

// The voice with the stream over it from its key-on until the host unloads
// the plug-in 1 s later, then silence: the plug-in's unloading stops them.
// Through the recorder the plug-in unloads once the recorder's writer has
// written the last calls and found nothing more in a period: up to 300 ms
// later.
void check_unload(const recording& r, double late_ms)
{
    std::vector<span> parts = sounding(r);
    if (!expect_parts(parts, 1, r))
        return;
    expect_timing("length, ms", parts[0].length(), 1000 + late_ms / 2, 60 + late_ms / 2);
}

// The demo: its looping instrument for 2.5 s, an octave down after 1.5 s,
// a pause, then the band over the CD stream; against the Linux build's
// rendering of the same demo: the parts' lengths, the instrument's two
// pitches and level, and the band's loudness on each side. (The first sound
// may start late while the device opens.)
void check_demo(const recording& wine, const recording& native)
{
    std::vector<span> w = sounding(wine);
    if (!expect_parts(w, 2, wine))
        return;
    std::printf("the Linux build's rendering:\n");
    std::vector<span> n = sounding(native);
    if (n.size() != 2) {
        std::printf("its parts: %zu, not 2\n", n.size());
        ++failures;
        return;
    }
    expect_timing("instrument, ms", w[0].length(), n[0].length(), 100);
    expect_timing("pause, ms", w[1].start_ms - w[0].end_ms, n[1].start_ms - n[0].end_ms, 100);
    expect_timing("band, ms", w[1].length(), n[1].length(), 100);
    const double ws = w[0].start_ms + 100, ns = n[0].start_ms + 100;
    const double high = frequency(native, ns, ns + 1300), low = frequency(native, ns + 1500, ns + 2300);
    expect_near("instrument, Hz", frequency(wine, ws, ws + 1300), high, high * 0.01);
    expect_near("instrument an octave down, Hz", frequency(wine, ws + 1500, ws + 2300), low, low * 0.01);
    expect_near("instrument, Wine - Linux, dB", db(rms(wine.left, ws, ws + 2300) / rms(native.left, ns, ns + 2300)), 0,
                0.5);
    const double wb = w[1].start_ms, nb = n[1].start_ms, band = std::min(w[1].length(), n[1].length());
    expect_near("band: left, Wine - Linux, dB", db(rms(wine.left, wb, wb + band) / rms(native.left, nb, nb + band)), 0,
                1.0);
    expect_near("band: right, Wine - Linux, dB", db(rms(wine.right, wb, wb + band) / rms(native.right, nb, nb + band)),
                0, 1.0);
}

// Raw 16-bit stereo, or a 16-bit stereo WAV file at 44100 Hz.
bool read_recording(const char* path, recording* r)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples;
    if (bytes.size() >= 4 && std::string(bytes.data(), 4) == "RIFF") {
        const wav_data w = wav_read(path);
        if (!w.error.empty() || w.format != (SF_FORMAT_WAV | SF_FORMAT_PCM_16) || w.channels != 2 || w.rate != 44100) {
            std::printf("%s: not 16-bit stereo PCM at 44100 Hz\n", path);
            return false;
        }
        samples = w.samples;
    } else {
        for (size_t i = 0; i + 2 <= bytes.size(); i += 2)
            samples.push_back(static_cast<int16_t>(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8));
    }
    for (size_t i = 0; i + 2 <= samples.size(); i += 2) {
        r->left.push_back(samples[i]);
        r->right.push_back(samples[i + 1]);
    }
    std::printf("%s: %zu frames (%.2f s)\n", path, r->frames(), double(r->frames()) / rate);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr,
                     "usage: capture_check voice|stream|unload|unload-recorder FILE | "
                     "capture_check volumes FILE [LINUX.wav] | "
                     "capture_check demo FILE LINUX.wav\n");
        return 2;
    }
    recording r, native;
    if (!read_recording(argv[2], &r) || (argc == 4 && !read_recording(argv[3], &native)))
        return 1;
    std::string scenario = argv[1];
    if (scenario == "voice")
        check_voice(r);
    else if (scenario == "volumes")
        check_volumes(r, argc == 4 ? &native : nullptr);
    else if (scenario == "stream")
        check_stream(r);
    else if (scenario == "unload")
        check_unload(r, 0);
    else if (scenario == "unload-recorder")
        check_unload(r, 300);
    else if (scenario == "demo" && argc == 4)
        check_demo(r, native);
    else {
        std::fprintf(stderr, "unknown scenario %s\n", argv[1]);
        return 2;
    }
    if (failures)
        return 1;
    if (timing_failures) {
        std::printf("only the timing is off: the capture may be spoilt\n");
        return 3;
    }
    return 0;
}
