// The thresholds of the joins, from a sample of the image's rows, and the
// medians of a row's differences.
#include "level/terraces/joins.h"

#include <algorithm>
#include <cstdlib>

#include "level/median.h"

namespace stm2bmp::terraces {

std::int32_t row_median::operator()(std::vector<std::int32_t>& v) {
  std::int32_t lo = v.front(), hi = v.front();
  for (const std::int32_t d : v) {
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  const auto range = static_cast<std::uint64_t>(std::int64_t{hi} - lo);
  if (range >= 16 * v.size()) return median_of(v);
  counts_.assign(static_cast<std::size_t>(range) + 1, 0);
  coarse_.assign(static_cast<std::size_t>(range / 16) + 1, 0);
  for (const std::int32_t d : v) {
    const auto at = static_cast<std::size_t>(std::int64_t{d} - lo);
    ++counts_[at];
    ++coarse_[at / 16];
  }
  const std::size_t mid = v.size() / 2;  // the value with mid below it
  std::size_t below = 0, block = 0;
  while (below + coarse_[block] <= mid) below += coarse_[block++];
  std::size_t at = 16 * block;
  while (below + counts_[at] <= mid) below += counts_[at++];
  return static_cast<std::int32_t>(lo + static_cast<std::int64_t>(at));
}

namespace {

std::vector<std::uint16_t> samples_of_row(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t n) {
  std::vector<std::uint16_t> row(n);
  for (std::size_t x = 0; x < n; ++x) row[x] = sample_at(bytes.data() + 2 * (at + x));
  return row;
}

// The sum of the joins::reach samples after x less that of those before.
std::int32_t window_difference(const std::uint16_t* row, std::size_t x) {
  std::int32_t d = 0;
  for (std::size_t k = 1; k <= joins::reach; ++k) d += std::int32_t{row[x + k]} - row[x - k];
  return d;
}

// The threshold of a join from how far differences lie from the prevailing
// one (`far`, reordered): twice their 90th percentile, so that lattice and
// noise stay below it. Where more than a tenth of them touch a step (steps
// a few samples apart, or spread over a few), the 90th percentile is a
// step's and no step would break a join; six times the median holds as long
// as fewer than half do. For noise alone twice the 90th percentile is 4.9
// times the median, for a lattice about 2.8: there it stays.
std::int32_t threshold(std::vector<std::int32_t>& far) {
  const auto q = far.begin() + static_cast<std::ptrdiff_t>(far.size() * 9 / 10);
  std::nth_element(far.begin(), q, far.end());
  const std::int32_t tenth = *q;
  return std::max<std::int32_t>(8, std::min(2 * tenth, 6 * median_of(far)));
}

// The window differences of a row (window_difference) at every `step`-th
// sample into `wide`, but those of windows that hold a sharp break along the
// row: a difference from one sample to the next more than six times their
// median distance from the prevailing one off it. On a staircase of sharp
// steps a few samples apart nearly every window holds one, and the spread of
// the windows would be the steps' own, which no step then passes; sharp
// steps break their joins anyway, and the windows are for the steps that
// spread over a few samples. Where that leaves fewer than a quarter of the
// windows (bunched steps, a window or less apart), all count: a threshold
// from the few between them would mark every sample near a step. `breaks`: room for the count of breaks before each
// sample.
void add_windows(const std::vector<std::uint16_t>& row, std::size_t step, std::vector<std::int32_t>& wide,
                 std::vector<std::uint32_t>& breaks) {
  const std::size_t points = row.size();
  if (points <= 2 * joins::reach) return;
  std::vector<std::int32_t> d(points - 1), sorted;
  for (std::size_t x = 0; x + 1 < points; ++x) d[x] = row[x + 1] - row[x];
  for (std::size_t x = 0; x + 1 < points; x += step) sorted.push_back(d[x]);  // as many as `along` takes
  const std::int32_t prevailing = median_of(sorted);
  for (std::int32_t& v : sorted) v = std::abs(v - prevailing);
  const std::int32_t cut = std::max<std::int32_t>(8, 6 * median_of(sorted));
  breaks.assign(points, 0);
  for (std::size_t x = 0; x + 1 < points; ++x) breaks[x + 1] = breaks[x] + (std::abs(d[x] - prevailing) > cut ? 1u : 0u);
  const std::size_t before = wide.size();
  std::size_t windows = 0;
  for (std::size_t x = joins::reach; x + joins::reach < points; x += step) {
    ++windows;
    // The window's differences are those from sample x - reach to x + reach.
    if (breaks[x + joins::reach] == breaks[x - joins::reach]) wide.push_back(window_difference(row.data(), x));
  }
  if (4 * (wide.size() - before) >= windows) return;
  wide.resize(before);
  for (std::size_t x = joins::reach; x + joins::reach < points; x += step) wide.push_back(window_difference(row.data(), x));
}

}  // namespace

// The prevailing differences and their spread, from up to 64 pairs of rows
// spread over the image and up to 512 columns of each: the threshold is twice
// the 90th percentile of how far a difference lies from the prevailing one,
// so that lattice and noise stay below it and a step, a spike or a pit lies
// above, even where steps and spikes make a few per cent of the differences.
// The rows read go to `creep` as well.
joins measure_joins(file_reader& ipt, const geometry& g, creep_search& creep) {
  const auto points = static_cast<std::size_t>(g.points), lines = static_cast<std::size_t>(g.lines);
  const std::size_t pairs = std::min<std::size_t>(64, lines - 1), step = std::max<std::size_t>(1, points / 512);
  std::vector<std::uint8_t> two(4 * points);
  std::vector<std::int32_t> along, across, spread, pair, wide;
  std::vector<std::uint32_t> breaks;
  for (std::size_t k = 0; k < pairs; ++k) {
    const std::size_t y = k * (lines - 1) / pairs;
    const std::int64_t at = std::int64_t{g.first} + static_cast<std::int64_t>(2 * y * points);
    if (ipt.read_at(at, two) != two.size()) continue;  // a short file: the rows it has
    const auto upper = samples_of_row(two, 0, points), lower = samples_of_row(two, points, points);
    creep.add(upper.data());
    creep.add(lower.data());
    for (std::size_t x = 0; x + 1 < points; x += step) {
      along.push_back(upper[x + 1] - upper[x]);
      along.push_back(lower[x + 1] - lower[x]);
    }
    add_windows(upper, step, wide, breaks);
    add_windows(lower, step, wide, breaks);
    pair.clear();
    for (std::size_t x = 0; x < points; x += step) pair.push_back(lower[x] - upper[x]);
    std::vector<std::int32_t> sorted = pair;
    const std::int32_t prevailing = median_of(sorted);
    across.push_back(prevailing);
    for (const std::int32_t d : pair) spread.push_back(std::abs(d - prevailing));
  }
  joins j;
  if (!along.empty()) {
    std::vector<std::int32_t> sorted = along;
    j.along = median_of(sorted);
    for (const std::int32_t d : along) spread.push_back(std::abs(d - j.along));
  }
  if (!across.empty()) j.across = median_of(across);
  // The same across the rows, from runs of reach + 1 rows.
  std::vector<std::int32_t> tall, row_tall;
  std::vector<std::uint8_t> stack((joins::reach + 1) * 2 * points);
  const std::size_t stacks = lines > joins::reach ? std::min<std::size_t>(32, lines - joins::reach) : 0;
  for (std::size_t k = 0; k < stacks; ++k) {
    const std::size_t y = k * (lines - joins::reach - 1) / stacks;
    const std::int64_t at = std::int64_t{g.first} + static_cast<std::int64_t>(2 * y * points);
    if (ipt.read_at(at, stack) != stack.size()) continue;
    row_tall.clear();
    for (std::size_t x = 0; x < points; x += step) {
      std::int32_t v = static_cast<std::int32_t>(joins::reach) * sample_at(&stack[2 * (joins::reach * points + x)]);
      for (std::size_t r = 0; r < joins::reach; ++r) v -= sample_at(&stack[2 * (r * points + x)]);
      row_tall.push_back(v);
    }
    std::vector<std::int32_t> sorted = row_tall;
    const std::int32_t prevailing = median_of(sorted);
    for (const std::int32_t v : row_tall) tall.push_back(std::abs(v - prevailing));
  }
  if (!tall.empty()) {
    const auto q = tall.begin() + static_cast<std::ptrdiff_t>(tall.size() * 9 / 10);
    std::nth_element(tall.begin(), q, tall.end());
    j.tall_tau = std::max<std::int32_t>(8, 2 * *q);
  }
  if (!wide.empty()) {
    std::vector<std::int32_t> sorted = wide;
    j.wide = median_of(sorted);
    for (std::int32_t& d : wide) d = std::abs(d - j.wide);
    j.wide_tau = threshold(wide);
  }
  if (!spread.empty()) {
    j.tau = threshold(spread);
  }
  return j;
}

}  // namespace stm2bmp::terraces
