/*
 * Measures rendered samples in two ways: by fitting a sine of known frequency and by summing or
 * searching spectra. analyse_tone fits the tone, passes what is left to strongest_line and turns
 * both into decibel ratios, while splatter_db compares two band_energy results. The spectral paths
 * meet in power_spectrum, which windows and pads the samples and runs the FFT on its own copy.
 * Nothing is kept between calls. Callers keep sample ranges inside the vector and transform sizes
 * at a power of two.
 */
#include "mix_measure.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace mixmeasure {

namespace {

constexpr double rate = 44100;

// In place, radix 2; the size a power of two.
void fft(std::vector<std::complex<double>>& a)
{
    const size_t n = a.size();
    // Puts the elements in bit-reversed order, with j counting from the top bit down: for n = 8, i
    // = 1, 2, 3 give j = 4, 2, 6.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        // Swaps each pair once; without the test the second visit would undo it.
        if (i < j)
            std::swap(a[i], a[j]);
    }
    // Joins transforms of half the length into ones of len, overwriting both inputs, hence the
    // copies u and v.
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> w = std::polar(1.0, -2 * M_PI / static_cast<double>(len));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> wk = 1;
            for (size_t k = 0; k < len / 2; ++k, wk *= w) {
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * wk;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// |X|^2 of `frames` samples from `first` under `window`, zero-padded to `size`.
template <typename Window>
std::vector<double> power_spectrum(const std::vector<double>& x, size_t first, size_t frames, size_t size,
                                   Window window)
{
    // Elements past `frames` stay zero, which is the padding.
    std::vector<std::complex<double>> a(size);
    for (size_t i = 0; i < frames; ++i)
        a[i] = x[first + i] * window(static_cast<double>(i) / static_cast<double>(frames));
    fft(a);
    // Real input has a mirrored spectrum, so bins 0 to size / 2 hold all of it.
    std::vector<double> p(size / 2 + 1);
    for (size_t k = 0; k < p.size(); ++k)
        p[k] = std::norm(a[k]);
    return p;
}

double blackman_harris(double u)
{
    const double w = 2 * M_PI * u;
    return 0.35875 - 0.48829 * std::cos(w) + 0.14128 * std::cos(2 * w) - 0.01168 * std::cos(3 * w);
}

double hann(double u)
{
    return 0.5 - 0.5 * std::cos(2 * M_PI * u);
}

}  // namespace

double db(double power_ratio)
{
    return 10 * std::log10(power_ratio);
}

sine_fit fit_sine(const std::vector<double>& x, double hz)
{
    // The normal equations on sin, cos and 1, solved directly.
    double m[3][4] = {};
    for (size_t i = 0; i < x.size(); ++i) {
        const double w = 2 * M_PI * hz * static_cast<double>(i) / rate;
        const double b[3] = {std::sin(w), std::cos(w), 1};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c)
                m[r][c] += b[r] * b[c];
            m[r][3] += b[r] * x[i];
        }
    }
    // Clears each column outside the diagonal, without exchanging rows. The pivots must not be
    // zero, so x must not be empty nor hz 0, where the sine vanishes.
    for (int p = 0; p < 3; ++p)
        for (int r = 0; r < 3; ++r)
            if (r != p) {
                const double k = m[r][p] / m[p][p];
                for (int c = 0; c < 4; ++c)
                    m[r][c] -= k * m[p][c];
            }
    const double s = m[0][3] / m[0][0], c = m[1][3] / m[1][1], dc = m[2][3] / m[2][2];
    // Sine and cosine parts of 3 and 4 make an amplitude of 5, whatever the phase.
    sine_fit fit{std::hypot(s, c), 0, std::vector<double>(x.size())};
    for (size_t i = 0; i < x.size(); ++i) {
        const double w = 2 * M_PI * hz * static_cast<double>(i) / rate;
        fit.rest[i] = x[i] - (s * std::sin(w) + c * std::cos(w) + dc);
        fit.residual_power += fit.rest[i] * fit.rest[i];
    }
    return fit;
}

double strongest_line(const std::vector<double>& x)
{
    // A line of amplitude a under the window peaks at a * sum(w) / 2; zero
    // padding to twice the length keeps a line between bins within 0.3 dB.
    size_t frames = 1;
    // Ends at the largest power of two that fits: 5000 samples give 4096, and the rest are not
    // looked at.
    while (2 * frames <= x.size())
        frames *= 2;
    const std::vector<double> p = power_spectrum(x, 0, frames, 2 * frames, blackman_harris);
    return std::sqrt(*std::max_element(p.begin(), p.end())) * 2 / (0.35875 * static_cast<double>(frames));
}

tone_result analyse_tone(const std::vector<double>& x, double hz, double amplitude)
{
    const sine_fit f = fit_sine(x, hz);
    // A sine of amplitude a has mean power a * a / 2; times the sample count it compares with the
    // residual's sum of squares.
    return {20 * std::log10(f.amplitude / amplitude), 20 * std::log10(strongest_line(f.rest) / f.amplitude),
            db(f.residual_power / (f.amplitude * f.amplitude / 2 * static_cast<double>(x.size())))};
}

double band_energy(const std::vector<double>& x, size_t first, size_t frames, double low_hz, double high_hz)
{
    const std::vector<double> p = power_spectrum(x, first, frames, frames, hann);
    double sum = 0;
    for (size_t k = 0; k < p.size(); ++k) {
        // Bins lie rate / frames apart, about 10.8 Hz for 4096 frames, and both band limits are
        // included.
        const double f = static_cast<double>(k) * rate / static_cast<double>(frames);
        if (f >= low_hz && f <= high_hz)
            sum += p[k];
    }
    return sum;
}

double splatter_db(const std::vector<double>& x, size_t event)
{
    // The event must be at least 12288 frames in, or the unsigned subtraction wraps, and 2048
    // frames must follow it. Equal lengths let the transform's scale cancel out.
    return db(band_energy(x, event - 2048, 4096, 2500, 22050) / band_energy(x, event - 3 * 4096, 4096, 0, 22050));
}

}  // namespace mixmeasure
