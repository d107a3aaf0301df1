#include "level.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "messages.h"
#include "scan_files.h"

namespace stm2bmp {
namespace {

// The low 16 bits of the truncated quotient: (100 + 1) / 2 gives 50.
std::uint16_t average(std::int32_t total, std::int32_t count) {
  return static_cast<std::uint16_t>(total / count);
}

// The edge averages of the chosen image, read by seeking. Every read goes
// through the stage's one walker, so a short file repeats the bytes last read
// here in the levelling pass too.
struct edges {
  file_reader& ipt;
  sample_walker& image;

  std::uint16_t next() { return sample_at(image.next()); }

  // The average of `points` samples from byte `start` on.
  std::uint16_t row_average(std::int64_t start, std::int16_t points) {
    ipt.seek(start);
    std::int32_t total = 0;  // at most 32767 x 65535: no overflow
    for (std::int32_t x = 0; x < points; ++x) total += next();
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

// Today's levelling: the plane through the edge averages, subtracted modulo
// 65536.
void level_by_edges(file_reader& ipt, file_writer& opt, sample_walker& image, std::int32_t first,
                    std::int16_t points, std::int16_t lines, progress& meter) {
  edges edge{ipt, image};

  // From the start of row 0 to the start of the last row. lines - 1 is formed
  // in 16 bits; the product stays below 2^31 for every accepted geometry.
  std::int32_t levwind = std::int32_t{points} * static_cast<std::int16_t>(lines - 1) * 2;
  const std::uint16_t linex1 = edge.row_average(first, points);
  const std::uint16_t linex2 = edge.row_average(std::int64_t{first} + levwind, points);
  // Divided by lines, not by the lines - 1 rows between the two averages.
  const float gradient = slope(linex1, linex2, lines);

  levwind = std::int32_t{points} * 2;
  const std::uint16_t liney1 = edge.column_average(first, lines, levwind);
  const std::uint16_t liney2 = edge.column_average(std::int64_t{first} + levwind - 2, lines, levwind);
  const float gradient2 = slope(liney1, liney2, points);

  // The column terms, once per column. Subtracting their low 16 bits wraps
  // to the same sample as subtracting the 32-bit terms.
  std::vector<std::uint16_t> column_terms(static_cast<std::size_t>(points));
  for (std::int32_t x = 0; x < points; ++x)
    column_terms[static_cast<std::size_t>(x)] = static_cast<std::uint16_t>(plane_term(x, gradient2));

  ipt.seek(first);
  meter.start("levelling", lines);
  // Rows count from 1, so row 0 loses 1 x gradient. The counter is 32-bit:
  // a 16-bit one could never pass lines = 32767.
  for (std::int32_t y = 1; y <= lines; ++y) {
    const auto xlevel = static_cast<std::uint16_t>(plane_term(y, gradient));
    const std::uint16_t* ylevel = column_terms.data();
    // Wraps modulo 65536: a height of -16 becomes 65520.
    image.rewrite(points, opt, [&](std::uint16_t sample) {
      return static_cast<std::uint16_t>(sample - xlevel - *ylevel++);
    });
    meter.update(y);
  }
  meter.finish();
}

// The other methods estimate in one pass over the image what each row and
// each column loses, then subtract it in a second:
//
//   levelled(r, k) = round(s(r, k) - row_term(r) - column_term(k)) - lowest
//
// `row_term` holds the plane's mean and row slope and, for rows, the row's
// median; `column_term` the plane's column slope.
struct terms {
  std::vector<double> row;     // one per row
  std::vector<double> column;  // one per column
};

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

// The median of a row, doubled so that the mean of two middle values stays
// an integer.
std::int32_t doubled_median(std::vector<std::uint16_t>& row) {
  const std::size_t mid = row.size() / 2;
  std::nth_element(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(mid), row.end());
  const std::int32_t upper = row[mid];
  if (row.size() % 2 == 1) return 2 * upper;
  return upper + *std::max_element(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(mid));
}

// The estimating pass: reads the image once, row by row.
terms estimate(sample_walker& image, level_method method, std::int16_t points, std::int16_t lines,
               progress& meter, std::uint16_t& lowest) {
  terms t{std::vector<double>(static_cast<std::size_t>(lines)), std::vector<double>(static_cast<std::size_t>(points))};
  std::vector<std::uint16_t> row(static_cast<std::size_t>(points));
  plane_sums sums;
  lowest = 65535;
  const std::int32_t unit = method == level_method::rows ? 2 : 1;
  meter.start("estimating", lines);
  for (std::int32_t y = 0; y < lines; ++y) {
    std::size_t x = 0;
    image.walk(points, [&](const std::uint8_t* in, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) row[x++] = sample_at(in + 2 * i);
      return n;
    });
    if (method == level_method::none) {
      lowest = std::min(lowest, *std::min_element(row.begin(), row.end()));
      continue;
    }
    std::int32_t median2 = 0;
    if (method == level_method::rows) {
      std::vector<std::uint16_t> sorted = row;  // nth_element reorders
      median2 = doubled_median(sorted);
      t.row[static_cast<std::size_t>(y)] = median2 / 2.0;
    }
    // Each row's sums fit in 64 bits: at most 32767 x 32767 x 131070.
    std::int64_t row_z = 0, row_xz = 0;
    for (std::size_t k = 0; k < row.size(); ++k) {
      const std::int64_t z = std::int64_t{unit} * row[k] - median2;
      row_z += z;
      row_xz += static_cast<std::int64_t>(k) * z;
    }
    sums.z += row_z;
    sums.xz += row_xz;
    sums.yz += std::int64_t{y} * row_z;
    meter.update(y + 1);
  }
  meter.finish();
  if (method != level_method::none) add_plane(sums, unit, points, lines, t);
  return t;
}

// The heights of one row as levelled, rounded to the nearest integer.
template <typename Each>
void levelled_row(sample_walker& image, const terms& t, std::int32_t y, std::int16_t points, Each&& each) {
  const double row_term = t.row[static_cast<std::size_t>(y)];
  const double* column_term = t.column.data();
  image.walk(points, [&](const std::uint8_t* in, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      each(static_cast<std::int64_t>(std::floor(sample_at(in + 2 * i) - row_term - *column_term++ + 0.5)));
    return n;
  });
}

struct height_span {
  std::int64_t lowest = INT64_MAX;
  std::int64_t highest = INT64_MIN;
};

// The writing pass: every levelled height, modulo 65536, as it is; the
// lowest and highest in exact arithmetic. `shift` is taken off first.
height_span write_levelled(file_reader& ipt, sample_walker& image, file_writer& opt, const terms& t,
                           std::int32_t first, std::int16_t points, std::int16_t lines, std::int64_t shift,
                           progress& meter, std::int64_t* clamped) {
  height_span span;
  ipt.seek(first);
  meter.start("levelling", lines);
  for (std::int32_t y = 0; y < lines; ++y) {
    levelled_row(image, t, y, points, [&](std::int64_t v) {
      span.lowest = std::min(span.lowest, v);
      span.highest = std::max(span.highest, v);
      v -= shift;
      if (clamped != nullptr && v > 65535) {
        ++*clamped;
        v = 65535;
      }
      write_sample(opt, static_cast<std::uint16_t>(v & 0xFFFF));  // modulo 65536 until shifted
    });
    meter.update(y + 1);
  }
  meter.finish();
  return span;
}

}  // namespace

level_report level(std::int32_t first, const std::string& stm, std::int16_t points,
                   std::int16_t lines, std::size_t buffer_size, progress& meter,
                   std::span<const file_id> keep, level_method method) {
  file_reader ipt(stm, text::image_open, buffer_size);
  std::vector<file_id> kept(keep.begin(), keep.end());
  kept.push_back(ipt.id());
  std::optional<file_writer> opt(std::in_place, level_file, text::level_open, buffer_size, kept);
  level_report report{ipt.size(), ipt.id(), 0};
  sample_walker image(ipt);
  if (method == level_method::edges) {
    level_by_edges(ipt, *opt, image, first, points, lines, meter);
    ipt.close();
    opt->close();
    return report;
  }

  ipt.seek(first);
  std::uint16_t lowest_sample = 0;
  const terms t = estimate(image, method, points, lines, meter, lowest_sample);
  // Without a plane the lowest height is known before the writing pass.
  const std::int64_t shift = method == level_method::none ? lowest_sample : 0;
  const height_span span = write_levelled(ipt, image, *opt, t, first, points, lines, shift, meter, nullptr);
  opt->close();
  opt.reset();
  if (method != level_method::none && span.highest - span.lowest <= 65535) {
    // Every height fits once the lowest is 0: shift the file in place.
    const auto lowest = static_cast<std::uint16_t>(span.lowest & 0xFFFF);
    if (lowest != 0) {
      rewrite_in_place(level_file, text::level_open, buffer_size, [&](std::uint8_t* bytes, std::size_t n) {
        for (std::size_t i = 0; i + 1 < n; i += 2)
          store_sample(bytes + i, static_cast<std::uint16_t>(sample_at(bytes + i) - lowest));
      });
    }
  } else if (method != level_method::none) {
    // Heights more than 65535 apart: write them again, the highest clamped.
    file_writer again(level_file, text::level_open, buffer_size, kept);
    write_levelled(ipt, image, again, t, first, points, lines, span.lowest, meter, &report.clamped);
    again.close();
  }
  ipt.close();
  return report;
}

}  // namespace stm2bmp
