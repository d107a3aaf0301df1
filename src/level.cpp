// The levelling methods: the edge averages, and the methods that estimate
// their terms from every sample.
#include "level.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "terraces.h"
#include "workers.h"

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

// Hands the samples of a pass over the whole image to `each(bytes, n, x, y)`
// a piece of one row at a time: from column x of row y on, n samples.
struct row_cursor {
  std::size_t points;
  std::size_t x = 0;
  std::int32_t y = 0;

  template <typename Each>
  void split(std::uint8_t* bytes, std::size_t n, Each&& each) {
    while (n > 0) {
      const std::size_t take = std::min(n, points - x);
      each(bytes, take, x, y);
      bytes += 2 * take;
      n -= take;
      x += take;
      if (x == points) {
        x = 0;
        ++y;
      }
    }
  }
};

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

// Counts the heights of n samples: a lookup and an increment each, which
// no vector unit widens, in the block the kernel has just left in the cache.
// Every other sample goes to a second half of `counts`, so that two equal
// neighbours do not wait for each other's increment; the halves are added
// when levelling is done.
void count_heights(const std::uint8_t* bytes, std::size_t n, histogram* counts) {
  if (counts == nullptr) return;
  std::uint32_t* const even = counts->data();
  std::uint32_t* const odd = even + 65536;
  std::size_t i = 0;
  for (; i + 1 < n; i += 2) {
    ++even[sample_at(bytes + 2 * i)];
    ++odd[sample_at(bytes + 2 * i + 2)];
  }
  if (i < n) ++even[sample_at(bytes + 2 * i)];
}

// How levelling counts the heights it writes, when asked to: in the pass, or,
// for a large image, beside it.
struct counting {
  histogram* in_pass = nullptr;  // two halves (count_heights)
  histogram* beside = nullptr;   // 65536 counts, counted beside the pass
  unsigned threads = 0;          // the threads that count beside it
  bool whole = true;             // false: the file changed under the pass
};

// Levels one whole row of the scan in place, as the levelling pass does.
using row_leveller = std::function<void(std::int32_t y, std::uint8_t* row)>;

// Runs the levelling `pass` on this thread; where `c` counts beside it, a
// few threads meanwhile read the scan image file a band of rows each, level
// each row again by `level_row` and count its heights. The pass is bound by
// its reads and writes; the count, a lookup and an increment a sample that
// no vector unit widens, cost it more than its levelling did. The counts are
// those written unless a read on either side came short (the file shrank
// meanwhile): then `whole` turns false.
void run_pass(file_reader& ipt, const geometry& g, counting& c, const std::function<void()>& pass,
              const row_leveller& level_row) {
  if (c.beside == nullptr) {
    pass();
    return;
  }
  std::vector<histogram> partial(c.threads, histogram(65536));
  const auto points = static_cast<std::size_t>(g.points);
  bool bands_whole = true;
  run_together(2, [&](unsigned w) {
    if (w == 0) {
      pass();
      return;
    }
    bands_whole = read_in_bands(ipt, g, c.threads, [&](unsigned band, std::int32_t y, std::uint8_t* row) {
      level_row(y, row);
      add_counts(row, points, partial[band].data());
    });
  });
  c.whole = bands_whole && !ipt.ran_short();
  for (const histogram& h : partial)
    for (std::size_t v = 0; v < 65536; ++v) (*c.beside)[v] += h[v];
}

// The levelling of the edge averages. Returns the lowest and highest sample
// written, and counts them as `c` says.
height_range level_by_edges(file_reader& ipt, file_writer& opt, sample_walker& image, const geometry& g,
                            kernels use, progress& meter, counting& c) {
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
  const float gradient2 = slope(liney1, liney2, points);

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
        count_heights(at, k, c.in_pass);
        if (x + k == rows.points) {
          meter.update(y + 1);
          xlevel = static_cast<std::uint16_t>(plane_term(y + 2, gradient));
        }
      });
    });
  };
  run_pass(ipt, g, c, pass, [&](std::int32_t y, std::uint8_t* row) {
    height_range ignored{65535, 0};
    kernel(row, rows.points, static_cast<std::uint16_t>(plane_term(y + 1, gradient)), column_terms.data(), &ignored);
  });
  meter.finish();
  return written;
}

// The other methods estimate from the image what each row and each column
// loses, then subtract it:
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

