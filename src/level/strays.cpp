// Strays from a terrace's predicted level: the per-sample work in kernels
// over whole rows, so that a row of hundreds of short runs (bunched steps)
// costs a call or two a run, not one a step.
#include "level/strays.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "level/median.h"

namespace stm2bmp {
namespace {

// Strays are in sixteenths of a unit; a prediction is bounded so that the
// sum of a window of strays, less another and plus a limit, stays within 32
// bits: |16 z - at - slope x| < 2^20 + 2^23 + 2^25, times 13, below 2^29.2;
// a limit is at most 2^29.
constexpr std::int32_t most_at = 1 << 23, most_slope = 1 << 10;
constexpr std::int64_t most_limit = std::int64_t{1} << 29;

std::int32_t sixteenths(double v, std::int32_t most) {
  return static_cast<std::int32_t>(std::lround(std::clamp(16 * v, -static_cast<double>(most), static_cast<double>(most))));
}

// d lies beyond `limit` of 0: one unsigned compare, which widens.
STM2BMP_INLINE std::uint8_t beyond(std::int32_t d, std::int32_t limit) {
  return static_cast<std::uint32_t>(d + limit) > static_cast<std::uint32_t>(2 * limit) ? 1 : 0;
}

// How far samples a to b - 1 stray from a level `at_a` at a, climbing
// `slope` a sample (both in sixteenths).
STM2BMP_INLINE void run_strays(const std::uint16_t* __restrict row, std::size_t a, std::size_t b, std::int32_t at_a,
                               std::int32_t slope, std::int32_t* __restrict off) {
  for (std::size_t x = a; x < b; ++x)
    off[x] = 16 * std::int32_t{row[x]} - at_a - slope * static_cast<std::int32_t>(x - a);
}

// sums[x] for x from `from` to `to`: the sum of the 13 strays about x.
STM2BMP_INLINE void window_sums(const std::int32_t* __restrict off, std::size_t from, std::size_t to,
                                std::int32_t* __restrict sums) {
  constexpr std::size_t half = 6;
  for (std::size_t x = from; x < to; ++x) {
    std::int32_t sum = 0;
    for (std::size_t k = 0; k <= 2 * half; ++k) sum += off[x - half + k];
    sums[x] = sum;
  }
}

// far[x]: a predicted sample whose window strays beyond `limit` from
// `centre`.
STM2BMP_INLINE void far_marks(const std::int32_t* __restrict off, const std::uint8_t* __restrict in, std::size_t n,
                              std::int32_t centre, std::int32_t limit, std::uint8_t* __restrict far) {
  for (std::size_t x = 0; x < n; ++x) far[x] = static_cast<std::uint8_t>(in[x] & beyond(off[x] - centre, limit));
}

// keep[x]: neither sample x nor one beside it strays far.
STM2BMP_INLINE void keep_marks(const std::uint8_t* __restrict far, std::size_t n, std::uint8_t* __restrict keep) {
  if (n < 2) {
    if (n == 1) keep[0] = static_cast<std::uint8_t>(far[0] ^ 1);
    return;
  }
  keep[0] = static_cast<std::uint8_t>((far[0] | far[1]) ^ 1);
  for (std::size_t x = 1; x + 1 < n; ++x) keep[x] = static_cast<std::uint8_t>((far[x - 1] | far[x] | far[x + 1]) ^ 1);
  keep[n - 1] = static_cast<std::uint8_t>((far[n - 2] | far[n - 1]) ^ 1);
}

// The sum of a window cut short to `width` samples, scaled to a whole
// window of 13: a multiplication by a table, since a division at both ends
// of hundreds of short runs a row cost more than all the rest.
constexpr std::size_t window_width = 13;
constexpr auto widen = [] {
  std::array<double, window_width + 1> w{};
  for (std::size_t k = 1; k <= window_width; ++k) w[k] = static_cast<double>(window_width) / static_cast<double>(k);
  return w;
}();

std::int32_t scaled(std::int64_t sum, std::size_t width) {
  return static_cast<std::int32_t>(static_cast<double>(sum) * widen[width]);
}

}  // namespace

stray_filter::stray_filter(std::size_t points, kernels use)
    : points_(points),
      off_(points),
      in_(points),
      far_(points),
      keep_(points, 1),
      use_(use) {}

bool stray_filter::mark(const std::uint16_t* row, const std::vector<run_prediction>& runs) {
  const auto strays_of = twice<run_strays>::pick(use_);
  std::fill(keep_.begin(), keep_.end(), std::uint8_t{1});
  std::fill(in_.begin(), in_.end(), std::uint8_t{0});
  // About a hundred strays a row measure its scale well enough.
  const std::size_t every = std::max<std::size_t>(4, points_ / 96);
  seen_.clear();
  for (const run_prediction& r : runs) {
    if (!r.predicted) continue;
    const auto a = static_cast<std::size_t>(r.a), b = static_cast<std::size_t>(r.b);
    const std::int32_t at = sixteenths(r.at_a, most_at), slope = sixteenths(r.slope, most_slope);
    if (b - a < window) {
      // Shorter than a window: every sample takes the run's mean stray, as
      // much of the run as any window of it holds, from the run's sum.
      const auto n = static_cast<std::int64_t>(b - a);
      const std::int64_t all = 16 * r.sum - n * at - std::int64_t{slope} * (n * (n - 1) / 2);
      std::fill(off_.begin() + static_cast<std::ptrdiff_t>(a), off_.begin() + static_cast<std::ptrdiff_t>(b),
                scaled(all, b - a));
    } else if (b - a < long_run) {
      short_run(row, a, b, at, slope);
    } else {
      strays_of(row, a, b, at, slope, off_.data());
      smooth(a, b);
    }
    std::memset(in_.data() + a, 1, b - a);
    for (std::size_t x = (a + every - 1) / every * every; x < b; x += every) seen_.push_back(off_[x]);
  }
  if (seen_.size() < 32) return false;
  // The row's shift as a whole is common to every run: strays count from
  // their median.
  const std::int32_t centre = median_of(seen_);
  for (std::int32_t& v : seen_) v = std::abs(v - centre);
  const auto limit = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(4 * std::int64_t{median_of(seen_)}, 16 * 4 * std::int64_t{window}, most_limit));
  twice<far_marks>::pick(use_)(off_.data(), in_.data(), points_, centre, limit, far_.data());
  if (std::memchr(far_.data(), 1, points_) == nullptr) return false;
  twice<keep_marks>::pick(use_)(far_.data(), points_, keep_.data());
  return true;
}

