// Flat terraces: synthetic scans of terraces split by monatomic steps, with
// an atomic lattice, noise, a tilt and line jitter, levelled by --level
// terraces and measured on level.bin against the surface without tilt and
// jitter: the tilt left, and the line offsets left once a linear trend is
// taken off (no row alignment can tell it from a tilt).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <utility>

#include "io/file_reader.h"
#include "io/file_writer.h"
#include "level.h"
#include "support.h"

namespace {

constexpr double pi = 3.14159265358979323846;

struct surface_case {
  const char* what;
  int points, lines;
  int steps;         // parallel monatomic steps of 700
  double angle;      // of the steps' normal to the rows
  double meander;    // how far the steps wander
  double lattice;    // corrugation, peak to peak
  double bx, by;     // tilt, units a sample
  double jitter;     // the random walk's step from line to line
  double spikes;     // the share of spikes and pits
  double width = 0;  // samples over which each step rises (0: at once)
  // Line jumps, artefacts that shift whole lines: every line from the middle
  // on (a tip change), one line a third of the way down (a glitch), and a
  // share of the lines at random by +-300 (unstable lines).
  double tip_change = 0, glitch = 0, unstable = 0;
  int bumps = 0;         // adsorbates: smooth bumps 5 to 20 samples across, left out of the measures
  double step = 700;     // the height of a step
  double noise = 25;     // its standard deviation
  double clipped = 0;    // the share of the highest samples that reached 65535, left out of the measures
  double creep = 0;      // piezo creep: this much at every line's first sample, down by e every 15, left out of the measures where over 20
};

// A scan and the surface it shows once tilt and jitter are gone; spikes are
// left out of the measures.
struct synthetic {
  std::vector<std::uint16_t> scan;
  std::vector<double> ideal;
  std::vector<bool> spike;
};

synthetic make(const surface_case& c, unsigned seed) {
  std::mt19937 rng(seed);
  const auto uniform = [&] { return (static_cast<double>(rng()) + 0.5) / 4294967296.0; };
  const auto normal = [&] { return std::sqrt(-2 * std::log(uniform())) * std::cos(2 * pi * uniform()); };
  const double nx = std::cos(c.angle), ny = std::sin(c.angle);
  const double half_x = c.points / 2.0, half_y = c.lines / 2.0;
  const double reach = std::abs(nx) * half_x + std::abs(ny) * half_y;
  synthetic s;
  std::vector<double> offset(static_cast<std::size_t>(c.lines));
  for (std::size_t y = 1; y < offset.size(); ++y) offset[y] = offset[y - 1] + c.jitter * normal();
  std::vector<double> jump(static_cast<std::size_t>(c.lines));
  for (std::size_t y = 0; y < jump.size(); ++y) {
    if (2 * y >= jump.size()) jump[y] += c.tip_change;
    if (y == jump.size() / 3) jump[y] += c.glitch;
    if (c.unstable > 0 && uniform() < c.unstable) jump[y] += uniform() < 0.5 ? -300 : 300;
  }
  struct bump {
    double x, y, radius;
  };
  std::vector<bump> bumps;
  for (int k = 0; k < c.bumps; ++k) bumps.push_back({uniform() * c.points, uniform() * c.lines, 2.5 + 7.5 * uniform()});
  std::vector<double> heights;
  for (int y = 0; y < c.lines; ++y) {
    for (int x = 0; x < c.points; ++x) {
      const double along = -(x - half_x) * ny + (y - half_y) * nx;
      const double d = (x - half_x) * nx + (y - half_y) * ny + c.meander * std::sin(2 * pi * along / 150);
      double h = 0;
      for (int k = 1; k <= c.steps; ++k) {
        const double edge = (2.0 * k / (c.steps + 1) - 1) * reach;
        h += c.width > 0 ? c.step * std::clamp((d - edge) / c.width + 0.5, 0.0, 1.0) : d > edge ? c.step : 0;
      }
      double wave = 0;
      for (int k = 0; k < 3; ++k) {
        const double a = 0.4 + k * 2 * pi / 3;
        wave += std::cos(2 * pi / 9 * (x * std::cos(a) + y * std::sin(a)));
      }
      h += c.lattice / 4.5 * wave + c.noise * normal();
      double on = 0;
      for (const bump& b : bumps) {
        const double r2 = ((x - b.x) * (x - b.x) + (y - b.y) * (y - b.y)) / (b.radius * b.radius);
        if (r2 < 9) on += 400 * std::exp(-r2 / 2);
      }
      const double creep = c.creep * std::exp(-x / 15.0);
      s.ideal.push_back(h);
      const bool spike = uniform() < c.spikes;
      s.spike.push_back(spike || on > 20 || std::abs(creep) > 20);
      const auto line = static_cast<std::size_t>(y);
      heights.push_back(h + on + creep + c.bx * x + c.by * y + offset[line] + jump[line] + (spike ? (uniform() < 0.5 ? -3000 : 3000) : 0));
    }
  }
  const double lowest = *std::min_element(heights.begin(), heights.end());
  double base = 20000 - lowest;
  if (c.clipped > 0) {
    std::vector<double> sorted = heights;
    const auto top = sorted.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(sorted.size()) * (1 - c.clipped));
    std::nth_element(sorted.begin(), top, sorted.end());
    base = 65535 - *top;
  }
  for (std::size_t i = 0; i < heights.size(); ++i) {
    const double v = std::lround(heights[i] + base);
    if (v >= 65535) s.spike[i] = true;
    s.scan.push_back(static_cast<std::uint16_t>(std::clamp(v, 0.0, 65535.0)));
  }
  return s;
}

