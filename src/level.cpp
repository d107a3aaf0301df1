#include "level.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "messages.h"
#include "scan_files.h"
#include "simd.h"

namespace stm2bmp {
namespace {

// The low 16 bits of the truncated quotient: (100 + 1) / 2 gives 50.
std::uint16_t average(std::int32_t total, std::int32_t count) {
  return static_cast<std::uint16_t>(total / count);
}

// The edge averages of the chosen image, read by seeking. Where the file may
// be short, every read goes through the stage's one walker, so a short file
// repeats the bytes last read here in the levelling pass too. Where it holds
// the whole image (`whole`) no read finds its end, and the rows are read on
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

// The levelling pass's work on n samples, big-endian in and out.
STM2BMP_INLINE void level_block(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::uint16_t xlevel,
                                const std::uint16_t* ylevel, std::uint16_t& lowest, std::uint16_t& highest) {
  std::uint16_t lo = lowest, hi = highest;
  for (std::size_t i = 0; i < n; ++i) {
    // Wraps modulo 65536: a height of -16 becomes 65520.
    const auto v = static_cast<std::uint16_t>(sample_at(in + 2 * i) - xlevel - ylevel[i]);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    store_sample(out + 2 * i, v);
  }
  lowest = lo;
  highest = hi;
}

// The pass changes the samples in place: one pointer, so the compiler need
// not fear that the output overtakes the input.
STM2BMP_AVX2 void level_in_place_wide(std::uint8_t* bytes, std::size_t n, std::uint16_t xlevel,
                                      const std::uint16_t* ylevel, std::uint16_t& lowest, std::uint16_t& highest) {
  level_block(bytes, bytes, n, xlevel, ylevel, lowest, highest);
}

void level_in_place_plain(std::uint8_t* bytes, std::size_t n, std::uint16_t xlevel, const std::uint16_t* ylevel,
                          std::uint16_t& lowest, std::uint16_t& highest) {
  level_block(bytes, bytes, n, xlevel, ylevel, lowest, highest);
}

// The two column averages from one read per row boundary: the last sample of
// a row and the first of the next lie side by side. Only where the file
// holds the whole image, so that no read finds the end and the averages are
// those of the column walks.
std::pair<std::uint16_t, std::uint16_t> column_averages(file_reader& ipt, std::int64_t first, std::int16_t points,
                                                        std::int16_t lines) {
  const std::int64_t row = 2 * std::int64_t{points};
  std::int32_t left = 0, right = 0;  // at most 32766 x 65535 each
  // Long rows: the stretch mapped into memory half a megabyte at a time (so
  // the mapped pages never weigh much), four bytes taken at each boundary;
  // reading each boundary cost a system call apiece. Short rows, or a file
  // that changed under the mapping: the rows read whole, a quarter megabyte
  // at a time, into a stream's buffer (whose placement keeps the copy fast).
  if (row > 4096) {
    const std::int64_t rows_per_view = std::max<std::int64_t>(1, (std::int64_t{512} << 10) / row);
    bool mapped = true;
    for (std::int64_t r0 = 0; mapped && r0 < lines - 1; r0 += rows_per_view) {
      const std::int64_t n = std::min<std::int64_t>(rows_per_view, lines - 1 - r0);
      mapped = ipt.look_at(first + r0 * row, static_cast<std::size_t>(n * row), [&](const std::uint8_t* rows) {
        for (std::int64_t r = 0; r < n; ++r) {
          left += sample_at(rows + r * row);
          right += sample_at(rows + r * row + row - 2);
        }
      });
    }
    if (mapped) return {average(left, lines - 1), average(right, lines - 1)};
    left = right = 0;  // the file changed under the mapping: read it instead
  }
  const std::int64_t rows_per_block =
      std::min<std::int64_t>(lines - 1, std::max<std::int64_t>(1, (std::int64_t{256} << 10) / row));
  const stream_buffer block(static_cast<std::size_t>(rows_per_block * row));
  for (std::int64_t r0 = 0; r0 < lines - 1; r0 += rows_per_block) {
    const std::int64_t n = std::min<std::int64_t>(rows_per_block, lines - 1 - r0);
    ipt.read_at(first + r0 * row, std::span(block.get(), static_cast<std::size_t>(n * row)));
    for (std::int64_t r = 0; r < n; ++r) {
      left += sample_at(block.get() + r * row);
      right += sample_at(block.get() + r * row + row - 2);
    }
  }
  return {average(left, lines - 1), average(right, lines - 1)};
}

struct span16 {
  std::uint16_t lowest, highest;
};

// Today's levelling: the plane through the edge averages, subtracted modulo
// 65536. Returns the lowest and highest sample written.
span16 level_by_edges(file_reader& ipt, file_writer& opt, sample_walker& image, std::int32_t first,
                      std::int16_t points, std::int16_t lines, progress& meter) {
  edges edge{ipt, image, ipt.size() >= std::int64_t{first} + 2 * std::int64_t{points} * lines};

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
    std::tie(liney1, liney2) = column_averages(ipt, first, points, lines);
  } else {
    liney1 = edge.column_average(first, lines, levwind);
    liney2 = edge.column_average(std::int64_t{first} + levwind - 2, lines, levwind);
  }
  const float gradient2 = slope(liney1, liney2, points);

