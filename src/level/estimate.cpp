// The least-squares plane through exact sums of the heights, the row medians
// found by counting, and the samples' span: one pass over the image each.
#include "level/estimate.h"

#include <algorithm>
#include <climits>
#include <cmath>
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

// The median of `row` less `before`, sample by sample: each difference kept
// in 16 bits about 32768 (one past that is rare, and moves the median only
// where half the row lies that far), and its median found by counting.
double median_step(const std::vector<std::uint16_t>& before, const std::vector<std::uint16_t>& row,
                   std::vector<std::uint16_t>& step, kernels use, std::uint16_t& guess) {
  step.resize(row.size());
  height_range span{65535, 0};
  for (std::size_t i = 0; i < row.size(); ++i) {
    const std::int32_t d = std::clamp(std::int32_t{row[i]} - before[i] + 32768, 0, 65535);
    step[i] = static_cast<std::uint16_t>(d);
    span = {std::min(span.min, step[i]), std::max(span.max, step[i])};
  }
  return doubled_median(step, span, use, guess) / 2.0 - 32768;
}

// The row kept for its median, less each column's share of the plane's
// tilt (`detilt`, from the row's first column on) and clamped to 16 bits,
// with its lowest and highest.
STM2BMP_INLINE void keep_row(const std::uint8_t* __restrict in, std::size_t n, const std::int32_t* __restrict detilt,
                             std::uint16_t* __restrict row, height_range* span) {
  std::int32_t lo = span->min, hi = span->max;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t z = std::clamp(std::int32_t{sample_at(in + 2 * i)} - detilt[i], 0, 65535);
    row[i] = static_cast<std::uint16_t>(z);
    lo = std::min(lo, z);
    hi = std::max(hi, z);
  }
  *span = {static_cast<std::uint16_t>(lo), static_cast<std::uint16_t>(hi)};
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

// What one estimating pass finds.
enum class finding {
  plane,           // the sums of the least-squares plane
  plane_and_span,  // those and the samples' span
  span,            // the samples' span alone
  medians,  // each row's median, less the tilt along the rows
};

// The estimating pass's work on rows, a piece of a row at a time; one for
// each thread the pass runs on.
class estimator {
 public:
  estimator(finding f, kernels use, std::int16_t points, terms& t, const std::vector<std::int32_t>* detilt = nullptr,
            std::vector<double>* steps = nullptr)
      : finding_(f),
        use_(use),
        t_(&t),
        detilt_(detilt),
        steps_(steps),
        row_(f == finding::medians ? static_cast<std::size_t>(points) : 0),
        before_(steps != nullptr ? row_.size() : 0),
        sum_(twice<sum_heights>::pick(use_)),
        span_(twice<sample_span>::pick(use_)),
        keep_(twice<keep_row>::pick(use_)) {}

  plane_sums sums;
  height_range samples{65535, 0};  // the lowest and highest sample

  void piece(const std::uint8_t* in, std::size_t n) {
    if (finding_ == finding::medians) {
      keep_(in, n, detilt_->data() + x_, row_.data() + x_, &row_span_);
    } else {
      if (finding_ != finding::plane) span_(in, n, &samples);
      if (finding_ != finding::span) sum_(in, n, x_, &row_z_, &row_xz_);
    }
    x_ += n;
  }

