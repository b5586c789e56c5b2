// The benchmarks' clock: the CPU time of the calling thread, and the least
// of runs taken in turn, which sets aside what other work on a shared
// machine adds.
#pragma once

#include <algorithm>
#include <ctime>
#include <functional>
#include <vector>

inline double thread_seconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The least CPU time of `reps` runs of each of `runs`, taken in turn.
inline std::vector<double> least_times(int reps, const std::vector<std::function<void()>>& runs)
{
    std::vector<double> least(runs.size(), 1e300);
    for (int r = 0; r < reps; ++r)
        for (size_t i = 0; i < runs.size(); ++i) {
            const double t0 = thread_seconds();
            runs[i]();
            least[i] = std::min(least[i], thread_seconds() - t0);
        }
    return least;
}
