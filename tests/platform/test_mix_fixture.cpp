/*
 * Gives the mixer tests a way to judge real rendered output: a session directs the output to a
 * temporary WAV file, the test fills buffers and renders a chosen number of frames, and finish
 * closes the file and returns its samples for measurement. The session deletes that file when
 * destroyed, so finish has to come first. Sessions in one process share one path and must not
 * overlap.
 */
#include "test_mix_fixture.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "mix_measure.h"
#include "output.h"
#include "pl_control.h"
#include "wav.h"

namespace mixtest {

HWND window()
{
    // The address of a static serves as a distinct, non-null handle; no window stands behind it.
    static int anything;
    return reinterpret_cast<HWND>(&anything);
}

std::string temp_path(const char* name)
{
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/spu_" + name + "_" + std::to_string(getpid()) + ".wav";
}

session::session(bool cooperative) : path(temp_path("mix"))
{
    EXPECT_EQ(pl_set_output(("wav:" + path).c_str()), 0);
    EXPECT_EQ(out_virtual(), 0);
    EXPECT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DS_OK);
    if (cooperative) {
        EXPECT_EQ(ds->SetCooperativeLevel(window(), DSSCL_PRIORITY), DS_OK);
    }
}

session::~session()
{
    if (ds)
        ds->Release();
    std::remove(path.c_str());
}

IDirectSoundBuffer* session::buffer(DWORD rate, WORD channels, const std::vector<int16_t>& samples)
{
    WAVEFORMATEX f = pcm_format(rate, channels);
    const DSBUFFERDESC d = buffer_desc(caps, static_cast<DWORD>(samples.size() * 2), &f);
    IDirectSoundBuffer* b = nullptr;
    EXPECT_EQ(ds->CreateSoundBuffer(&d, &b, nullptr), DS_OK);
    if (b)
        write(b, 0, samples);
    return b;
}

void session::render(uint32_t frames)
{
    ASSERT_EQ(out_render(frames), 0);
}

std::vector<int16_t> session::finish()
{
    EXPECT_EQ(pl_finish(), 0);
    return read_wav(path);
}

void write(IDirectSoundBuffer* b, DWORD offset, const std::vector<int16_t>& samples)
{
    void *a1 = nullptr, *a2 = nullptr;
    DWORD n1 = 0, n2 = 0;
    const auto bytes = static_cast<DWORD>(samples.size() * 2);
    // A range running past the buffer's end comes back in two parts: 6 bytes at offset 6 of an
    // 8-byte buffer give n1 = 2 and n2 = 4, the latter at the start. Without a wrap a2 is null.
    ASSERT_EQ(b->Lock(offset, bytes, &a1, &n1, &a2, &n2, 0), DS_OK);
    std::memcpy(a1, samples.data(), n1);
    if (a2)
        std::memcpy(a2, reinterpret_cast<const char*>(samples.data()) + n1, n2);
    ASSERT_EQ(b->Unlock(a1, n1, a2, n2), DS_OK);
}

std::vector<int16_t> read_wav(const std::string& path)
{
    EXPECT_EQ(wav_size_problem(path), "") << path;
    wav_data w = wav_read(path);
    EXPECT_EQ(w.error, "");
    EXPECT_EQ(w.rate, 44100);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // A member of a local is not moved implicitly on return, so this avoids copying the samples.
    return std::move(w.samples);
}

std::vector<double> channel(const std::vector<int16_t>& stereo, int which, size_t first, size_t frames)
{
    std::vector<double> x;
    // Stops at the last whole stereo pair, so a short recording yields fewer than `frames` values.
    for (size_t i = first; i < first + frames && 2 * i + 1 < stereo.size(); ++i)
        x.push_back(stereo[2 * i + static_cast<size_t>(which)]);
    return x;
}

std::vector<int16_t> sine(size_t frames, double rate, double hz, double amplitude)
{
    std::vector<int16_t> s(frames);
    for (size_t i = 0; i < frames; ++i)
        s[i] = static_cast<int16_t>(std::lrint(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate)));
    return s;
}

double thd_n_db(const std::vector<double>& x, double hz)
{
    const mixmeasure::sine_fit f = mixmeasure::fit_sine(x, hz);
    // A sine of amplitude A has mean power A * A / 2; times the sample count it matches a residual
    // summed over all samples.
    return 10 * std::log10(f.residual_power / (f.amplitude * f.amplitude / 2 * static_cast<double>(x.size())));
}

double frequency(const std::vector<double>& x)
{
    double first = -1, last = -1;
    size_t crossings = 0;
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i - 1] < 0 && x[i] >= 0) {
            // Interpolates the crossing between two samples: -1 then 3 puts it 0.25 after the
            // first.
            const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0)
                first = t;
            last = t;
            ++crossings;
        }
    // N crossings span N - 1 periods: 11 of them over 441 samples give 1000 Hz. Fewer than two
    // span none, hence 0.
    return crossings < 2 ? 0 : static_cast<double>(crossings - 1) * 44100 / (last - first);
}

}  // namespace mixtest
