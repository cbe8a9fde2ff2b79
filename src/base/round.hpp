#pragma once

#include <cmath>

namespace tarnwick::base {

/// Rounds to two decimals: ×100, nearest integer with halves away from zero, ÷100, all in
/// binary64 (12.345678 → 12.35, 0.125 → 0.13, 1.005 → 1 because 1.005×100 < 100.5).
inline double Round2(double v) { return std::round(v * 100.0) / 100.0; }

}  // namespace tarnwick::base