// What levelling left of the tilt and of the line offsets.
struct left_over {
  double tilt;
  double offsets;  // RMS
};

left_over measure(const std::vector<std::uint16_t>& levelled, const synthetic& s, int points, int lines) {
  // The least-squares plane through the error e = levelled - ideal.
  double n = 0, sx = 0, sy = 0, se = 0, sxx = 0, syy = 0, sxy = 0, sxe = 0, sye = 0;
  std::vector<double> row_sum(static_cast<std::size_t>(lines)), row_n(static_cast<std::size_t>(lines));
  for (int y = 0; y < lines; ++y)
    for (int x = 0; x < points; ++x) {
      const auto i = static_cast<std::size_t>(y * points + x);
      if (s.spike[i]) continue;
      const double e = levelled[i] - s.ideal[i];
      n += 1, sx += x, sy += y, se += e, sxx += x * x, syy += y * y, sxy += x * y, sxe += x * e, sye += y * e;
      row_sum[static_cast<std::size_t>(y)] += e;
      row_n[static_cast<std::size_t>(y)] += 1;
    }
  const double cxx = sxx - sx * sx / n, cyy = syy - sy * sy / n, cxy = sxy - sx * sy / n;
  const double cxe = sxe - sx * se / n, cye = sye - sy * se / n, det = cxx * cyy - cxy * cxy;
  const double tx = (cxe * cyy - cye * cxy) / det, ty = (cye * cxx - cxe * cxy) / det;
  // The rows' mean errors beside their straight line.
  double w = 0, my = 0, mm = 0;
  std::vector<double> mean(static_cast<std::size_t>(lines));
  for (std::size_t y = 0; y < mean.size(); ++y) {
    mean[y] = row_sum[y] / row_n[y];
    w += 1, my += static_cast<double>(y), mm += mean[y];
  }
  my /= w, mm /= w;
  double syyr = 0, sym = 0;
  for (std::size_t y = 0; y < mean.size(); ++y) {
    syyr += (static_cast<double>(y) - my) * (static_cast<double>(y) - my);
    sym += (static_cast<double>(y) - my) * (mean[y] - mm);
  }
  const double trend = sym / syyr;
  double rms = 0;
  for (std::size_t y = 0; y < mean.size(); ++y) {
    const double off = mean[y] - mm - trend * (static_cast<double>(y) - my);
    rms += off * off;
  }
  return {std::max(std::abs(tx), std::abs(ty)), std::sqrt(rms / w)};
}

