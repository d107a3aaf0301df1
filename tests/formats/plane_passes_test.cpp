// The two passes over a plane, on small planes written here: what pass 1
// finds, and every 16-bit height of pass 2 against the rule worked out here,
// by the plain kernels and the wide ones, on one thread and on a few.
#include "formats/plane_passes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support.h"

namespace {

using stm2bmp::kernels;
using stm2bmp::sample_type;
using test::bytes;

const double not_a_number = std::numeric_limits<double>::quiet_NaN();
const double infinity = std::numeric_limits<double>::infinity();

// A plane as its heights, row after row as stored, and how it is stored.
struct plane_case {
  std::string what;
  sample_type type;
  std::int64_t samples, lines;
  std::vector<double> z;  // samples x lines
  stm2bmp::plane_rows rows = {};
  bool inverted = false;
  int apart = 1;  // rows from one of its rows to the next: another plane's rows between
};

void put(bytes& out, std::uint64_t bits, int size, bool high_first) {
  for (int i = 0; i < size; ++i)
    out.push_back(static_cast<std::uint8_t>(bits >> (8 * (high_first ? size - 1 - i : i))));
}

// The file: a few bytes of header, then the plane.
constexpr std::int64_t header = 5;

bytes file_of(const plane_case& c) {
  bytes out(header, 0xA5);
  for (std::size_t i = 0; i < c.z.size(); ++i) {
    const double v = c.z[i];
    switch (c.type) {
      case sample_type::f32be: put(out, std::bit_cast<std::uint32_t>(static_cast<float>(v)), 4, true); break;
      case sample_type::f32le: put(out, std::bit_cast<std::uint32_t>(static_cast<float>(v)), 4, false); break;
      case sample_type::f64le: put(out, std::bit_cast<std::uint64_t>(v), 8, false); break;
      case sample_type::f64be: put(out, std::bit_cast<std::uint64_t>(v), 8, true); break;
      case sample_type::i32le: put(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)), 4, false); break;
      case sample_type::i16le: put(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)), 2, false); break;
    }
    // After a row, the other planes' rows, of bytes that no height has.
    if ((i + 1) % static_cast<std::size_t>(c.samples) == 0)
      out.insert(out.end(), static_cast<std::size_t>((c.apart - 1) * c.samples * stm2bmp::sample_bytes(c.type)), 0xFF);
  }
  return out;
}

bool is_double(sample_type t) { return t == sample_type::f64le || t == sample_type::f64be; }

// A stored height as the passes hold it: a float (a double less the
// plane's origin first), or a count as it is.
double held(const plane_case& c, double v, double origin) {
  if (c.type == sample_type::i32le) return v;
  return static_cast<float>(is_double(c.type) ? v - origin : v);
}

struct expected {
  std::int64_t kept = 0, nonfinite = 0, infinite = 0;
  double zmin = infinity, zmax = -infinity;
  bytes image;  // bottom row first, high byte first
};

// The survey and the image by the rule: q = round((z - zmin) x 65535 /
// (zmax - zmin)), half away from zero, (zmax - z) for an inverted plane,
// 0 for a height that is not finite and for a plane of one height.
expected worked_out(const plane_case& c, double origin) {
  expected e;
  std::vector<double> h;
  for (const double v : c.z) h.push_back(held(c, v, origin));
  const auto at = [&](std::int64_t row, std::int64_t x) { return h[static_cast<std::size_t>(row * c.samples + x)]; };
  std::int64_t seen_bad = 0, seen_infinite = 0;
  for (std::int64_t r = 0; r < c.lines; ++r) {
    bool any = false;
    for (std::int64_t x = 0; x < c.samples; ++x) {
      const double v = at(r, x);
      if (std::isfinite(v)) {
        any = true;
        e.zmin = std::min(e.zmin, v);
        e.zmax = std::max(e.zmax, v);
      } else {
        ++seen_bad;
        seen_infinite += std::isinf(v) ? 1 : 0;
      }
    }
    if (any) {
      e.kept = r + 1;
      e.nonfinite = seen_bad;
      e.infinite = seen_infinite;
    }
  }
  const double from = c.inverted ? e.zmax : e.zmin, range = c.inverted ? e.zmin - e.zmax : e.zmax - e.zmin;
  for (std::int64_t i = 0; i < e.kept; ++i) {
    const std::int64_t row = c.rows.top_row_first ? e.kept - 1 - i : i;
    for (std::int64_t k = 0; k < c.samples; ++k) {
      const double v = at(row, c.rows.mirrored ? c.samples - 1 - k : k);
      double q = 0;
      if (std::isfinite(v) && range != 0) q = std::min(std::round((v - from) * 65535 / range), 65535.0);
      const auto u = static_cast<std::uint16_t>(q);
      e.image.push_back(static_cast<std::uint8_t>(u >> 8));
      e.image.push_back(static_cast<std::uint8_t>(u & 0xFF));
    }
  }
  return e;
}

