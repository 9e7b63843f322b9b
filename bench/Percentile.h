/**
 * @brief The value below which a share of the measured values lies, as the benchmarks report
 * their latencies. Header-only.
 */
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tola::bench {

/// The nearest-rank value at `share` (0 the smallest, 0.5 the median, 1 the largest) of `values`.
/// Example: {4, 1, 3, 2} at 0.5 gives 3, at 1.0 gives 4.
/// @returns 0 when there are no values.
inline double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double rank = share * static_cast<double>(values.size() - 1) + 0.5;
  return values[std::min(values.size() - 1, static_cast<size_t>(rank))];
}

}  // namespace tola::bench
