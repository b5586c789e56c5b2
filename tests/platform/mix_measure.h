// Measurements of rendered sound at 44100 Hz, shared by the mixer's tests
// and its benchmark: how a resampled tone came out, and how much energy a
// band holds around an event.
#pragma once

#include <cstddef>
#include <vector>

namespace mixmeasure {

// The sine of `hz` (and DC) closest to `x` by least squares, and what is left.
struct sine_fit {
    double amplitude;
    double residual_power;  // the sum of the squares of what the fit leaves
    std::vector<double> rest;
};
sine_fit fit_sine(const std::vector<double>& x, double hz);

struct tone_result {
    double gain_db;   // the fitted sine's amplitude relative to `amplitude`
    double spur_db;   // the strongest spectral line besides it (an image, an alias, a harmonic), relative to it
    double thd_n_db;  // everything besides it (and DC), relative to it
};

// Fits a sine of `hz` (and DC) to `x` by least squares, then looks at what
// is left: its strongest line and its power.
tone_result analyse_tone(const std::vector<double>& x, double hz, double amplitude);

// The amplitude of the strongest spectral line of `x`, through a
// Blackman-Harris window (side lobes 92 dB down, the length a power of two,
// at most `x`'s).
double strongest_line(const std::vector<double>& x);

// The energy between `low_hz` and `high_hz` of `frames` frames from `first`
// (a power of two) under a Hann window.
double band_energy(const std::vector<double>& x, size_t first, size_t frames, double low_hz, double high_hz);

// Energy above 2.5 kHz in the 4096 frames around `event`, relative to the
// whole energy of the steady sound in the 4096 frames from 3 * 4096 frames
// before it: what a stop puts into a band where a low tone has nothing.
double splatter_db(const std::vector<double>& x, size_t event);

double db(double power_ratio);

}  // namespace mixmeasure