// How many of n samples are at most t. A row has at most 32767, so the
// count fits the samples' own 16 bits, and the vector unit counts sixteen
// at a time.
STM2BMP_INLINE std::uint32_t count_at_most(const std::uint16_t* row, std::size_t n, std::uint16_t t) {
  std::uint16_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count = static_cast<std::uint16_t>(count + (row[i] <= t ? 1 : 0));
  return count;
}

// The least of n samples above t, where one is. Less t + 1 and modulo 65536,
// a sample above t lies below 65535 - t and one at or below it from there
// up: a plain minimum, which widens.
STM2BMP_INLINE std::uint16_t least_above(const std::uint16_t* row, std::size_t n, std::uint16_t t) {
  const auto base = static_cast<std::uint16_t>(t + 1);
  std::uint16_t least = 65535;
  for (std::size_t i = 0; i < n; ++i) least = std::min(least, static_cast<std::uint16_t>(row[i] - base));
  return static_cast<std::uint16_t>(least + base);  // wraps back
}

// The median of a row, doubled so that the mean of two middle values stays
// an integer: a search between the row's lowest and highest sample for the
// least height with more than `rank` samples at or below it, each step one
// count of the row (which the vector unit makes cheap, and a row's heights
// span a few thousand units: a dozen steps), then the next height above it
// where the row has two middle values.
// `guess` (the row before's lower middle value) brackets the search first:
// the median moves little from row to row, and a few counts at doubling
// distances from the guess close in on it sooner than halving the row's span.
std::int32_t doubled_median(const std::vector<std::uint16_t>& row, height_range span, kernels use,
                            std::uint16_t& guess) {
  const auto count = twice<count_at_most>::pick(use);
  const std::size_t n = row.size(), lower_rank = (n - 1) / 2, upper_rank = n / 2;
  // The lower middle value lies in [lo, hi] throughout.
  std::uint32_t lo = span.min, hi = span.max;
  if (guess >= lo && guess <= hi) {
    const bool at_or_above = count(row.data(), n, guess) > lower_rank;
    if (at_or_above) hi = guess; else lo = guess + 1u;
    for (std::uint32_t step = 16; lo < hi; step *= 2) {
      if (at_or_above) {
        if (guess < lo + step) break;
        const std::uint32_t t = guess - step;
        if (count(row.data(), n, static_cast<std::uint16_t>(t)) > lower_rank) { hi = t; } else { lo = t + 1; break; }
      } else {
        if (guess + step > hi) break;
        const std::uint32_t t = guess + step;
        if (count(row.data(), n, static_cast<std::uint16_t>(t)) > lower_rank) { hi = t; break; } else { lo = t + 1; }
      }
    }
  }
  while (lo < hi) {
    const std::uint32_t mid = (lo + hi) / 2;
    if (count(row.data(), n, static_cast<std::uint16_t>(mid)) > lower_rank) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  const auto lower = static_cast<std::uint16_t>(lo);
  guess = lower;
  std::uint16_t upper = lower;
  if (upper_rank != lower_rank && count(row.data(), n, lower) <= upper_rank)
    upper = twice<least_above>::pick(use)(row.data(), n, lower);
  return std::int32_t{lower} + upper;
}

// The row kept for its median, from column x0, with its lowest and highest.
STM2BMP_INLINE void keep_row(const std::uint8_t* in, std::size_t n, std::uint16_t* row, height_range* span) {
  std::uint16_t lo = span->min, hi = span->max;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t z = sample_at(in + 2 * i);
    row[i] = z;
    lo = std::min(lo, z);
    hi = std::max(hi, z);
  }
  *span = {lo, hi};
}

// The sums of z and x z over n samples from column x0 of a row (at most
// 32767 x 32767 x 65535 each: they fit in 64 bits).
STM2BMP_INLINE void sum_heights(const std::uint8_t* in, std::size_t n, std::size_t x0, std::int64_t* z,
                                std::int64_t* xz) {
  std::int64_t sz = 0, sxz = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t v = sample_at(in + 2 * i);
    sz += v;
    sxz += static_cast<std::int64_t>(static_cast<std::uint32_t>(i) * v);  // below 32767 x 65535: 32 bits
  }
  *z += sz;
  *xz += sxz + static_cast<std::int64_t>(x0) * sz;
}

// The lowest and highest of n samples.
STM2BMP_INLINE void sample_span(const std::uint8_t* in, std::size_t n, height_range* span) {
  std::uint16_t lo = span->min, hi = span->max;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t v = sample_at(in + 2 * i);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  *span = {lo, hi};
}