  void end_row(std::int32_t y) {
    if (finding_ == finding::medians) {
      // Set, not added: a pass in bands that a short file cuts is made again.
      t_->row[static_cast<std::size_t>(y)] = doubled_median(row_, row_span_, use_, guess_) / 2.0;
      if (steps_ != nullptr) {
        if (before_y_ == y - 1) (*steps_)[static_cast<std::size_t>(y)] = median_step(before_, row_, step_, use_, step_guess_);
        std::swap(before_, row_);
        before_y_ = y;
      }
    } else {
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
  finding finding_;
  kernels use_;
  terms* t_;                                 // each row's median goes to t_->row
  const std::vector<std::int32_t>* detilt_;  // medians: what each column loses first
  std::vector<double>* steps_;               // medians: each row's median step from the row before
  std::vector<std::uint16_t> row_;           // medians: the row kept for its median
  std::vector<std::uint16_t> before_;        // steps: the row before, as kept
  std::vector<std::uint16_t> step_;          // steps: the differences of the two
  std::int32_t before_y_ = -2;               // which row that is
  std::uint16_t step_guess_ = 32768;
  decltype(twice<sum_heights>::pick(kernels::best)) sum_;
  decltype(twice<sample_span>::pick(kernels::best)) span_;
  decltype(twice<keep_row>::pick(kernels::best)) keep_;
  height_range row_span_{65535, 0};
  std::int64_t row_z_ = 0, row_xz_ = 0;  // the row's sums of z and x z
  std::size_t x_ = 0;                    // column of the next piece
  std::uint16_t guess_ = 0;  // the row before's median, where the next one's search begins
};

terms no_terms(const geometry& g) {
  terms t;
  t.row.assign(static_cast<std::size_t>(g.lines), 0.0);
  t.column.assign(static_cast<std::size_t>(g.points), 0.0);
  return t;
}

// One estimating pass over the image, reported after `done_before` rows.
estimator pass(const scan_pass& s, finding f, terms& t, std::int64_t done_before = 0,
               const std::vector<std::int32_t>* detilt = nullptr, std::vector<double>* steps = nullptr) {
  return read_rows<estimator>(s, [&] { return estimator(f, s.request.use, s.g.points, t, detilt, steps); },
                              done_before);
}

// The steps a pass in bands left out, where a band begins: its thread never
// saw the row before. Both rows are read again and kept as that pass keeps
// them, so the steps are the same on any number of threads.
void fill_steps(const scan_pass& s, const std::vector<std::int32_t>& detilt, std::vector<double>& steps) {
  const auto points = static_cast<std::size_t>(s.g.points);
  const auto keep = twice<keep_row>::pick(s.request.use);
  std::vector<std::uint8_t> bytes(4 * points);
  std::vector<std::uint16_t> before(points), row(points), step;
  for (std::size_t y = 1; y < steps.size(); ++y) {
    if (!std::isnan(steps[y])) continue;
    s.ipt.read_at(s.g.first + static_cast<std::int64_t>(2 * points * (y - 1)), bytes);
    height_range span{65535, 0};
    keep(bytes.data(), points, detilt.data(), before.data(), &span);
    keep(bytes.data() + 2 * points, points, detilt.data(), row.data(), &span);
    std::uint16_t guess = 32768;
    steps[y] = median_step(before, row, step, s.request.use, guess);
  }
}

// The plane first, then each row's median of what the plane's tilt along the
// rows leaves: the median of a row still tilted is the height of its middle
// few samples, which noise and lattice move from row to row, and so it
// would add the jitter it should take out. The row's median takes the place
// of the plane's mean and its tilt across the rows. The tilt is taken off in
// whole heights for the medians, shifted by a constant that brings the
// tilted-off heights into 16 bits (clamped only where tilt and heights
// together span more than 65535). With `steps`, each row's median step from
// the row before as well.
plane_and_rows find_rows(const scan_pass& s, bool with_steps) {
  plane_and_rows found{no_terms(s.g), no_terms(s.g), {}};
  const estimator first = pass(s, finding::plane_and_span, found.plane);
  add_plane(first.sums, 1, s.g.points, s.g.lines, found.plane);
  const terms& plane = found.plane;
  const double bx = s.g.points > 1 ? (plane.column.back() - plane.column.front()) / (s.g.points - 1) : 0.0;
  const double xbar = (s.g.points - 1) / 2.0;
  std::vector<std::int32_t> detilt(static_cast<std::size_t>(s.g.points));
  std::int32_t least = INT32_MAX, most = INT32_MIN;
  for (std::size_t x = 0; x < detilt.size(); ++x) {
    detilt[x] = static_cast<std::int32_t>(std::lround(bx * (static_cast<double>(x) - xbar)));
    least = std::min(least, detilt[x]);
    most = std::max(most, detilt[x]);
  }
  // z - detilt lies in [min - most, max - least]: moved into [0, 65535]
  // with the room to spare (or the overflow) shared out at both ends.
  const std::int32_t lowest = std::int32_t{first.samples.min} - most, highest = std::int32_t{first.samples.max} - least;
  const std::int32_t centre = -lowest + (65535 - (highest - lowest)) / 2;
  for (std::int32_t& d : detilt) d -= centre;

  terms& t = found.rows;
  for (std::size_t x = 0; x < t.column.size(); ++x) t.column[x] = bx * (static_cast<double>(x) - xbar);
  if (with_steps) found.steps.assign(t.row.size(), std::nan(""));
  pass(s, finding::medians, t, s.g.lines, &detilt, with_steps ? &found.steps : nullptr);
  if (with_steps) {
    fill_steps(s, detilt, found.steps);
    found.steps[0] = 0;
  }
  for (double& r : t.row) r -= centre;
  return found;
}

}  // namespace

terms estimate_plane(const scan_pass& s) {
  terms t = no_terms(s.g);
  add_plane(pass(s, finding::plane, t).sums, 1, s.g.points, s.g.lines, t);
  return t;
}

terms estimate_rows(const scan_pass& s) { return find_rows(s, false).rows; }

plane_and_rows estimate_plane_and_rows(const scan_pass& s) { return find_rows(s, true); }

terms estimate_none(const scan_pass& s) {
  terms t = no_terms(s.g);
  t.samples = pass(s, finding::span, t).samples;
  return t;
}

}  // namespace stm2bmp
