// Range, Sq and Sa from the counts of the heights: two walks of at most
// 65536 counts, whatever the size of the scan.
#include "report/heights.h"

#include <cmath>

namespace stm2bmp {

height_survey survey_heights(const histogram& counts, const height_range& r) {
  height_survey s;
  s.range = r.range();
  double total = 0, sum = 0;
  for (std::uint32_t v = r.min; v <= r.max && v < counts.size(); ++v) {
    total += counts[v];
    sum += static_cast<double>(counts[v]) * v;
  }
  if (total == 0) return s;
  const double mean = sum / total;
  double squares = 0, sizes = 0;
  for (std::uint32_t v = r.min; v <= r.max && v < counts.size(); ++v) {
    const double d = v - mean, c = counts[v];
    squares += c * d * d;
    sizes += c * std::fabs(d);
  }
  s.sq = std::sqrt(squares / total);
  s.sa = sizes / total;
  return s;
}

}  // namespace stm2bmp
