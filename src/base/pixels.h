// Physical pixel values from scaled logical ones.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace brunq::base {

// Truncates toward zero into a signed 32-bit value, saturating at its limits; not-a-number gives 0.
inline std::int32_t ts(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

}  // namespace brunq::base
