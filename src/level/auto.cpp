// Picks the plane or the row medians by the line-to-line steps they leave.
#include "level/auto.h"

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "level/estimate.h"

namespace stm2bmp {
namespace {

// The root mean square of the steps from each levelled line to the next:
// the raw steps less what the terms take off the two lines.
double steps_left(const std::vector<double>& steps, const terms& t) {
  double sum = 0;
  for (std::size_t y = 1; y < steps.size(); ++y) {
    const double left = steps[y] - (t.row[y] - t.row[y - 1]);
    sum += left * left;
  }
  return std::sqrt(sum / static_cast<double>(steps.size() - 1));
}

}  // namespace

terms estimate_auto(const scan_pass& s) {
  plane_and_rows found = estimate_plane_and_rows(s);
  const bool rows = steps_left(found.steps, found.rows) < steps_left(found.steps, found.plane);
  terms& t = rows ? found.rows : found.plane;
  t.chose = rows ? level_method::rows : level_method::plane;
  return std::move(t);
}

}  // namespace stm2bmp
