// The shared passes of the estimating methods: the threads that count beside
// the writing pass, and the terms taken off in fixed point.
#include "level/passes.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "simd.h"
#include "workers.h"

namespace stm2bmp {

// Counts the heights of n samples: a lookup and an increment each, which
// no vector unit widens, in the block the kernel has just left in the cache.
// Every other sample goes to a second half of `counts`, so that two equal
// neighbours do not wait for each other's increment; the halves are added
// when levelling is done.
void count_written(const std::uint8_t* bytes, std::size_t n, histogram* counts) {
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

// Threads a reading pass over the image takes: one for a small image.
unsigned reading_threads(const geometry& g, const level_request& request) {
  if (image_bytes(g) < request.threads_from) return 1;
  return request.threads > 0 ? request.threads : threads_for(most_reading_threads);
}

namespace {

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

}  // namespace

// Levelling by a method that estimates its terms: the estimating pass, a pass
// for the lowest and highest levelled height, and the writing pass, each a
// read of the image; "level.bin" is written once, already shifted.
level_report level_by_terms(file_reader& ipt, file_writer& opt, sample_walker& image, const geometry& g,
                            const level_request& request, progress& meter, counting& c,
                            const estimating_method& method) {
  const std::int16_t points = g.points, lines = g.lines;
  ipt.seek(g.first);
  meter.start("estimating", (method.takes_nothing_off ? 1 : 2) * std::int64_t{lines});
  const terms estimated = method.estimate(scan_pass{ipt, image, g, request, meter});
  const fixed_terms t = to_fixed(estimated);

  std::int32_t lo = INT32_MAX, hi = INT32_MIN;
  if (estimated.samples) {
    // Without terms the heights are the samples.
    lo = estimated.samples->min;
    hi = estimated.samples->max;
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
            count_written(at, k, c.in_pass);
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

}  // namespace stm2bmp
