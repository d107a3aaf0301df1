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

// sums[x] for x from 6 to n - 7: the sum of the 13 samples of the row about
// x, in 32 bits (below 13 x 65535).
STM2BMP_INLINE void box_sums(const std::uint16_t* __restrict row, std::size_t n, std::int32_t* __restrict sums) {
  constexpr std::size_t half = 6;
  for (std::size_t x = half; x + half < n; ++x) {
    std::int32_t sum = 0;
    for (std::size_t k = 0; k <= 2 * half; ++k) sum += row[x - half + k];
    sums[x] = sum;
  }
}

// off[x] for the samples of a run from a whose window of 13 lies in the run,
// x from `from` to `to`: the strays of the window from a level `at` at a,
// climbing `slope` a sample (both in sixteenths), from the row's sums:
// 16 sum z - 13 at - slope (13 (x - a)), which stays within 32 bits.
STM2BMP_INLINE void inner_strays(const std::int32_t* __restrict box, std::size_t a, std::size_t from, std::size_t to,
                                 std::int32_t at, std::int32_t slope, std::int32_t* __restrict off) {
  const std::int32_t base = 13 * at, step = 13 * slope;
  for (std::size_t x = from; x < to; ++x) off[x] = 16 * box[x] - base - step * static_cast<std::int32_t>(x - a);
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

void stray_filter::window_sums(const std::uint16_t* row, std::size_t n, std::int32_t* sums, kernels use) {
  twice<box_sums>::pick(use)(row, n, sums);
}

bool stray_filter::mark(const std::uint16_t* row, const std::int32_t* sums, const std::vector<run_prediction>& runs) {
  const auto inner = twice<inner_strays>::pick(use_);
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
    } else {
      inner(sums, a, a + window / 2, b - window / 2, at, slope, off_.data());
      ends(row, a, b, at, slope);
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

// off_ at the six samples at either end of a run from a to b (13 samples or
// more), whose windows the run cuts: the strays of what of the window lies
// in the run, scaled to a whole window, each sum one sample on from the
// last.
void stray_filter::ends(const std::uint16_t* row, std::size_t a, std::size_t b, std::int32_t at, std::int32_t slope) {
  constexpr std::size_t half = window / 2;
  const std::size_t n = b - a;
  // The strays of samples lo to hi - 1 of the run, from their sum of z.
  const auto strays = [&](std::int64_t z, std::size_t lo, std::size_t hi) {
    const auto width = static_cast<std::int64_t>(hi - lo), first = static_cast<std::int64_t>(lo);
    return 16 * z - width * at - std::int64_t{slope} * ((2 * first + width - 1) * width / 2);
  };
  std::int64_t z = 0;
  for (std::size_t k = 0; k < half; ++k) z += row[a + k];
  for (std::size_t x = 0; x < half; ++x) {
    z += row[a + x + half];
    off_[a + x] = scaled(strays(z, 0, x + half + 1), x + half + 1);
  }
  z = 0;
  for (std::size_t k = n - 2 * half - 1; k < n; ++k) z += row[a + k];
  for (std::size_t x = n - half; x < n; ++x) {
    z -= row[a + x - half - 1];
    off_[a + x] = scaled(strays(z, x - half, n), n - (x - half));
  }
}

}  // namespace stm2bmp
