#ifndef SCAN_BENCH_MEDIAN_H_
#define SCAN_BENCH_MEDIAN_H_

#include <algorithm>
#include <vector>

namespace scan::bench {

// The median of `v` (the mean of the middle two when their number is
// even); `v` must not be empty.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The 95th percentile of `v` (the nearest rank below); `v` must not be
// empty.
inline double Percentile95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(0.95 * v.size()))];
}

}  // namespace scan::bench

#endif  // SCAN_BENCH_MEDIAN_H_
