// The methods on the real samples in data/, read by the program's own scan
// file reader into its 16-bit image: what the README's advice on which to
// pick says of them, measured on level.bin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/scan_file.h"
#include "io/file_reader.h"
#include "io/file_writer.h"
#include "level.h"
#include "level/levelling.h"
#include "support.h"

using stm2bmp::level_method;

namespace {

// A real sample's forward topography as the program reads it: rows of
// 16-bit heights, bottom row first.
struct image {
  std::vector<std::uint16_t> z;
  int points = 0, lines = 0;
};

image read_sample(const std::string& name) {
  test::scratch_dir dir;
  stm2bmp::file_reader in(std::string(TEST_DATA) + "/" + name, "no sample");
  const stm2bmp::scan_header h = stm2bmp::read_scan_header(in);
  const stm2bmp::plane_choice p = stm2bmp::choose_plane(h, "", 'f', name);
  image out;
  {
    stm2bmp::file_writer written(dir / "image", "no image");
    test::write_file(dir / "floats", {});
    stm2bmp::file_writer floats(dir / "floats", "no floats");
    stm2bmp::file_reader back(dir / "floats", "no floats");
    stm2bmp::scratch_file scratch{floats, back};
    const auto s = stm2bmp::write_scan_image(in, h, p, written, stm2bmp::needs_scratch(h) ? &scratch : nullptr);
    written.close();
    out.points = static_cast<int>(h.samples);
    out.lines = static_cast<int>(s.kept_lines);
  }
  out.z = test::samples_of(test::read_file(dir / "image"));
  return out;
}

// The heights of level.bin by `method` (poly of `degree`), with the plain
// kernels and the wide ones, which must agree.
std::vector<double> levelled(const image& im, level_method method, std::int32_t degree = 3) {
  test::scratch_dir dir;
  test::in_dir here(dir.path());
  test::write_file("tz", test::sample_bytes(im.z));
  stm2bmp::level_request request{method, stm2bmp::kernels::plain};
  request.degree = degree;
  test::level(0, im.points, im.lines, request);
  const auto plain = test::read_file("level.bin");
  request.use = stm2bmp::kernels::best;
  test::level(0, im.points, im.lines, request);
  EXPECT_TRUE(test::read_file("level.bin") == plain) << "the kernels differ";
  const auto s = test::samples_of(plain);
  return {s.begin(), s.end()};
}

double median(std::vector<double> v) {
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

// The RMS of the heights about their mean.
double spread_rms(const std::vector<double>& z) {
  double mean = 0, sum = 0;
  for (const double v : z) mean += v;
  mean /= static_cast<double>(z.size());
  for (const double v : z) sum += (v - mean) * (v - mean);
  return std::sqrt(sum / static_cast<double>(z.size()));
}

// Line jitter: the RMS over neighbouring lines of the median difference of
// one line from the next, which neither a pit nor the lattice moves much.
double jitter(const std::vector<double>& z, int points, int lines) {
  const auto n = static_cast<std::size_t>(points);
  double sum = 0;
  std::vector<double> d(n);
  for (std::size_t y = 0; y + 1 < static_cast<std::size_t>(lines); ++y) {
    for (std::size_t x = 0; x < n; ++x) d[x] = z[(y + 1) * n + x] - z[y * n + x];
    const double m = median(d);
    sum += m * m;
  }
  return std::sqrt(sum / (lines - 1));
}

// "The plane, then each line's median": the plane's heights, each line less
// its median.
std::vector<double> line_medians_of(std::vector<double> z, int points) {
  const auto n = static_cast<std::size_t>(points);
  for (std::size_t at = 0; at < z.size(); at += n) {
    const auto line = z.begin() + static_cast<std::ptrdiff_t>(at);
    const double m = median({line, line + static_cast<std::ptrdiff_t>(n)});
    std::for_each(line, line + static_cast<std::ptrdiff_t>(n), [m](double& v) { v -= m; });
  }
  return z;
}

// A way to level: a method (poly of a degree), and for the reference the
// plane's heights each line less its median.
struct way {
  const char* name;
  level_method method;
  std::int32_t degree = 3;
  bool line_medians = false;
};

const way plane{"plane", level_method::plane};
const way plane_then_medians{"the plane, then line medians", level_method::plane, 3, true};
const way rows{"rows", level_method::rows};
const way terraces{"terraces", level_method::terraces};
const way poly{"poly", level_method::poly};
const way poly5{"poly:5", level_method::poly, 5};
const way automatic{"auto", level_method::automatic};

enum class measure { jitter, rms };

}  // namespace

// Each claim: `better` leaves at most `ratio` times what `than` leaves, by
// the measure. What they leave today (beside each) sits inside the bound
// by a margin, and each bound fails for what an older or a broken method
// left: rows that took the medians before the plane left a line jitter of
// 87, terraces 44.
TEST(samples, level_as_the_readme_says) {
  struct claim {
    const char* sample;
    measure by;
    way better, than;
    double ratio;
  };
  const claim claims[] = {
      // A flat surface with a pit and strong line jitter, 512 x 512.
      {"createc_11nm.dat", measure::jitter, rows, plane_then_medians, 1.05},     // 27.4 / 27.4
      {"createc_11nm.dat", measure::jitter, rows, plane, 0.5},                   // 27.4 / 99.3
      {"createc_11nm.dat", measure::jitter, terraces, rows, 1.0},                // 24.4 / 27.4
      {"createc_11nm.dat", measure::jitter, terraces, plane, 0.5},               // 24.4 / 99.3
      {"createc_11nm.dat", measure::rms, terraces, rows, 1.02},                  // 205.8 / 204.9
      {"createc_11nm.dat", measure::rms, terraces, plane, 0.8},                  // 205.8 / 307.6
      {"createc_11nm.dat", measure::jitter, automatic, rows, 1.0},               // 27.4 / 27.4: auto takes rows
      // A moire lattice without steps, 160 x 160.
      {"nanonis_160.sxm", measure::rms, poly, plane, 0.98},       // 14355 / 14851
      {"nanonis_160.sxm", measure::rms, poly5, poly, 0.95},       // 12594 / 14355
      {"nanonis_160.sxm", measure::rms, terraces, plane, 1.001},  // 14607 / 14851
      // The row medians streak the lattice's rows; auto keeps the plane.
      {"nanonis_160.sxm", measure::jitter, automatic, plane, 1.0},  // 474 / 474
      {"nanonis_160.sxm", measure::jitter, automatic, rows, 0.6},   // 474 / 1083
      {"nanonis_160.sxm", measure::jitter, terraces, plane, 1.0},   // 472 / 473: no step, levelled as the plane
  };
  for (const claim& c : claims) {
    const image im = read_sample(c.sample);
    const auto of = [&](const way& w) {
      const auto z = levelled(im, w.method, w.degree);
      return w.line_medians ? line_medians_of(z, im.points) : z;
    };
    const auto size = [&](const std::vector<double>& z) {
      return c.by == measure::jitter ? jitter(z, im.points, im.lines) : spread_rms(z);
    };
    const double better = size(of(c.better)), than = size(of(c.than));
    EXPECT_LE(better, c.ratio * than) << c.sample << ": " << c.better.name << " leaves "
                                      << (c.by == measure::jitter ? "a line jitter of " : "an RMS of ") << better
                                      << ", " << c.than.name << " " << than;
  }
}