  // The column terms, once per column. Subtracting their low 16 bits wraps
  // to the same sample as subtracting the 32-bit terms.
  std::vector<std::uint16_t> column_terms(static_cast<std::size_t>(points));
  for (std::int32_t x = 0; x < points; ++x)
    column_terms[static_cast<std::size_t>(x)] = static_cast<std::uint16_t>(plane_term(x, gradient2));

  ipt.seek(first);
  meter.start("levelling", lines);
  const auto kernel = wide_kernels() ? level_in_place_wide : level_in_place_plain;
  std::uint16_t lowest = 65535, highest = 0;
  // Rows count from 1, so row 0 loses 1 x gradient. The counter is 32-bit:
  // a 16-bit one could never pass lines = 32767.
  std::int32_t y = 1;
  std::size_t x = 0;  // in row y
  auto xlevel = static_cast<std::uint16_t>(plane_term(y, gradient));
  // Read into level.bin's buffer and levelled there, many rows a read: one
  // buffer less.
  image.rewrite_into(std::int64_t{points} * lines, opt, [&](std::uint8_t* bytes, std::size_t n) {
    while (n > 0) {
      const std::size_t take = std::min(n, column_terms.size() - x);
      kernel(bytes, take, xlevel, column_terms.data() + x, lowest, highest);
      bytes += 2 * take;
      n -= take;
      x += take;
      if (x == column_terms.size()) {
        meter.update(y);
        x = 0;
        xlevel = static_cast<std::uint16_t>(plane_term(++y, gradient));
      }
    }
  });
  meter.finish();
  return {lowest, highest};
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
// an integer. A counting select: the high bytes of the heights tell in which
// of 256 buckets the middle ranks lie, the low bytes of those buckets where
// in it; two passes over the row, whose order stays.
// `high` counts the row's high bytes.
std::int32_t doubled_median(const std::vector<std::uint16_t>& row, const std::array<std::uint32_t, 256>& high) {
  // The bucket of rank k, and k's rank inside it.
  const auto bucket_of = [&](std::size_t& k) {
    unsigned b = 0;
    while (k >= high[b]) k -= high[b++];
    return b;
  };
  const std::size_t mid = row.size() / 2;
  std::size_t upper_rank = mid, lower_rank = row.size() % 2 == 1 ? mid : mid - 1;
  const unsigned upper_bucket = bucket_of(upper_rank), lower_bucket = bucket_of(lower_rank);
  std::array<std::uint32_t, 256> upper_low{}, lower_low{};
  for (const std::uint16_t v : row) {
    const unsigned b = v >> 8;
    if (b == upper_bucket) ++upper_low[v & 0xFF];
    if (b == lower_bucket) ++lower_low[v & 0xFF];
  }
  const auto value_of = [](unsigned bucket, const std::array<std::uint32_t, 256>& low, std::size_t k) {
    unsigned l = 0;
    while (k >= low[l]) k -= low[l++];
    return static_cast<std::int32_t>(bucket << 8 | l);
  };
  return value_of(upper_bucket, upper_low, upper_rank) + value_of(lower_bucket, lower_low, lower_rank);
}

// The estimating pass: reads the image once, row by row.
terms estimate(sample_walker& image, level_method method, std::int16_t points, std::int16_t lines,
               progress& meter, std::uint16_t& lowest) {
  terms t{std::vector<double>(static_cast<std::size_t>(lines)), std::vector<double>(static_cast<std::size_t>(points))};
  std::vector<std::uint16_t> row(static_cast<std::size_t>(points));
  plane_sums sums;
  lowest = 65535;
  const double unit = method == level_method::rows ? 2 : 1;
  meter.start("estimating", lines);
  for (std::int32_t y = 0; y < lines; ++y) {
    // One pass over the row: kept for its median, its high bytes counted for
    // it, and its sums of z and x z formed on the way (at most 32767 x 32767 x
    // 65535 each: they fit in 64 bits).
    std::array<std::uint32_t, 256> high{};
    std::int64_t row_z = 0, row_xz = 0;
    std::size_t x = 0;
    image.walk(points, [&](const std::uint8_t* in, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i, ++x) {
        const std::uint16_t z = sample_at(in + 2 * i);
        row[x] = z;
        ++high[z >> 8];
        row_z += z;
        row_xz += static_cast<std::int64_t>(x) * z;
      }
      return n;
    });
    if (method == level_method::none) {
      lowest = std::min(lowest, *std::min_element(row.begin(), row.end()));
      continue;
    }
    if (method == level_method::rows) {
      // The aligned heights 2 z - median2 in place of z.
      const std::int32_t median2 = doubled_median(row, high);
      t.row[static_cast<std::size_t>(y)] = median2 / 2.0;
      const std::int64_t sum_x = std::int64_t{points} * (points - 1) / 2;
      row_z = 2 * row_z - std::int64_t{points} * median2;
      row_xz = 2 * row_xz - sum_x * median2;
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

// The terms in fixed point, 16 bits after the point, so that the writing
// pass does integer work alone: height = (z 2^16 - row - column + 2^15) >> 16
// is the levelled height rounded to the nearest integer.
struct fixed_terms {
  std::vector<std::int64_t> row;
  std::vector<std::int64_t> column;
};

fixed_terms to_fixed(const terms& t) {
  const auto fix = [](double v) { return static_cast<std::int64_t>(std::llround(v * 65536.0)); };
  fixed_terms f;
  for (const double v : t.row) f.row.push_back(fix(v));
  for (const double v : t.column) f.column.push_back(fix(v));
  return f;
}

struct height_span {
  std::int64_t lowest = INT64_MAX;
  std::int64_t highest = INT64_MIN;
};

// The writing pass: every levelled height less `shift`, modulo 65536 until
// shifted in place; or, with `clamped`, clamped at 65535 and counted. Finds
// the lowest and highest heights in exact arithmetic.
height_span write_levelled(file_reader& ipt, sample_walker& image, file_writer& opt, const fixed_terms& t,
                           std::int32_t first, std::int16_t points, std::int16_t lines, std::int64_t shift,
                           progress& meter, std::int64_t* clamped) {
  height_span span;
  std::int64_t lo = span.lowest, hi = span.highest, over = 0;
  const auto levelled = [&](std::uint16_t z, std::int64_t row, std::int64_t column) {
    const std::int64_t v = ((std::int64_t{z} << 16) - row - column + 32768) >> 16;  // >> floors
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    std::int64_t out = v - shift;
    if (clamped != nullptr && out > 65535) {
      ++over;
      out = 65535;
    }
    return static_cast<std::uint16_t>(out & 0xFFFF);  // modulo 65536
  };
  ipt.seek(first);
  meter.start("levelling", lines);
  for (std::int32_t y = 0; y < lines; ++y) {
    const std::int64_t row = t.row[static_cast<std::size_t>(y)];
    const std::int64_t* column = t.column.data();
    image.rewrite(
        points, opt,
        [&](const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
          for (std::size_t i = 0; i < n; ++i) store_sample(out + 2 * i, levelled(sample_at(in + 2 * i), row, *column++));
        },
        sample_walker::keep::read);
    meter.update(y + 1);
  }
  meter.finish();
  if (clamped != nullptr) *clamped = over;
  return height_span{lo, hi};
}

}  // namespace

level_report level(std::int32_t first, const std::string& stm, std::int16_t points,
                   std::int16_t lines, std::size_t buffer_size, progress& meter,
                   std::span<const file_id> keep, level_method method) {
  file_reader ipt(stm, text::image_open, buffer_size);
  std::vector<file_id> kept(keep.begin(), keep.end());
  kept.push_back(ipt.id());
  std::optional<file_writer> opt(std::in_place, level_file, text::level_open, buffer_size, kept);
  level_report report{ipt.size(), ipt.id(), 0, 0, 0};
  opt->reserve(std::int64_t{2} * points * lines);
  sample_walker image(ipt);
  if (method == level_method::edges) {
    const span16 written = level_by_edges(ipt, *opt, image, first, points, lines, meter);
    report.lowest = written.lowest;
    report.highest = written.highest;
    ipt.close();
    opt->close();
    return report;
  }

  ipt.seek(first);
  std::uint16_t lowest_sample = 0;
  const fixed_terms t = to_fixed(estimate(image, method, points, lines, meter, lowest_sample));
  // Without a plane the lowest height is known before the writing pass.
  const std::int64_t shift = method == level_method::none ? lowest_sample : 0;
  const height_span span = write_levelled(ipt, image, *opt, t, first, points, lines, shift, meter, nullptr);
  opt->close();
  opt.reset();
  // Shifted, the lowest is 0 and the highest the span, clamped at 65535.
  report.highest = static_cast<std::uint16_t>(std::min<std::int64_t>(span.highest - (method == level_method::none ? shift : span.lowest), 65535));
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
