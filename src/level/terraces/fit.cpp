// The normal equations of the terraces' heights with each row's level
// solved out, their elimination, and the offsets of the rows.
#include "level/terraces/fit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <utility>

namespace stm2bmp::terraces {
namespace {

// The levels of the rows moved a little, e(y), so that from row to row they
// follow the median differences of the rows (`steps`), as the row medians
// align lines, where those agree with the levels' own differences, and
// otherwise keep to the levels: the least squares of
//
//   sum over y of lambda e(y)^2 + m(y) (c(y) + e(y) - c(y - 1) - e(y - 1) - steps(y))^2,
//
// m(y) 1 where the difference left, r(y), lies within four robust spreads
// of its median, else 0 (a step along the rows moves the median difference,
// not the terraces' levels); 1 `everywhere` where one terrace was found, and
// no step is known to move it. Its normal equations are tridiagonal. The
// levels' means come from the terraces' samples of each row, which noise
// and a line's own bends move from row to row more than its median
// difference from its neighbour.
void align_with_steps(std::vector<double>& c, const std::vector<double>& weight, const std::vector<double>& steps,
                      bool everywhere) {
  const std::size_t lines = c.size();
  if (lines < 3) return;
  std::vector<double> r(lines, 0.0), m(lines + 1, 0.0), spread;
  for (std::size_t y = 1; y < lines; ++y) {
    if (weight[y] == 0 || weight[y - 1] == 0) continue;
    r[y] = steps[y] - (c[y] - c[y - 1]);
    m[y] = 1;
    spread.push_back(r[y]);
  }
  if (spread.size() < 2) return;
  std::vector<double> sorted = spread;
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  std::nth_element(sorted.begin(), middle, sorted.end());
  const double centre = *middle;
  for (double& v : spread) v = std::abs(v - centre);
  const auto half = spread.begin() + static_cast<std::ptrdiff_t>(spread.size() / 2);
  std::nth_element(spread.begin(), half, spread.end());
  const double limit = 4 * 1.4826 * std::max(*half, 0.5);
  for (std::size_t y = 1; y < lines; ++y)
    if (!everywhere && m[y] > 0 && std::abs(r[y] - centre) > limit) m[y] = 0;
  // lambda: the levels weigh four times the differences. Less, and the
  // differences' own noise drifts the lines off the surface (half a unit
  // more on scans of pure jitter at 1); more, and a line's bends move it
  // with its mean again (createc_11nm.dat: 24 units of line jitter at 4, 32
  // at 16, where the row medians leave 27).
  constexpr double lambda = 4.0;
  std::vector<double> diagonal(lines), upper(lines), rhs(lines), e(lines);
  for (std::size_t y = 0; y < lines; ++y) {
    diagonal[y] = lambda + m[y] + m[y + 1];
    upper[y] = y + 1 < lines ? -m[y + 1] : 0.0;
    rhs[y] = m[y] * r[y] - (y + 1 < lines ? m[y + 1] * r[y + 1] : 0.0);
  }
  // Forward elimination and back substitution (the matrix is symmetric and
  // its diagonal dominates).
  for (std::size_t y = 1; y < lines; ++y) {
    const double f = upper[y - 1] / diagonal[y - 1];
    diagonal[y] -= f * upper[y - 1];
    rhs[y] -= f * rhs[y - 1];
  }
  e[lines - 1] = rhs[lines - 1] / diagonal[lines - 1];
  for (std::size_t y = lines - 1; y-- > 0;) e[y] = (rhs[y] - upper[y] * e[y + 1]) / diagonal[y];
  for (std::size_t y = 0; y < lines; ++y)
    if (weight[y] > 0) c[y] += e[y];
}

}  // namespace

terms fit(std::vector<region>& terraces, const geometry& g, double across, const std::vector<double>& spread,
          const std::vector<double>& freedom, const std::vector<double>& steps) {
  const auto points = static_cast<std::size_t>(g.points), lines = static_cast<std::size_t>(g.lines);
  double xz = 0, xx = 0;
  for (const region& t : terraces) {
    xz += t.run_xz;
    xx += t.run_xx;
  }
  // Least squares with a height of its own for every run: lines and steps
  // leave bx alone.
  const double bx = xx > 0 ? 2 * xz / xx : 0.0;
  // Heights of the terraces and the level of each row, fitted together on
  // the terraces' row sums: with each row's level c(y) = (sum over t of
  // R(t, y) - n(t, y) h(t)) / n(y) put in, the heights solve a system of one
  // equation a terrace,
  //
  //   n(t) h(t) - sum over s of (sum over y of n(t, y) n(s, y) / n(y)) h(s)
  //     = sum over y of R(t, y) - sum over y of n(t, y) R(y) / n(y),
  //
  // with R = z - bx x summed. Terraces that never share a row leave its
  // matrix singular; a touch on the diagonal picks one solution, and the
  // groups are tied below.
  const std::size_t count = terraces.size();
  std::vector<double> weight(lines, 0.0), sum_r(lines, 0.0);
  const auto residual = [&](const row_part& p) { return static_cast<double>(p.z) - bx * p.x; };
  for (const region& t : terraces)
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
      const auto y = static_cast<std::size_t>(t.first) + i;
      weight[y] += t.rows[i].n;
      sum_r[y] += residual(t.rows[i]);
    }
  std::vector<double> m(count * count, 0.0), b(count, 0.0), h(count, 0.0);
  for (std::size_t k = 0; k < count; ++k) {
    const region& t = terraces[k];
    m[k * count + k] += static_cast<double>(t.n) * (1 + 1e-12);
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
      const auto y = static_cast<std::size_t>(t.first) + i;
      const double n = t.rows[i].n;
      b[k] += residual(t.rows[i]) - n * sum_r[y] / weight[y];
    }
  }
  // Each pair of terraces over the rows both span, row by row: the matrix is
  // symmetric (n(t, y) n(s, y) is exact), so each pair is summed once.
  for (std::size_t k = 0; k < count; ++k) {
    const region& t = terraces[k];
    const std::int64_t t_end = t.first + static_cast<std::int64_t>(t.rows.size());
    for (std::size_t s = k; s < count; ++s) {
      const region& u = terraces[s];
      const std::int64_t from = std::max(t.first, u.first);
      const std::int64_t to = std::min(t_end, u.first + static_cast<std::int64_t>(u.rows.size()));
      double sum = m[k * count + s];
      for (std::int64_t y = from; y < to; ++y) {
        const double n = t.rows[static_cast<std::size_t>(y - t.first)].n;
        sum -= n * u.rows[static_cast<std::size_t>(y - u.first)].n / weight[static_cast<std::size_t>(y)];
      }
      m[k * count + s] = sum;
      m[s * count + k] = sum;
    }
  }
  // Gaussian elimination with partial pivoting: a few dozen unknowns.
  for (std::size_t col = 0; col < count; ++col) {
    std::size_t pivot = col;
    for (std::size_t r = col + 1; r < count; ++r)
      if (std::abs(m[r * count + col]) > std::abs(m[pivot * count + col])) pivot = r;
    for (std::size_t k = 0; k < count; ++k) std::swap(m[col * count + k], m[pivot * count + k]);
    std::swap(b[col], b[pivot]);
    const double d = m[col * count + col];
    if (d == 0) continue;
    for (std::size_t r = col + 1; r < count; ++r) {
      const double f = m[r * count + col] / d;
      if (f == 0) continue;
      for (std::size_t k = col; k < count; ++k) m[r * count + k] -= f * m[col * count + k];
      b[r] -= f * b[col];
    }
  }
  for (std::size_t col = count; col-- > 0;) {
    double v = b[col];
    for (std::size_t k = col + 1; k < count; ++k) v -= m[col * count + k] * h[k];
    h[col] = m[col * count + col] != 0 ? v / m[col * count + col] : 0.0;
  }
  std::vector<double> c(lines, 0.0);
  for (std::size_t y = 0; y < lines; ++y) c[y] = sum_r[y];
  for (std::size_t k = 0; k < count; ++k) {
    const region& t = terraces[k];
    for (std::size_t i = 0; i < t.rows.size(); ++i) c[static_cast<std::size_t>(t.first) + i] -= t.rows[i].n * h[k];
  }
  for (std::size_t y = 0; y < lines; ++y) c[y] = weight[y] > 0 ? c[y] / weight[y] : 0.0;
  // Terraces that share rows tie the levels of those rows together; groups
  // that share none (a step along the rows) are tied by the rows where one
  // ends and the next begins, which lie the prevailing difference apart.
  std::vector<std::pair<std::int32_t, std::int32_t>> spans;  // first and last row of each terrace
  for (const region& t : terraces) spans.push_back({t.first, t.first + static_cast<std::int32_t>(t.rows.size()) - 1});
  std::sort(spans.begin(), spans.end());
  std::int32_t group_last = -1;
  for (const auto& [first, last] : spans) {
    if (group_last >= 0 && first > group_last) {
      const double want = c[static_cast<std::size_t>(group_last)] + across * (first - group_last);
      const double shift = want - c[static_cast<std::size_t>(first)];
      for (std::size_t y = static_cast<std::size_t>(first); y < lines; ++y) c[y] += shift;
    }
    group_last = std::max(group_last, last);
  }
  // The straight line through the rows' levels, each weighed by its samples;
  // the offsets are what is left beside it.
  double sw = 0, sy = 0, sc = 0;
  for (std::size_t y = 0; y < lines; ++y) {
    sw += weight[y];
    sy += weight[y] * static_cast<double>(y);
    sc += weight[y] * c[y];
  }
  const double ybar = sy / sw, cbar = sc / sw;
  double syy = 0, syc = 0;
  for (std::size_t y = 0; y < lines; ++y) {
    syy += weight[y] * (static_cast<double>(y) - ybar) * (static_cast<double>(y) - ybar);
    syc += weight[y] * (static_cast<double>(y) - ybar) * (c[y] - cbar);
  }
  const double by = syy > 0 ? syc / syy : 0.0;
  // Offsets no larger than what the spread of each row's samples puts into
  // its mean are no jitter: a scan without it keeps every line where it is.
  double offsets = 0, chance = 0;
  for (std::size_t y = 0; y < lines; ++y) {
    if (weight[y] == 0) continue;
    const double off = c[y] - cbar - by * (static_cast<double>(y) - ybar);
    offsets += off * off;
    chance += freedom[y] > 0 ? spread[y] / freedom[y] / weight[y] : 0.0;
  }
  terms result;
  result.row.assign(lines, 0.0);
  result.column.assign(points, 0.0);
  for (std::size_t y = 0; y < lines; ++y) {
    const double line = cbar + by * (static_cast<double>(y) - ybar);
    result.row[y] = weight[y] > 0 ? c[y] : line;  // a row without terrace keeps to the line
  }
  // Offsets are kept only where the lines really jump: they must leave the
  // lines closer to one another, by the median difference of each row from
  // the one above, than the straight line alone would. A terrace joined
  // wrongly, or a row with few samples in terraces, moves a line that no
  // jump moved, and leaves it further off its neighbours.
  double with_offsets = 0, without = 0;
  for (std::size_t y = 1; y < lines; ++y) {
    const double off = steps[y] - (result.row[y] - result.row[y - 1]), line = steps[y] - by;
    with_offsets += off * off;
    without += line * line;
  }
  const bool jitter = offsets > 9 * chance && with_offsets < without;
  if (jitter) {
    align_with_steps(result.row, weight, steps, count == 1);
  } else {
    for (std::size_t y = 0; y < lines; ++y) result.row[y] = cbar + by * (static_cast<double>(y) - ybar);
  }
  for (std::size_t x = 0; x < points; ++x) result.column[x] = bx * static_cast<double>(x);
  // One terrace: no step told apart, and what is taken off is what the
  // plane would take (each row aligned by its median difference, as the row
  // medians align them, where the lines jump), which the method says.
  if (count == 1) result.chose = jitter ? level_method::rows : level_method::plane;
  return result;
}

}  // namespace stm2bmp::terraces