std::vector<std::uint16_t> level_scan(const std::vector<std::uint16_t>& scan, int points, int lines,
                                      stm2bmp::level_method method, stm2bmp::kernels use = stm2bmp::kernels::best,
                                      unsigned threads = 1) {
  test::scratch_dir dir;
  test::write_file(dir / "tz", test::sample_bytes(scan));
  stm2bmp::file_reader ipt(dir / "tz", "no tz");
  stm2bmp::file_writer opt(dir / "level.bin", "no level.bin");
  const auto p = static_cast<std::int16_t>(points), l = static_cast<std::int16_t>(lines);
  stm2bmp::level_request request{method, use};
  // On a few threads however small the image, where asked.
  if (threads > 1) {
    request.threads_from = 1;
    request.threads = threads;
  }
  stm2bmp::level(ipt, opt, stm2bmp::geometry{p, l, p * l, 0, 0}, request);
  opt.close();
  return test::samples_of(test::read_file(dir / "level.bin"));
}

// Case c made with `seed`, levelled by --level terraces, holds the targets:
// 0.02 units a sample of tilt and `offsets` units RMS of line offsets left.
// Its rows read on a few threads give the same file as on one.
void expect_flat(const surface_case& c, unsigned seed, double offsets = 3.0) {
  SCOPED_TRACE(c.what);
  const synthetic s = make(c, seed);
  const auto levelled = level_scan(s.scan, c.points, c.lines, stm2bmp::level_method::terraces);
  for (const unsigned threads : {2u, 3u, 4u})
    EXPECT_EQ(level_scan(s.scan, c.points, c.lines, stm2bmp::level_method::terraces, stm2bmp::kernels::best, threads),
              levelled)
        << threads << " threads";
  const left_over left = measure(levelled, s, c.points, c.lines);
  EXPECT_LE(left.tilt, 0.02);
  EXPECT_LE(left.offsets, offsets);
}

}  // namespace

using stm2bmp::level_method;

// Every terrace comes out flat and no line is moved by a step, at any angle,
// straight or meandering, with a lattice, jitter, spikes, odd widths and wide
// short scans; where the plane and the row medians leave tilt or shift lines.
TEST(terraces, every_terrace_comes_out_flat_and_every_line_aligned) {
  const surface_case cases[] = {
      {"one step across the rows", 513, 400, 1, 0.3, 0, 0, 5, -3, 0, 0},
      {"two steps under a lattice, steep tilt", 513, 400, 2, 1.2, 0, 300, -12, 8, 0, 0},
      {"three steps with line jitter", 640, 301, 3, 2.0, 0, 250, 3, 12, 40, 0},
      {"meandering steps almost along the columns, jitter", 777, 333, 2, 0.05, 30, 200, 7, -7, 40, 0},
      {"a single terrace with spikes and pits", 500, 500, 0, 0, 0, 200, 6, 4, 0, 0.002},
      {"a wide, short scan", 2001, 61, 2, 1.5, 0, 150, 2, -10, 40, 0},
      {"steps and spikes, odd width", 431, 366, 3, 0.65, 40, 289, -4, 9, 40, 0.002},
  };
  for (const auto& c : cases) {
    expect_flat(c, 7);
    if (c.steps > 0) {
      SCOPED_TRACE(c.what);
      const synthetic s = make(c, 7);
      const left_over plane = measure(level_scan(s.scan, c.points, c.lines, level_method::plane), s, c.points, c.lines);
      EXPECT_GT(plane.tilt, 0.3) << "the steps tilt the least-squares plane";
    }
  }
}

// Without steps and jitter the method levels as the plane does, and moves no
// line; the plain kernels give the same file as the wide ones.
TEST(terraces, a_plain_tilted_scan_levels_as_the_plane_does) {
  const surface_case flat = {"a lattice under a tilt", 401, 300, 0, 0, 0, 250, 9, -6, 0, 0};
  const synthetic s = make(flat, 11);
  const auto terraces = level_scan(s.scan, flat.points, flat.lines, level_method::terraces);
  const left_over t = measure(terraces, s, flat.points, flat.lines);
  const left_over p = measure(level_scan(s.scan, flat.points, flat.lines, level_method::plane), s, flat.points, flat.lines);
  EXPECT_LE(t.tilt, 0.02);
  EXPECT_LE(t.offsets, std::max(2.0, 2 * p.offsets)) << "no line moves beyond what noise makes";
  EXPECT_EQ(level_scan(s.scan, flat.points, flat.lines, level_method::terraces, stm2bmp::kernels::plain), terraces);
}

