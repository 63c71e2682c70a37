// The loudness of captured samples, for tests that check that speech (or silence) arrived.
#pragma once

#include <cmath>
#include <vector>

namespace brunq::test {

// Root mean square of the samples; 0 for none.
inline double rms(const std::vector<float>& samples) {
  if (samples.empty()) return 0.0;
  double sum = 0;
  for (float v : samples) sum += double(v) * v;
  return std::sqrt(sum / double(samples.size()));
}

}  // namespace brunq::test