// The estimating pass's work on rows, a piece of a row at a time; one for
// each thread the pass runs on.
class estimator {
 public:
  estimator(const level_request& request, std::int16_t points, terms& t)
      : method_(request.method),
        use_(request.use),
        t_(&t),
        row_(method_ == level_method::rows ? static_cast<std::size_t>(points) : 0),
        sum_(twice<sum_heights>::pick(use_)),
        span_(twice<sample_span>::pick(use_)),
        keep_(twice<keep_row>::pick(use_)) {}

  plane_sums sums;
  height_range samples{65535, 0};  // for none: the lowest and highest sample

  void piece(const std::uint8_t* in, std::size_t n) {
    if (method_ == level_method::none) {
      span_(in, n, &samples);
    } else {
      sum_(in, n, x_, &row_z_, &row_xz_);
    }
    if (method_ == level_method::rows) keep_(in, n, row_.data() + x_, &row_span_);
    x_ += n;
  }

  void end_row(std::int32_t y) {
    if (method_ != level_method::none) {
      if (method_ == level_method::rows) {
        // The aligned heights 2 z - median2 in place of z.
        const std::int32_t median2 = doubled_median(row_, row_span_, use_, guess_);
        t_->row[static_cast<std::size_t>(y)] = median2 / 2.0;
        const auto points = static_cast<std::int64_t>(x_);
        row_z_ = 2 * row_z_ - points * median2;
        row_xz_ = 2 * row_xz_ - points * (points - 1) / 2 * median2;
      }
      sums.z += row_z_;
      sums.xz += row_xz_;
      sums.yz += std::int64_t{y} * row_z_;
    }
    row_span_ = {65535, 0};
    row_z_ = row_xz_ = 0;
    x_ = 0;
  }

  // What another thread's estimator found, taken in.
  void add(const estimator& other) {
    sums.z += other.sums.z;
    sums.xz += other.sums.xz;
    sums.yz += other.sums.yz;
    samples = {std::min(samples.min, other.samples.min), std::max(samples.max, other.samples.max)};
  }

 private:
  level_method method_;
  kernels use_;
  terms* t_;                        // each row's median goes to t_->row
  std::vector<std::uint16_t> row_;  // rows: the row kept for its median
  decltype(twice<sum_heights>::pick(kernels::best)) sum_;
  decltype(twice<sample_span>::pick(kernels::best)) span_;
  decltype(twice<keep_row>::pick(kernels::best)) keep_;
  height_range row_span_{65535, 0};
  std::int64_t row_z_ = 0, row_xz_ = 0;  // the row's sums of z and x z
  std::size_t x_ = 0;                    // column of the next piece
  std::uint16_t guess_ = 0;  // the row before's median, where the next one's search begins
};

// Threads a reading pass over the image takes: one for a small image.
unsigned reading_threads(const geometry& g, const level_request& request) {
  if (image_bytes(g) < request.threads_from) return 1;
  return request.threads > 0 ? request.threads : threads_for(most_reading_threads);
}

// The estimating pass: reads the image once, row by row. Finds the lowest
// and highest sample on the way.
terms estimate(file_reader& ipt, sample_walker& image, const geometry& g, const level_request& request,
               progress& meter, height_range& samples) {
  const std::int16_t points = g.points, lines = g.lines;
  terms t{std::vector<double>(static_cast<std::size_t>(lines)), std::vector<double>(static_cast<std::size_t>(points))};
  std::vector<estimator> workers;
  for (unsigned w = reading_threads(g, request); w > 0; --w) workers.emplace_back(request, points, t);
  const auto count = static_cast<unsigned>(workers.size());
  const auto each_row = [&](unsigned w, std::int32_t y, const std::uint8_t* row) {
    workers[w].piece(row, static_cast<std::size_t>(points));
    workers[w].end_row(y);
  };
  const bool banded = count > 1 && read_in_bands(ipt, g, count, each_row, meter, 0, &image);
  if (banded) {
    for (std::size_t w = 1; w < workers.size(); ++w) workers[0].add(workers[w]);
  } else {
    workers.clear();
    workers.emplace_back(request, points, t);
    ipt.seek(g.first);
    for (std::int32_t y = 0; y < lines; ++y) {
      image.walk(points, [&](const std::uint8_t* in, std::size_t n) {
        workers[0].piece(in, n);
        return n;
      });
      workers[0].end_row(y);
      meter.update(y + 1);
    }
  }
  samples = workers[0].samples;
  const double unit = request.method == level_method::rows ? 2 : 1;
  if (request.method != level_method::none) add_plane(workers[0].sums, unit, points, lines, t);
  return t;
}