// Steps spread over several samples, as the tip and the feedback loop spread
// every real step: the terraces split as at sharp steps, also where the
// steps lie close enough for a good share of the row to lie on one.
TEST(terraces, smeared_steps_split_terraces_as_sharp_ones_do) {
  const surface_case cases[] = {
      {"steps 2 samples wide", 513, 400, 2, 0.3, 0, 200, 5, -3, 0, 0, 2},
      {"steps 5 samples wide with jitter", 640, 301, 3, 0.8, 0, 250, 3, 12, 40, 0, 5},
      {"steps 10 samples wide, meandering", 600, 420, 2, 1.1, 20, 150, -6, 4, 40, 0, 10},
      {"ten steps 5 samples wide, 60 apart", 620, 300, 10, 0.2, 0, 150, 2, -1, 20, 0, 5},
  };
  for (const auto& c : cases) expect_flat(c, 13);
}

// A vicinal surface: a hundred steps, 15 samples apart, each row a hundred
// terraces, over moderate noise.
TEST(terraces, bunched_steps_a_few_samples_apart) {
  const surface_case cases[] = {
      {"steps of 300 over noise 25", 1500, 300, 100, 0.1, 0, 0, 2, -1, 0, 0, 0, 0, 0, 0, 0, 300, 25},
      {"steps of 150 over noise 12, jitter", 1500, 300, 100, 0.1, 0, 0, 2, -1, 20, 0, 0, 0, 0, 0, 0, 150, 12},
  };
  for (const auto& c : cases) expect_flat(c, 13);
}

// What real scans add: line jumps, adsorbates, small noisy steps, creep.
TEST(terraces, line_jumps_small_steps_and_no_steps) {
  const surface_case cases[] = {
      {"a tip change", 513, 400, 2, 0.5, 0, 200, 5, -3, 0, 0, 0, 800},
      {"a glitch line", 513, 400, 2, 0.5, 0, 200, 5, -3, 0, 0, 0, 0, 5000},
      {"unstable lines", 513, 400, 2, 0.5, 0, 200, 5, -3, 0, 0, 0, 0, 0, 0.05},
      {"small steps in noise", 513, 400, 3, 0.7, 0, 0, 4, 2, 20, 0, 0, 0, 0, 0, 0, 130},
      {"clipped heights", 513, 400, 2, 0.5, 0, 200, 5, -3, 20, 0, 0, 0, 0, 0, 0, 700, 25, 0.04},
      {"adsorbates on terraces", 513, 400, 2, 0.5, 0, 200, 5, -3, 0, 0, 0, 0, 0, 0, 30},
      {"adsorbates, jitter", 640, 301, 3, 0.8, 0, 0, 3, 12, 40, 0, 0, 0, 0, 0, 40},
      {"adsorbates on one terrace", 400, 300, 0, 0, 0, 200, 7, -5, 0, 0, 0, 0, 0, 0, 20},
      {"creep at the line starts", 513, 400, 2, 0.5, 0, 200, 5, -3, 0, 0, 0, 0, 0, 0, 0, 700, 25, 0, 600},
      {"creep, jitter", 640, 301, 3, 0.8, 0, 250, 3, 12, 40, 0, 0, 0, 0, 0, 0, 700, 25, 0, -600},
      {"creep, no steps", 400, 300, 0, 0, 0, 200, 7, -5, 0, 0, 0, 0, 0, 0, 0, 700, 25, 0, 600},
      {"no steps, a lattice", 400, 300, 0, 0, 0, 300, 7, -5, 0, 0},
      {"no steps, a strong lattice on a steep tilt", 300, 200, 0, 0, 0, 6000, -60, 30, 0, 0},
  };
  for (const auto& c : cases) expect_flat(c, 21);
}

// Adsorbates on a strong lattice with line jitter: the window along the row
// leaves a lattice's waves that run nearly along it, so the limit lies
// higher and more of each bump's flank takes part. The lines come out
// within 7 units (12 when every sample took part), short of the 3 that the
// other kinds reach; held there. Even a least-squares fit on the true
// terraces that leaves out exactly the bumps' samples leaves 3.1 (12.4 with
// them): the lattice's mean over what is left of a row is not its mean over
// the row.
TEST(terraces, adsorbates_on_a_lattice_under_jitter_move_the_lines_little) {
  expect_flat({"adsorbates on a lattice, jitter", 640, 301, 3, 0.8, 0, 250, 3, 12, 40, 0, 0, 0, 0, 0, 40}, 21, 7.0);
}

