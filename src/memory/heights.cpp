// Heights onto 16 bits, by the command line's mapping for a scan's stored
// floats, or in double precision.
#include "memory/heights.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "formats/scan_format.h"
#include "io/errors.h"
#include "scan_files.h"
#include "simd.h"
#include "workers.h"

namespace stm2bmp {

void check_array_size(std::int64_t points, std::int64_t lines, const std::string& what) {
  if (!sizes_taken(points, lines))
    throw run_error(what + " of " + std::to_string(points) + " x " + std::to_string(lines) + " heights: 1 to " +
                    std::to_string(most_samples) + " samples a row by " + std::to_string(fewest_lines) + " to " +
                    std::to_string(most_samples) + " rows are taken");
}

namespace {

// Finite: h - h is 0 only for a finite h, which the loops below take
// without a branch.
STM2BMP_INLINE bool finite(double h) { return h - h == 0.0; }

// The passes' value that height h was made from: h x (1 / scale) less the
// origin lies within a few units of the last place of the double nearest
// it, which rounds back to it as surely, as a whole count (below 2^31) or as
// a float (held within a float's range, as a stored float's height is). The
// hold is a select on |z|, which the compiler widens where a pair of
// comparisons would keep a branch.
template <bool whole>
STM2BMP_INLINE double stored_value(double h, double unscale, double origin) {
  const double z = h * unscale - origin;
  if constexpr (whole) {
    return std::nearbyint(z);
  } else {
    const double held = std::abs(z) <= double{FLT_MAX} ? z : std::copysign(double{FLT_MAX}, z);
    return static_cast<double>(static_cast<float>(held));
  }
}

// The lowest and highest finite of n heights and how many are finite, added
// into `r` (lo, hi, count).
struct finite_range {
  double lo = INFINITY, hi = -INFINITY;
  std::int64_t count = 0;
};

STM2BMP_INLINE void survey_row(const double* h, std::size_t n, finite_range* r) {
  double lo = r->lo, hi = r->hi;
  std::int64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = h[i];
    const bool ok = finite(v);
    lo = ok && v < lo ? v : lo;
    hi = ok && v > hi ? v : hi;
    count += ok ? 1 : 0;
  }
  r->lo = lo;
  r->hi = hi;
  r->count += count;
}

// The rule of pass 2, in double precision: q = round((v - from) x 65535 /
// range), half away from zero, at most 65535. For a scan's heights (`mode`
// 1: floats, 2: whole counts) v is the stored value the height was made
// from. A non-finite height is taken as `lowest`, the lowest finite one,
// whose v is `from`: chosen before the arithmetic, so that nothing but a
// select depends on it and the loop widens. The lowest and highest q go
// into `lo` and `hi`.
template <int mode>
STM2BMP_INLINE void map_row(const double* h, std::size_t n, double unscale, double origin, double lowest, double from,
                            double range, std::uint8_t* out, std::int32_t* lo, std::int32_t* hi) {
  std::int32_t l = *lo, u_most = *hi;
  for (std::size_t j = 0; j < n; ++j) {
    const double height = finite(h[j]) ? h[j] : lowest;
    double v = height;
    if constexpr (mode == 1) v = stored_value<false>(height, unscale, origin);
    if constexpr (mode == 2) v = stored_value<true>(height, unscale, origin);
    const double x = (v - from) * 65535 / range;
    auto q = static_cast<std::int32_t>(x);
    q += x - static_cast<double>(q) >= 0.5 ? 1 : 0;
    q = q < 65535 ? q : 65535;
    l = std::min(l, q);
    u_most = std::max(u_most, q);
    const auto u = static_cast<std::uint16_t>(q);
    const auto high_first = static_cast<std::uint16_t>(u << 8 | u >> 8);
    std::memcpy(out + 2 * j, &high_first, 2);
  }
  *lo = l;
  *hi = u_most;
}

}  // namespace

// The passes over arrays of doubles are bound by memory: four threads leave
// half of it unused where the memory is shared with other work (4096 x 4096:
// a survey of some 8 ms on four threads, 4 on eight).
constexpr unsigned most_threads = 8;

void in_bands(std::int64_t points, std::int64_t lines, const std::function<void(std::int64_t, std::int64_t)>& band,
              std::int64_t threads_from) {
  const bool large = 8 * points * lines >= threads_from;
  const auto n = static_cast<unsigned>(std::min<std::int64_t>(large ? threads_for(most_threads) : 1, lines));
  run_together(n, [&](unsigned t) { band(lines * t / n, lines * (t + 1) / n); });
}

