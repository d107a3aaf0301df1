// The least-squares plane through exact sums of the heights, the row medians
// found by counting, and the samples' span: one pass over the image each.
#include "level/estimate.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "simd.h"

namespace stm2bmp {
namespace {

// Exact sums of the least-squares fit on the regular grid, with the heights
// counted in `unit`s (2 where a median of two middle values is a half).
struct plane_sums {
  std::int64_t z = 0;   // sum of z
  std::int64_t xz = 0;  // sum of x z
  std::int64_t yz = 0;  // sum of y z
};

// The least-squares plane z = mean + bx (x - xbar) + by (y - ybar) through the
// sums; on the grid the three unknowns part. Adds it to `t`.
void add_plane(const plane_sums& sums, double unit, std::int16_t points, std::int16_t lines, terms& t) {
  const double p = points, l = lines, n = p * l;
  const double xbar = (p - 1) / 2, ybar = (l - 1) / 2;
  const double z = static_cast<double>(sums.z) / unit;
  const double mean = z / n;
  // sum of (x - xbar)^2 over the grid is l p (p^2 - 1) / 12; likewise for y.
  const double sxx = l * p * (p * p - 1) / 12, syy = p * l * (l * l - 1) / 12;
  const double bx = points > 1 ? (static_cast<double>(sums.xz) / unit - xbar * z) / sxx : 0.0;
  const double by = (static_cast<double>(sums.yz) / unit - ybar * z) / syy;
  for (std::size_t y = 0; y < t.row.size(); ++y) t.row[y] += mean + by * (static_cast<double>(y) - ybar);
  for (std::size_t x = 0; x < t.column.size(); ++x) t.column[x] += bx * (static_cast<double>(x) - xbar);
}

// How many of n samples are at most t. A row has at most 32767, so the
// count fits the samples' own 16 bits, and the vector unit counts sixteen
// at a time.
STM2BMP_INLINE std::uint32_t count_at_most(const std::uint16_t* row, std::size_t n, std::uint16_t t) {
  std::uint16_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count = static_cast<std::uint16_t>(count + (row[i] <= t ? 1 : 0));
  return count;
}

// The least of n samples above t, where one is. Less t + 1 and modulo 65536,
// a sample above t lies below 65535 - t and one at or below it from there
// up: a plain minimum, which widens.
STM2BMP_INLINE std::uint16_t least_above(const std::uint16_t* row, std::size_t n, std::uint16_t t) {
  const auto base = static_cast<std::uint16_t>(t + 1);
  std::uint16_t least = 65535;
  for (std::size_t i = 0; i < n; ++i) least = std::min(least, static_cast<std::uint16_t>(row[i] - base));
  return static_cast<std::uint16_t>(least + base);  // wraps back
}

// The median of a row, doubled so that the mean of two middle values stays
// an integer: a search between the row's lowest and highest sample for the
// least height with more than `rank` samples at or below it, each step one
// count of the row (which the vector unit makes cheap, and a row's heights
// span a few thousand units: a dozen steps), then the next height above it
// where the row has two middle values.
// `guess` (the row before's lower middle value) brackets the search first:
// the median moves little from row to row, and a few counts at doubling
// distances from the guess close in on it sooner than halving the row's span.
std::int32_t doubled_median(const std::vector<std::uint16_t>& row, height_range span, kernels use,
                            std::uint16_t& guess) {
  const auto count = twice<count_at_most>::pick(use);
  const std::size_t n = row.size(), lower_rank = (n - 1) / 2, upper_rank = n / 2;
  // The lower middle value lies in [lo, hi] throughout.
  std::uint32_t lo = span.min, hi = span.max;
  if (guess >= lo && guess <= hi) {
    const bool at_or_above = count(row.data(), n, guess) > lower_rank;
    if (at_or_above) hi = guess; else lo = guess + 1u;
    for (std::uint32_t step = 16; lo < hi; step *= 2) {
      if (at_or_above) {
        if (guess < lo + step) break;
        const std::uint32_t t = guess - step;
        if (count(row.data(), n, static_cast<std::uint16_t>(t)) > lower_rank) { hi = t; } else { lo = t + 1; break; }
      } else {
        if (guess + step > hi) break;
        const std::uint32_t t = guess + step;
        if (count(row.data(), n, static_cast<std::uint16_t>(t)) > lower_rank) { hi = t; break; } else { lo = t + 1; }
      }
    }
  }
  while (lo < hi) {
    const std::uint32_t mid = (lo + hi) / 2;
    if (count(row.data(), n, static_cast<std::uint16_t>(mid)) > lower_rank) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  const auto lower = static_cast<std::uint16_t>(lo);
  guess = lower;
  std::uint16_t upper = lower;
  if (upper_rank != lower_rank && count(row.data(), n, lower) <= upper_rank)
    upper = twice<least_above>::pick(use)(row.data(), n, lower);
  return std::int32_t{lower} + upper;
}

// The row kept for its median, from column x0, with its lowest and highest.
STM2BMP_INLINE void keep_row(const std::uint8_t* in, std::size_t n, std::uint16_t* row, height_range* span) {
  std::uint16_t lo = span->min, hi = span->max;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t z = sample_at(in + 2 * i);
    row[i] = z;
    lo = std::min(lo, z);
    hi = std::max(hi, z);
  }
  *span = {lo, hi};
}

// The sums of z and x z over n samples from column x0 of a row (at most
// 32767 x 32767 x 65535 each: they fit in 64 bits).
STM2BMP_INLINE void sum_heights(const std::uint8_t* in, std::size_t n, std::size_t x0, std::int64_t* z,
                                std::int64_t* xz) {
  std::int64_t sz = 0, sxz = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t v = sample_at(in + 2 * i);
    sz += v;
    sxz += static_cast<std::int64_t>(static_cast<std::uint32_t>(i) * v);  // below 32767 x 65535: 32 bits
  }
  *z += sz;
  *xz += sxz + static_cast<std::int64_t>(x0) * sz;
}

// The lowest and highest of n samples.
STM2BMP_INLINE void sample_span(const std::uint8_t* in, std::size_t n, height_range* span) {
  std::uint16_t lo = span->min, hi = span->max;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t v = sample_at(in + 2 * i);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  *span = {lo, hi};
}

// The estimating pass's work on rows, a piece of a row at a time; one for
// each thread the pass runs on.
class estimator {
 public:
  estimator(level_method method, kernels use, std::int16_t points, terms& t)
      : method_(method),
        use_(use),
        t_(&t),
        row_(method_ == level_method::rows ? static_cast<std::size_t>(points) : 0),
        sum_(twice<sum_heights>::pick(use_)),
        span_(twice<sample_span>::pick(use_)),
        keep_(twice<keep_row>::pick(use_)) {}