namespace {

// Levels `scan` by --level terraces; the samples of level.bin and the report.
std::pair<std::vector<std::uint16_t>, stm2bmp::level_report> level_terraces(const std::vector<std::uint16_t>& scan,
                                                                          int points, int lines) {
  test::scratch_dir dir;
  test::write_file(dir / "tz", test::sample_bytes(scan));
  stm2bmp::file_reader ipt(dir / "tz", "no tz");
  stm2bmp::file_writer opt(dir / "level.bin", "no level.bin");
  const auto p = static_cast<std::int16_t>(points), l = static_cast<std::int16_t>(lines);
  const auto report = stm2bmp::level(ipt, opt, stm2bmp::geometry{p, l, p * l, 0, 0}, {level_method::terraces});
  opt.close();
  return {test::samples_of(test::read_file(dir / "level.bin")), report};
}

int largest_difference(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) {
  int most = 0;
  for (std::size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(int{a[i]} - int{b[i]}));
  return most;
}

std::vector<std::uint16_t> flipped(const std::vector<std::uint16_t>& scan, int points, int lines) {
  std::vector<std::uint16_t> out;
  for (int y = lines - 1; y >= 0; --y)
    out.insert(out.end(), scan.begin() + y * points, scan.begin() + (y + 1) * points);
  return out;
}

}  // namespace

// What the quality tool (tools/quality) checks on hundreds of random scans,
// on a few made here: a scan where no step is told apart says that it was
// levelled as the plane (or the rows, where its lines jump), with no line
// moved where none jumped and no tilt taken from clipped patches; a
// constant or a plane of whole slopes added to the heights changes none by
// more than rounding; the scan flipped top to bottom levels to the flipped
// result within 2.
TEST(terraces, keeps_its_properties) {
  struct property_case {
    surface_case c;
    std::optional<level_method> says;
    bool flips;  // the flipped scan levels alike (not held everywhere)
  };
  const property_case cases[] = {
      {{"a lattice under a tilt, no steps", 401, 300, 0, 0, 0, 250, 9, -6, 0, 0}, level_method::plane, true},
      {{"line jitter, no steps", 333, 251, 0, 0, 0, 0, 3, 2, 40, 0}, level_method::rows, true},
      {{"clipped heights, no steps", 377, 290, 0, 0, 0, 200, 5, -3, 0, 0, 0, 0, 0, 0, 0, 700, 25, 0.04},
       level_method::plane, true},
      {{"two steps under a lattice", 513, 400, 2, 0.3, 0, 200, 5, -3, 0, 0}, std::nullopt, true},
      {{"three steps with line jitter", 640, 301, 3, 2.0, 0, 250, 3, 12, 40, 0}, std::nullopt, true},
  };
  for (const property_case& k : cases) {
    const surface_case& c = k.c;
    SCOPED_TRACE(c.what);
    const synthetic s = make(c, 5);
    const auto [levelled, report] = level_terraces(s.scan, c.points, c.lines);
    EXPECT_EQ(report.chose, k.says);
    const left_over left = measure(levelled, s, c.points, c.lines);
    EXPECT_LE(left.tilt, 0.02);
    if (c.jitter == 0) {
      EXPECT_LE(left.offsets, 1.0) << "a line moved where none jumped";
    }
    if (c.clipped == 0) {
      std::vector<std::uint16_t> raised = s.scan, tilted = s.scan;
      for (std::size_t i = 0; i < raised.size(); ++i) {
        raised[i] = static_cast<std::uint16_t>(raised[i] + 1234);
        const auto width = static_cast<std::size_t>(c.points);
        const auto x = static_cast<int>(i % width), y = static_cast<int>(i / width);
        tilted[i] = static_cast<std::uint16_t>(tilted[i] + 2 * x + (c.lines - 1 - y));
      }
      EXPECT_LE(largest_difference(level_terraces(raised, c.points, c.lines).first, levelled), 1) << "a constant added";
      EXPECT_LE(largest_difference(level_terraces(tilted, c.points, c.lines).first, levelled), 1) << "a plane added";
    }
    if (k.flips) {
      const auto back = flipped(level_terraces(flipped(s.scan, c.points, c.lines), c.points, c.lines).first, c.points,
                                c.lines);
      EXPECT_LE(largest_difference(back, levelled), 2) << "flipped";
    }
  }
}