// Heights from a fixed sequence: the same planes on every run.
struct heights {
  std::uint32_t state;
  double next(double scale) {
    state = state * 1664525u + 1013904223u;
    return (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * scale;
  }
};

std::vector<double> random_plane(std::int64_t n, double scale, double offset, std::uint32_t seed) {
  heights h{seed};
  std::vector<double> z(static_cast<std::size_t>(n));
  for (double& v : z) v = offset + h.next(scale);
  return z;
}

std::vector<double> whole(std::vector<double> z) {
  for (double& v : z) v = std::trunc(v);
  return z;
}

std::vector<plane_case> cases() {
  std::vector<plane_case> all;
  {
    // Rows of 37 (no multiple of the kernels' width), the last two never scanned.
    plane_case c{"floats, high byte first, with NaN and infinities", sample_type::f32be, 37, 11,
                 random_plane(37 * 11, 2e-9, 1e-9, 1)};
    c.z[3] = not_a_number;
    c.z[40] = infinity;
    c.z[41] = -infinity;
    c.z[8 * 37 + 36] = not_a_number;
    for (std::size_t i = 9 * 37; i < c.z.size(); ++i) c.z[i] = not_a_number;
    all.push_back(c);
  }
  {
    // Whole heights over a span of 2 x 65535: every odd one maps onto a half.
    plane_case c{"halves, rounded away from zero", sample_type::f32le, 64, 9, {}};
    for (std::int64_t i = 0; i < 64 * 9; ++i) c.z.push_back(static_cast<double>((i * 7919) % 131071));
    c.z[5] = 0;
    c.z[6] = 131070;
    all.push_back(c);
    c.what = "halves, inverted";
    c.inverted = true;
    all.push_back(c);
  }
  {
    plane_case c{"floats, mirrored, bottom row first", sample_type::f32le, 29, 7, random_plane(29 * 7, 100, -50, 2)};
    c.rows = {true, false};
    c.z[30] = not_a_number;
    all.push_back(c);
  }
  {
    plane_case c{"counts, the widest there are", sample_type::i32le, 21, 6, whole(random_plane(21 * 6, 4e9, 0, 3))};
    c.z[0] = 2147483647;
    c.z[1] = -2147483648.0;
    all.push_back(c);
    c.what = "counts, inverted and mirrored";
    c.inverted = true;
    c.rows = {true, true};
    all.push_back(c);
  }
  {
    // Far from zero: the origin keeps their detail.
    plane_case c{"doubles far from zero", sample_type::f64le, 19, 8, random_plane(19 * 8, 1e-6, 5e3, 4)};
    c.z[11] = infinity;
    all.push_back(c);
    c.what = "doubles, high byte first";
    c.type = sample_type::f64be;
    all.push_back(c);
  }
  all.push_back({"16-bit counts", sample_type::i16le, 33, 5, whole(random_plane(33 * 5, 60000, 0, 5))});
  {
    // Rows of two planes in turn, and one plane of three, read a row at a time.
    plane_case c{"interleaved counts", sample_type::i32le, 4100, 9, whole(random_plane(4100 * 9, 1e6, 0, 7))};
    c.apart = 2;
    c.rows = {true, false};
    all.push_back(c);
    c.what = "interleaved floats, one plane of three";
    c.type = sample_type::f32le;
    c.apart = 3;
    all.push_back(c);
  }
  all.push_back({"a plane of one height", sample_type::f32be, 16, 4, std::vector<double>(64, 3.5)});
  {
    // Bands of 5461 rows: the image is mapped on threads in three of them;
    // pass 1 takes its rows in two stretches, the second with non-finite
    // heights and the lines never scanned.
    plane_case c{"bands and stretches on threads", sample_type::f32be, 24, 12000, random_plane(24 * 12000, 1, 0, 6)};
    c.z[24 * 100] = not_a_number;
    c.z[24 * 11000 + 3] = -infinity;
    for (std::size_t i = 24 * 11990; i < c.z.size(); ++i) c.z[i] = infinity;
    all.push_back(c);
    c.what = "doubles on threads";
    c.type = sample_type::f64le;
    all.push_back(c);
  }
  return all;
}

TEST(plane_passes, every_height_maps_as_the_rule_says_by_either_kernels_and_any_threads) {
  for (const plane_case& c : cases()) {
    SCOPED_TRACE(c.what);
    test::scratch_dir dir;
    test::write_file(dir / "plane", file_of(c));
    const stm2bmp::file_reader in(dir / "plane", "no plane");
    const std::int64_t stride = c.apart > 1 ? c.apart * c.samples * stm2bmp::sample_bytes(c.type) : 0;
    stm2bmp::stored_plane plane{header, c.samples, c.lines, c.type, c.rows, stride, c.inverted, 0};
    plane = stm2bmp::with_origin(in, plane);
    EXPECT_EQ(plane.origin, is_double(c.type) ? c.z[0] : 0);
    const expected e = worked_out(c, plane.origin);
    for (const std::int64_t threads_from : {std::int64_t{1}, std::int64_t{1} << 40}) {
      const stm2bmp::survey s = stm2bmp::survey_plane(in, plane, c.lines, threads_from);
      EXPECT_EQ(s.kept, e.kept);
      EXPECT_EQ(s.nonfinite, e.nonfinite);
      EXPECT_EQ(s.infinite, e.infinite);
      EXPECT_EQ(s.zmin, e.zmin);
      EXPECT_EQ(s.zmax, e.zmax);
      for (const kernels use : {kernels::plain, kernels::best}) {
        SCOPED_TRACE((use == kernels::plain ? "plain, threads from " : "best, threads from ") +
                     std::to_string(threads_from));
        {
          stm2bmp::file_writer image(dir / "image", "no image");
          stm2bmp::map_plane(in, plane, s, image, threads_from, use);
          image.close();
        }
        const bytes image = test::read_file(dir / "image");
        ASSERT_EQ(image.size(), e.image.size());
        const auto first = std::mismatch(image.begin(), image.end(), e.image.begin());
        EXPECT_TRUE(first.first == image.end()) << "first difference at byte " << first.first - image.begin();
      }
    }
  }
}

}  // namespace