// A term in fixed point, 16 bits after the point, as whole * 2^16 + part
// with 0 <= part < 2^16, so that the passes that take the terms off do
// 32-bit integer work alone:
//
//   height = (z 2^16 - row - column + 2^15) >> 16
//          = z - row.whole - column.whole + ((2^15 - row.part - column.part) >> 16)
//
// is the levelled height rounded to the nearest integer (>> floors), and the
// last shift gives -2, -1 or 0.
struct fixed_terms {
  std::vector<std::int32_t> row_whole, row_part;
  std::vector<std::int32_t> column_whole, column_part;
};

fixed_terms to_fixed(const terms& t) {
  fixed_terms f;
  const auto fix = [](double v, std::vector<std::int32_t>& whole, std::vector<std::int32_t>& part) {
    const auto q = static_cast<std::int64_t>(std::llround(v * 65536.0));
    whole.push_back(static_cast<std::int32_t>(q >> 16));  // floors
    part.push_back(static_cast<std::int32_t>(q & 0xFFFF));
  };
  for (const double v : t.row) fix(v, f.row_whole, f.row_part);
  for (const double v : t.column) fix(v, f.column_whole, f.column_part);
  return f;
}

// The terms of one row, from column x on.
struct row_terms {
  std::int32_t whole;
  std::int32_t half_less_part;  // 2^15 - row.part
  const std::int32_t* column_whole;
  const std::int32_t* column_part;
};

// The kernels take the terms apart into locals: the bytes they write may
// alias anything, and the compiler would load every term again after each
// store.
STM2BMP_INLINE std::int32_t levelled(std::uint16_t z, std::int32_t whole, std::int32_t half_less_part,
                                     std::int32_t column_whole, std::int32_t column_part) {
  return z - whole - column_whole + ((half_less_part - column_part) >> 16);
}

// The lowest and highest levelled height of n samples.
STM2BMP_INLINE void levelled_span(const std::uint8_t* in, std::size_t n, const row_terms* r, std::int32_t* lo,
                                  std::int32_t* hi) {
  const std::int32_t whole = r->whole, half = r->half_less_part;
  const std::int32_t* __restrict cw = r->column_whole;
  const std::int32_t* __restrict cp = r->column_part;
  std::int32_t l = *lo, h = *hi;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t v = levelled(sample_at(in + 2 * i), whole, half, cw[i], cp[i]);
    l = std::min(l, v);
    h = std::max(h, v);
  }
  *lo = l;
  *hi = h;
}

// The levelled heights of n samples less `lowest`, in place, the ones past
// 65535 clamped and counted.
STM2BMP_INLINE void shift_levelled(std::uint8_t* __restrict bytes, std::size_t n, const row_terms* r,
                                   std::int32_t lowest, std::int64_t* clamped) {
  const std::int32_t whole = r->whole + lowest, half = r->half_less_part;
  const std::int32_t* __restrict cw = r->column_whole;
  const std::int32_t* __restrict cp = r->column_part;
  std::int32_t over = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t v = levelled(sample_at(bytes + 2 * i), whole, half, cw[i], cp[i]);  // 0 <= v
    over += v > 65535 ? 1 : 0;
    store_sample(bytes + 2 * i, static_cast<std::uint16_t>(std::min(v, 65535)));
  }
  *clamped += over;
}

// The lowest and highest levelled height found by one thread.
struct height_bounds {
  std::int32_t lo = INT32_MAX, hi = INT32_MIN;
};

row_terms terms_of_row(const fixed_terms& t, std::int32_t y, std::size_t x) {
  const auto r = static_cast<std::size_t>(y);
  return {t.row_whole[r], 32768 - t.row_part[r], t.column_whole.data() + x, t.column_part.data() + x};
}

