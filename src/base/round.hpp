#pragma once

// Rounding to two decimals, as every figure the API serves is rounded.

#include <cmath>
#include <cstdint>

namespace tarnwick::base {

/// Rounds to two decimals: ×100, nearest integer with halves away from zero, ÷100, all in
/// binary64 (12.345678 → 12.35, 0.125 → 0.13, 1.005 → 1 because 1.005×100 < 100.5).
inline double Round2(double v) { return std::round(v * 100.0) / 100.0; }

/// `part` as a percentage of `whole`, rounded by Round2; 0 when `whole` is 0.
inline double Percent2(uint64_t part, uint64_t whole) {
  if (whole == 0) return 0;
  return Round2(static_cast<double>(part) / static_cast<double>(whole) * 100.0);
}

}  // namespace tarnwick::base