height_mapping survey_heights(const double* h, std::size_t n, stored_values stored) {
  height_mapping m;
  m.stored = stored;
  // A band of "rows" of 4096 heights each, and the rest after them.
  constexpr std::size_t row = 4096;
  const std::size_t rows = n / row;
  std::vector<finite_range> bands;
  std::mutex taken;
  static const auto survey = twice<survey_row>::pick(kernels::best);
  in_bands(row, static_cast<std::int64_t>(rows), [&](std::int64_t from, std::int64_t to) {
    finite_range r;
    survey(h + static_cast<std::size_t>(from) * row, static_cast<std::size_t>(to - from) * row, &r);
    const std::lock_guard lock(taken);
    bands.push_back(r);
  });
  finite_range all;
  survey(h + rows * row, n - rows * row, &all);
  for (const finite_range& r : bands) {
    all.count += r.count;
    all.lo = std::min(all.lo, r.lo);
    all.hi = std::max(all.hi, r.hi);
  }
  m.finite = all.count;
  if (all.count == 0) return m;
  m.lo = all.lo;
  m.hi = all.hi;
  if (stored.scale != 0) {
    // The stored values keep the order of the heights, or turn it round.
    const double unscale = 1 / stored.scale;
    const double o = stored.origin;
    const double a = stored.whole ? stored_value<true>(all.lo, unscale, o) : stored_value<false>(all.lo, unscale, o);
    const double b = stored.whole ? stored_value<true>(all.hi, unscale, o) : stored_value<false>(all.hi, unscale, o);
    m.zmin = std::min(a, b);
    m.zmax = std::max(a, b);
  }
  return m;
}


height_rows::height_rows(const height_mapping& m) {
  // A scan's as pass 2 maps its plane: from the lowest stored value, or for
  // stored values that fall as the heights rise from the highest, over
  // minus the span. Either is the stored value of the lowest height.
  const bool stored = m.stored.scale != 0, turned = m.stored.scale < 0;
  from_ = stored ? (turned ? m.zmax : m.zmin) : m.lo;
  range_ = stored ? (turned ? m.zmin - m.zmax : m.zmax - m.zmin) : m.hi - m.lo;
  unscale_ = stored ? 1 / m.stored.scale : 0;
  origin_ = m.stored.origin;
  lowest_ = m.lo;
  map_ = !stored            ? twice<map_row<0>>::pick(kernels::best)
         : m.stored.whole ? twice<map_row<2>>::pick(kernels::best)
                          : twice<map_row<1>>::pick(kernels::best);
}

void height_rows::map(const double* h, std::size_t n, std::uint8_t* out, std::int32_t* lo, std::int32_t* hi) const {
  if (range_ == 0) {
    std::memset(out, 0, 2 * n);  // heights of one value
    if (n > 0) {
      *lo = std::min(*lo, 0);
      *hi = std::max(*hi, 0);
    }
    return;
  }
  map_(h, n, unscale_, origin_, lowest_, from_, range_, out, lo, hi);
}

// The lowest finite height maps to 0, as every height that is not finite
// does, and no height lower. The highest maps to 65535: its v less `from`
// is the range itself, to the bit (the same operands), so x = (range x
// 65535) / range, two roundings off 65535, less than 1e-11 from it, which
// rounds to 65535; none maps higher.
std::optional<height_range> height_rows::steps() const {
  if (range_ == 0) return height_range{0, 0};
  if (!std::isfinite(range_ * 65535)) return std::nullopt;
  return height_range{0, 65535};
}

void map_heights_to_image(const double* h, std::int64_t points, std::int64_t lines, const height_mapping& m,
                          std::uint8_t* image) {
  const auto width = static_cast<std::size_t>(points);
  const height_rows rows(m);
  in_bands(points, lines, [&](std::int64_t first, std::int64_t last) {
    std::int32_t lo = 65535, hi = 0;
    for (std::int64_t r = first; r < last; ++r)
      rows.map(h + static_cast<std::size_t>(r) * width, width, image + static_cast<std::size_t>(lines - 1 - r) * 2 * width,
               &lo, &hi);
  });
}

}  // namespace stm2bmp
