// Heights onto 16 bits, by the command line's mapping for a scan's stored
// floats, or in double precision.
#include "memory/heights.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "formats/scan_format.h"
#include "io/errors.h"
#include "scan_files.h"
#include "workers.h"

namespace stm2bmp {

void check_array_size(std::int64_t points, std::int64_t lines, const std::string& what) {
  if (!sizes_taken(points, lines))
    throw run_error(what + " of " + std::to_string(points) + " x " + std::to_string(lines) + " heights: 1 to " +
                    std::to_string(most_samples) + " samples a row by " + std::to_string(fewest_lines) + " to " +
                    std::to_string(most_samples) + " rows are taken");
}

namespace {

// The stored value that height h was made from: h x (1 / scale) lies within
// a few units of the last place of the double nearest it, which rounds back
// to it as surely, as a float or as a whole count (below 2^31).
double stored_value(double h, double unscale, bool whole) {
  const double z = h * unscale;
  return whole ? std::nearbyint(z) : static_cast<double>(static_cast<float>(z));
}

}  // namespace

// Beyond four threads the passes over memory gain little.
constexpr unsigned most_threads = 4;

void in_bands(std::int64_t points, std::int64_t lines, const std::function<void(std::int64_t, std::int64_t)>& band,
              std::int64_t threads_from) {
  const bool large = 8 * points * lines >= threads_from;
  const auto n = static_cast<unsigned>(std::min<std::int64_t>(large ? threads_for(most_threads) : 1, lines));
  run_together(n, [&](unsigned t) { band(lines * t / n, lines * (t + 1) / n); });
}

height_mapping survey_heights(const double* h, std::size_t n, stored_values stored) {
  height_mapping m;
  m.stored = stored;
  struct range {
    double lo = INFINITY, hi = -INFINITY;
    std::int64_t finite = 0;
  };
  // A band of "rows" of 4096 heights each, and the rest after them.
  constexpr std::size_t row = 4096;
  const std::size_t rows = n / row;
  std::vector<range> bands(most_threads + 1);
  std::mutex taken;
  const auto survey = [](const double* from, std::size_t count, range& r) {
    for (std::size_t i = 0; i < count; ++i) {
      const double v = from[i];
      if (!std::isfinite(v)) continue;
      ++r.finite;
      r.lo = std::min(r.lo, v);
      r.hi = std::max(r.hi, v);
    }
  };
  std::size_t next = 0;
  in_bands(row, static_cast<std::int64_t>(rows), [&](std::int64_t from, std::int64_t to) {
    range r;
    survey(h + static_cast<std::size_t>(from) * row, static_cast<std::size_t>(to - from) * row, r);
    const std::lock_guard lock(taken);
    bands[next++] = r;
  });
  survey(h + rows * row, n - rows * row, bands[most_threads]);
  range all;
  for (const range& r : bands) {
    all.finite += r.finite;
    all.lo = std::min(all.lo, r.lo);
    all.hi = std::max(all.hi, r.hi);
  }
  m.finite = all.finite;
  if (all.finite == 0) return m;
  m.lo = all.lo;
  m.hi = all.hi;
  if (stored.scale != 0) {
    // The stored values keep the order of the heights, or turn it round.
    const double a = stored_value(all.lo, 1 / stored.scale, stored.whole);
    const double b = stored_value(all.hi, 1 / stored.scale, stored.whole);
    m.zmin = std::min(a, b);
    m.zmax = std::max(a, b);
  }
  return m;
}

namespace {

// The rule of pass 2, in double precision: q = round((v - from) x 65535 /
// range), half away from zero, at most 65535; a non-finite value is taken
// as `from`.
void map_values(const double* h, std::size_t n, double from, double range, std::uint8_t* out) {
  for (std::size_t j = 0; j < n; ++j) {
    const double v = std::isfinite(h[j]) ? h[j] : from;
    const double x = (v - from) * 65535 / range;
    auto q = static_cast<std::int32_t>(x);
    q += x - static_cast<double>(q) >= 0.5 ? 1 : 0;
    store_sample(out + 2 * j, static_cast<std::uint16_t>(std::min(q, 65535)));
  }
}

}  // namespace

void map_heights_to_image(const double* h, std::int64_t points, std::int64_t lines, const height_mapping& m,
                          std::uint8_t* image) {
  const auto width = static_cast<std::size_t>(points);
  const std::size_t row_bytes = 2 * width;
  // A scan's as pass 2 maps its plane: from the lowest stored value, or for
  // stored values that fall as the heights rise from the highest, over
  // minus the span.
  const bool stored = m.stored.scale != 0, turned = m.stored.scale < 0;
  const double from = stored ? (turned ? m.zmax : m.zmin) : m.lo;
  const double range = stored ? (turned ? m.zmin - m.zmax : m.zmax - m.zmin) : m.hi - m.lo;
  const double unscale = stored ? 1 / m.stored.scale : 0;
  in_bands(points, lines, [&](std::int64_t first, std::int64_t last) {
    std::vector<double> z(stored ? width : 0);
    for (std::int64_t r = first; r < last; ++r) {
      const double* row = h + static_cast<std::size_t>(r) * width;
      std::uint8_t* out = image + static_cast<std::size_t>(lines - 1 - r) * row_bytes;
      if (range == 0) {
        std::memset(out, 0, row_bytes);  // heights of one value
      } else if (stored) {
        for (std::size_t j = 0; j < width; ++j)
          z[j] = std::isfinite(row[j]) ? stored_value(row[j], unscale, m.stored.whole) : row[j];
        map_values(z.data(), width, from, range, out);
      } else {
        map_values(row, width, from, range, out);
      }
    }
  });
}

}  // namespace stm2bmp
