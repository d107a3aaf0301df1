// The edge averages: two slopes from the averages of the first and last row
// and column, each term the exact product of a counter and a slope.
#include "level/edges.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace stm2bmp {
namespace {

// The low 16 bits of the truncated quotient: (100 + 1) / 2 gives 50.
std::uint16_t average(std::int32_t total, std::int32_t count) {
  return static_cast<std::uint16_t>(total / count);
}

// The edge averages of the chosen image, read by seeking. Where the file may
// be short, every read goes through the stage's one walker, so a short file
// repeats the bytes last read here in the levelling pass too. Where it holds
// the whole image (`whole`) no read finds its end, and the edges are read on
// their own, leaving the stream's buffer untouched.
struct edges {
  file_reader& ipt;
  sample_walker& image;
  bool whole;

  std::uint16_t next() { return sample_at(image.next()); }

  // The average of `points` samples from byte `start` on.
  std::uint16_t row_average(std::int64_t start, std::int16_t points) {
    std::int32_t total = 0;  // at most 32767 x 65535: no overflow
    std::vector<std::uint8_t> row(whole ? 2 * static_cast<std::size_t>(points) : 0);
    // A file cut short since it was measured is read the walker's way.
    if (whole && ipt.read_at(start, row) == row.size()) {
      for (std::size_t x = 0; x < row.size(); x += 2) total += sample_at(&row[x]);
    } else {
      ipt.seek(start);
      for (std::int32_t x = 0; x < points; ++x) total += next();
    }
    return average(total, points);
  }

  // The average of one column over rows 0 to lines - 2; `levwind` is the row
  // length in bytes. Every read is followed by a seek to the next row.
  std::uint16_t column_average(std::int64_t start, std::int16_t lines, std::int32_t levwind) {
    ipt.seek(start);
    std::int32_t total = 0;
    for (std::int32_t y = 1; y < lines; ++y) {
      total += next();
      ipt.skip(levwind - 2);
    }
    return average(total, lines - 1);
  }
};

}  // namespace

float slope(std::uint16_t from, std::uint16_t to, std::int16_t count) {
  // Both operands are exact in single precision, so this is the single value
  // nearest to the exact quotient.
  return static_cast<float>(std::int32_t{to} - std::int32_t{from}) / static_cast<float>(count);
}

std::int32_t plane_term(std::int32_t counter, float slope) {
  // A 16-bit counter times a 24-bit mantissa is exact in double; rounding it to
  // single first would turn 3 x (80/3) = 79.99999809 into 80.
  return static_cast<std::int32_t>(static_cast<double>(counter) * static_cast<double>(slope));
}

namespace {

// The levelling pass of the edge averages on n samples, in place.
STM2BMP_INLINE void subtract_plane(std::uint8_t* bytes, std::size_t n, std::uint16_t xlevel,
                                   const std::uint16_t* ylevel, height_range* written) {
  std::uint16_t lo = written->min, hi = written->max;
  for (std::size_t i = 0; i < n; ++i) {
    // Wraps modulo 65536: a height of -16 becomes 65520.
    const auto v = static_cast<std::uint16_t>(sample_at(bytes + 2 * i) - xlevel - ylevel[i]);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    store_sample(bytes + 2 * i, v);
  }
  *written = {lo, hi};
}

// The two slopes of the edge averages.
struct edge_slopes {
  float gradient;   // from one row to the next
  float gradient2;  // from one column to the next
};

edge_slopes slopes_of(file_reader& ipt, sample_walker& image, const geometry& g) {
  const std::int32_t first = g.first;
  const std::int16_t points = g.points, lines = g.lines;
  edges edge{ipt, image, ipt.size() >= image_end(g)};

  // From the start of row 0 to the start of the last row. lines - 1 is formed
  // in 16 bits; the product stays below 2^31 for every accepted geometry.
  std::int32_t levwind = std::int32_t{points} * static_cast<std::int16_t>(lines - 1) * 2;
  const std::uint16_t linex1 = edge.row_average(first, points);
  const std::uint16_t linex2 = edge.row_average(std::int64_t{first} + levwind, points);
  // Divided by lines, not by the lines - 1 rows between the two averages.
  const float gradient = slope(linex1, linex2, lines);

  levwind = std::int32_t{points} * 2;
  std::uint16_t liney1, liney2;
  if (edge.whole) {
    const column_sums sums = edge_column_sums(ipt, first, points, lines);
    liney1 = average(sums.left, lines - 1);
    liney2 = average(sums.right, lines - 1);
  } else {
    liney1 = edge.column_average(first, lines, levwind);
    liney2 = edge.column_average(std::int64_t{first} + levwind - 2, lines, levwind);
  }
  return {gradient, slope(liney1, liney2, points)};
}

}  // namespace

terms estimate_edges(const scan_pass& s) {
  const edge_slopes e = slopes_of(s.ipt, s.image, s.g);
  terms t;
  // Row 0 loses 1 x gradient, as in the levelling pass below.
  for (std::int32_t y = 0; y < s.g.lines; ++y) t.row.push_back(plane_term(y + 1, e.gradient));
  for (std::int32_t x = 0; x < s.g.points; ++x) t.column.push_back(plane_term(x, e.gradient2));
  return t;
}

// The levelling of the edge averages. Returns the lowest and highest sample
// written, and counts them as `c` says.
height_range level_by_edges(file_reader& ipt, file_writer& opt, sample_walker& image, const geometry& g,
                            kernels use, progress& meter, counting& c) {
  const std::int32_t first = g.first;
  const std::int16_t points = g.points, lines = g.lines;
  const edge_slopes slopes = slopes_of(ipt, image, g);
  const float gradient = slopes.gradient, gradient2 = slopes.gradient2;

  // The column terms, once per column. Subtracting their low 16 bits wraps
  // to the same sample as subtracting the 32-bit terms.
  std::vector<std::uint16_t> column_terms(static_cast<std::size_t>(points));
  for (std::int32_t x = 0; x < points; ++x)
    column_terms[static_cast<std::size_t>(x)] = static_cast<std::uint16_t>(plane_term(x, gradient2));

  ipt.seek(first);
  meter.start("levelling", lines);
  const auto kernel = twice<subtract_plane>::pick(use);
  height_range written{65535, 0};
  // Rows count from 1, so row 0 loses 1 x gradient. The counter is 32-bit:
  // a 16-bit one could never pass lines = 32767.
  auto xlevel = static_cast<std::uint16_t>(plane_term(1, gradient));
  row_cursor rows{static_cast<std::size_t>(points)};
  // Read into level.bin's buffer and levelled there, many rows a read: one
  // buffer less.
  const auto pass = [&] {
    image.rewrite_into(std::int64_t{points} * lines, opt, [&](std::uint8_t* bytes, std::size_t n) {
      rows.split(bytes, n, [&](std::uint8_t* at, std::size_t k, std::size_t x, std::int32_t y) {
        kernel(at, k, xlevel, column_terms.data() + x, &written);
        count_written(at, k, c.in_pass);
        if (x + k == rows.points) {
          meter.update(y + 1);
          xlevel = static_cast<std::uint16_t>(plane_term(y + 2, gradient));
        }
      });
    });
  };
  run_pass(ipt, g, c, pass, [&](unsigned, std::int32_t y, std::uint8_t* row) {
    height_range ignored{65535, 0};
    kernel(row, rows.points, static_cast<std::uint16_t>(plane_term(y + 1, gradient)), column_terms.data(), &ignored);
  });
  meter.finish();
  return written;
}

}  // namespace stm2bmp