  plane_sums sums;
  height_range samples{65535, 0};  // for none: the lowest and highest sample

  void piece(const std::uint8_t* in, std::size_t n) {
    if (method_ == level_method::none) {
      span_(in, n, &samples);
    } else {
      sum_(in, n, x_, &row_z_, &row_xz_);
    }
    if (method_ == level_method::rows) keep_(in, n, row_.data() + x_, &row_span_);
    x_ += n;
  }

  void end_row(std::int32_t y) {
    if (method_ != level_method::none) {
      if (method_ == level_method::rows) {
        // The aligned heights 2 z - median2 in place of z.
        const std::int32_t median2 = doubled_median(row_, row_span_, use_, guess_);
        t_->row[static_cast<std::size_t>(y)] = median2 / 2.0;
        const auto points = static_cast<std::int64_t>(x_);
        row_z_ = 2 * row_z_ - points * median2;
        row_xz_ = 2 * row_xz_ - points * (points - 1) / 2 * median2;
      }
      sums.z += row_z_;
      sums.xz += row_xz_;
      sums.yz += std::int64_t{y} * row_z_;
    }
    row_span_ = {65535, 0};
    row_z_ = row_xz_ = 0;
    x_ = 0;
  }

  // What another thread's estimator found, taken in.
  void add(const estimator& other) {
    sums.z += other.sums.z;
    sums.xz += other.sums.xz;
    sums.yz += other.sums.yz;
    samples = {std::min(samples.min, other.samples.min), std::max(samples.max, other.samples.max)};
  }

 private:
  level_method method_;
  kernels use_;
  terms* t_;                        // each row's median goes to t_->row
  std::vector<std::uint16_t> row_;  // rows: the row kept for its median
  decltype(twice<sum_heights>::pick(kernels::best)) sum_;
  decltype(twice<sample_span>::pick(kernels::best)) span_;
  decltype(twice<keep_row>::pick(kernels::best)) keep_;
  height_range row_span_{65535, 0};
  std::int64_t row_z_ = 0, row_xz_ = 0;  // the row's sums of z and x z
  std::size_t x_ = 0;                    // column of the next piece
  std::uint16_t guess_ = 0;  // the row before's median, where the next one's search begins
};

// The estimating pass of plane, rows and none: reads the image once, row by
// row, and finds the lowest and highest sample on the way.
terms estimate(const scan_pass& s, level_method method) {
  const std::int16_t points = s.g.points, lines = s.g.lines;
  terms t;
  t.row.assign(static_cast<std::size_t>(lines), 0.0);
  t.column.assign(static_cast<std::size_t>(points), 0.0);
  const estimator found = read_rows<estimator>(s, [&] { return estimator(method, s.request.use, points, t); });
  const double unit = method == level_method::rows ? 2 : 1;
  if (method == level_method::none) {
    t.samples = found.samples;
  } else {
    add_plane(found.sums, unit, points, lines, t);
  }
  return t;
}

}  // namespace

terms estimate_plane(const scan_pass& s) { return estimate(s, level_method::plane); }
terms estimate_rows(const scan_pass& s) { return estimate(s, level_method::rows); }
terms estimate_none(const scan_pass& s) { return estimate(s, level_method::none); }

}  // namespace stm2bmp