// off_ from a to b becomes the sum of the window about each sample (near
// the run's ends, the mean of what of the window lies in the run, times its
// width).
void stray_filter::smooth(std::size_t a, std::size_t b) {
  static_assert(window == window_width, "window_sums sums six either side");
  constexpr std::size_t half = window / 2;
  copy_.assign(off_.begin() + static_cast<std::ptrdiff_t>(a), off_.begin() + static_cast<std::ptrdiff_t>(b));
  const std::size_t n = b - a;
  if (n > 2 * half) twice<window_sums>::pick(use_)(copy_.data(), half, n - half, off_.data() + a);
  const std::size_t head = std::min(half, n);
  std::int64_t sum = 0;
  for (std::size_t k = 0; k < head; ++k) sum += copy_[k];
  for (std::size_t x = 0; x < head; ++x) {
    if (x + half < n) sum += copy_[x + half];
    off_[a + x] = scaled(sum, std::min(n, x + half + 1));
  }
  const std::size_t tail = std::max(head, n > half ? n - half : 0);
  sum = 0;
  for (std::size_t k = tail > half ? tail - half : 0; k < n; ++k) sum += copy_[k];
  for (std::size_t x = tail; x < n; ++x) {
    off_[a + x] = scaled(sum, n - (x >= half ? x - half : 0));
    if (x >= half) sum -= copy_[x - half];
  }
}

// A short run (between bunched steps, hundreds a row) in plain loops over
// the run's prefix sums, each window their difference: the wide kernels'
// set-up would cost more than their work, and a sliding sum a sample costs a
// branch at each end.
void stray_filter::short_run(const std::uint16_t* row, std::size_t a, std::size_t b, std::int32_t at,
                             std::int32_t slope) {
  constexpr std::size_t half = window / 2;
  const std::size_t n = b - a;
  std::int64_t sums[long_run + 1];  // of the strays before each sample
  sums[0] = 0;
  for (std::size_t i = 0; i < n; ++i)
    sums[i + 1] = sums[i] + (16 * std::int32_t{row[a + i]} - at - slope * static_cast<std::int32_t>(i));
  std::int32_t* off = off_.data() + a;
  for (std::size_t x = half; x + half < n; ++x) off[x] = static_cast<std::int32_t>(sums[x + half + 1] - sums[x - half]);
  // Near the ends, what of the window lies in the run, scaled.
  const auto cut = [&](std::size_t x) {
    const std::size_t lo = x >= half ? x - half : 0, hi = std::min(n, x + half + 1);
    off[x] = scaled(sums[hi] - sums[lo], hi - lo);
  };
  for (std::size_t x = 0; x < std::min(half, n); ++x) cut(x);
  for (std::size_t x = std::max(half, n > half ? n - half : 0); x < n; ++x) cut(x);
}

}  // namespace stm2bmp