// Levelling by a method that estimates its terms: the estimating pass, a pass
// for the lowest and highest levelled height, and the writing pass, each a
// read of the image; "level.bin" is written once, already shifted.
level_report level_by_terms(file_reader& ipt, file_writer& opt, sample_walker& image, const geometry& g,
                            const level_request& request, progress& meter, counting& c) {
  const std::int16_t points = g.points, lines = g.lines;
  const bool none = request.method == level_method::none;
  ipt.seek(g.first);
  meter.start("estimating", (none ? 1 : 2) * std::int64_t{lines});
  height_range samples;
  terms estimated;
  if (request.method == level_method::terraces) {
    terrace_terms found = fit_terraces(ipt, image, g, request.use, meter);
    estimated = {std::move(found.row), std::move(found.column)};
  } else {
    estimated = estimate(ipt, image, g, request, meter, samples);
  }
  const fixed_terms t = to_fixed(estimated);

  std::int32_t lo = INT32_MAX, hi = INT32_MIN;
  if (none) {
    // Without terms the heights are the samples.
    lo = samples.min;
    hi = samples.max;
  } else {
    const auto span = twice<levelled_span>::pick(request.use);
    std::vector<height_bounds> workers(reading_threads(g, request));
    const auto count = static_cast<unsigned>(workers.size());
    const auto each_row = [&](unsigned w, std::int32_t y, const std::uint8_t* row) {
      const row_terms r = terms_of_row(t, y, 0);
      span(row, static_cast<std::size_t>(points), &r, &workers[w].lo, &workers[w].hi);
    };
    const bool banded = count > 1 && read_in_bands(ipt, g, count, each_row, meter, lines, &image);
    if (!banded) {
      workers.assign(1, {});
      ipt.seek(g.first);
      for (std::int32_t y = 0; y < lines; ++y) {
        std::size_t x = 0;
        image.walk(points, [&](const std::uint8_t* in, std::size_t n) {
          const row_terms r = terms_of_row(t, y, x);
          span(in, n, &r, &workers[0].lo, &workers[0].hi);
          x += n;
          return n;
        });
        meter.update(lines + y + 1);
      }
    }
    for (const height_bounds& b : workers) {
      lo = std::min(lo, b.lo);
      hi = std::max(hi, b.hi);
    }
  }

  ipt.seek(g.first);
  meter.start("levelling", lines);
  const auto shift = twice<shift_levelled>::pick(request.use);
  level_report report;
  row_cursor rows{static_cast<std::size_t>(points)};
  const auto pass = [&] {
    image.rewrite_into(
        std::int64_t{points} * lines, opt,
        [&](std::uint8_t* bytes, std::size_t n) {
          rows.split(bytes, n, [&](std::uint8_t* at, std::size_t k, std::size_t x, std::int32_t y) {
            const row_terms r = terms_of_row(t, y, x);
            shift(at, k, &r, lo, &report.clamped);
            count_heights(at, k, c.in_pass);
            if (x + k == rows.points) meter.update(y + 1);
          });
        },
        sample_walker::keep::read);
  };
  run_pass(ipt, g, c, pass, [&](std::int32_t y, std::uint8_t* row) {
    const row_terms r = terms_of_row(t, y, 0);
    std::int64_t ignored = 0;
    shift(row, rows.points, &r, lo, &ignored);
  });
  meter.finish();
  // Shifted, the lowest is 0 and the highest the span, clamped at 65535.
  report.written = {0, static_cast<std::uint16_t>(std::min<std::int64_t>(std::int64_t{hi} - lo, 65535))};
  return report;
}

}  // namespace

level_report level(file_reader& ipt, file_writer& opt, const geometry& g, const level_request& request,
                   progress& meter) {
  sample_walker image(ipt);
  // A large image whose file holds it all is counted beside the pass.
  const bool beside = request.count_heights && image_bytes(g) >= request.threads_from && ipt.size() >= image_end(g);
  histogram halves(request.count_heights && !beside ? 2 * 65536 : 0), counts(beside ? 65536 : 0);
  counting c;
  if (request.count_heights) {
    if (beside) {
      c.beside = &counts;
      c.threads = std::max(1u, reading_threads(g, request) - 1);  // one reads for the pass
    } else {
      c.in_pass = &halves;
    }
  }
  level_report report;
  if (request.method == level_method::edges) {
    report.written = level_by_edges(ipt, opt, image, g, request.use, meter, c);
  } else {
    report = level_by_terms(ipt, opt, image, g, request, meter, c);
  }
  if (c.in_pass != nullptr) {
    for (std::size_t v = 0; v < 65536; ++v) halves[v] += halves[65536 + v];
    report.counts.assign(halves.begin(), halves.begin() + 65536);
  }
  if (c.beside != nullptr && c.whole) report.counts = std::move(counts);
  return report;
}

}  // namespace stm2bmp
