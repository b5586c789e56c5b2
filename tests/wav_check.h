// The header check now lives in support/wav.h; this name stays only until
// the platform tests include that header themselves.
#pragma once

#include "support/wav.h"

namespace wavcheck {
inline std::string size_problem(const std::string& path) { return wav_size_problem(path); }
}  // namespace wavcheck
