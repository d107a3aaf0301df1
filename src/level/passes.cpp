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
      level_row(band, y, row);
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

// How the levelled heights go into 16 bits: less the lowest, and then either
// clamped at 65535 or, where `scale` is not 0, times it and rounded, which
// puts the span onto 0..65535 exactly.
struct heights_fit {
  std::int32_t lowest = 0;
  double scale = 0;
};

// A levelled height less the lowest, 0 <= u <= span, fitted: at most 65535
// however the product rounds.
STM2BMP_INLINE std::uint16_t fitted(std::int32_t u, double scale) {
  const auto q = static_cast<std::int32_t>(static_cast<double>(u) * scale + 0.5);
  return static_cast<std::uint16_t>(std::min(q, 65535));
}

// The levelled heights of n samples fitted, in place.
STM2BMP_INLINE void stretch_levelled(std::uint8_t* __restrict bytes, std::size_t n, const row_terms* r,
                                     std::int32_t lowest, double scale) {
  const std::int32_t whole = r->whole + lowest, half = r->half_less_part;
  const std::int32_t* __restrict cw = r->column_whole;
  const std::int32_t* __restrict cp = r->column_part;
  for (std::size_t i = 0; i < n; ++i)
    store_sample(bytes + 2 * i, fitted(levelled(sample_at(bytes + 2 * i), whole, half, cw[i], cp[i]), scale));
}

row_terms terms_of_row(const fixed_terms& t, std::int32_t y, std::size_t x) {
  const auto r = static_cast<std::size_t>(y);
  return {t.row_whole[r], 32768 - t.row_part[r], t.column_whole.data() + x, t.column_part.data() + x};
}

// One row's background where it bends along the row, from column x on: the
// row term in a whole part and the rest, and each bend's weight in the row
// and its values from x on.
struct bent_row {
  std::int32_t whole;  // the row term, floored
  float part;          // the rest of it, 0 <= part < 1
  std::size_t count;
  const float* weight;
  const float* along;  // bend k's values at along[k stride] on
  std::size_t stride;
  bool tame;  // the part and the bends stay within 2^28 of 0 all along the row
};

// The levelled heights of n samples where the background bends, a block at
// a time: z - whole - round(part + the sum of the bends), the sum in single
// precision eight samples at a time (bend by bend, in registers: `count` is
// the number of bends) and rounded to the nearest (half to even) by the
// vector unit, the rest whole numbers. The sum errs by its size times 2^-24
// or so (a thousandth of a unit for a bow of 16000): a height lies a unit
// off its exact rounding only where the background's fraction lies that
// close to a half.
constexpr std::size_t bent_block = 256;

template <std::size_t count>
STM2BMP_INLINE void bent_heights(const std::uint8_t* in, std::size_t n, const bent_row* r,
                                 std::int32_t* __restrict out) {
  float weight[count + 1];  // one spare, so that no array is empty
  for (std::size_t k = 0; k < count; ++k) weight[k] = r->weight[k];
  const float part = r->part;
  const std::int32_t whole = r->whole;
  const float* __restrict along = r->along;
  const std::size_t stride = r->stride;
  const auto bend = [&](std::size_t i) {
    float b = part;
    for (std::size_t k = 0; k < count; ++k) b += weight[k] * along[k * stride + i];
    return b;
  };
  if (r->tame) {
    for (std::size_t i = 0; i < n; ++i)
      out[i] = sample_at(in + 2 * i) - whole - static_cast<std::int32_t>(std::nearbyint(bend(i)));
  } else {
    // A row that is not tame has its bends clamped, so that every
    // conversion is defined (never on a fit of 16-bit heights).
    for (std::size_t i = 0; i < n; ++i) {
      const float b = std::min(std::max(bend(i), -268435456.0f), 268435456.0f);
      out[i] = sample_at(in + 2 * i) - whole - static_cast<std::int32_t>(std::nearbyint(b));
    }
  }
}

// The levelled heights of n samples where the background bends, a block at
// a time, each block handed to `take(a, v, m)`: m heights v from sample a on.
template <std::size_t count, typename Take>
STM2BMP_INLINE void bent_blocks(const std::uint8_t* in, std::size_t n, const bent_row* r, Take&& take) {
  std::int32_t v[bent_block];
  for (std::size_t a = 0; a < n; a += bent_block) {
    const std::size_t m = std::min(bent_block, n - a);
    bent_row block = *r;
    block.along += a;
    bent_heights<count>(in + 2 * a, m, &block, v);
    take(a, v, m);
  }
}

template <std::size_t count>
STM2BMP_INLINE void bent_span(const std::uint8_t* in, std::size_t n, const bent_row* r, std::int32_t* lo,
                              std::int32_t* hi) {
  std::int32_t l = *lo, h = *hi;
  bent_blocks<count>(in, n, r, [&](std::size_t, const std::int32_t* v, std::size_t m) {
    for (std::size_t i = 0; i < m; ++i) {
      l = std::min(l, v[i]);
      h = std::max(h, v[i]);
    }
  });
  *lo = l;
  *hi = h;
}

template <std::size_t count>
STM2BMP_INLINE void bent_shift(std::uint8_t* bytes, std::size_t n, const bent_row* r, std::int32_t lowest,
                               std::int64_t* clamped) {
  std::int32_t over = 0;
  bent_blocks<count>(bytes, n, r, [&](std::size_t a, const std::int32_t* v, std::size_t m) {
    for (std::size_t i = 0; i < m; ++i) {
      const std::int32_t u = v[i] - lowest;  // 0 <= u
      over += u > 65535 ? 1 : 0;
      store_sample(bytes + 2 * (a + i), static_cast<std::uint16_t>(std::min(u, 65535)));
    }
  });
  *clamped += over;
}

template <std::size_t count>
STM2BMP_INLINE void bent_stretch(std::uint8_t* bytes, std::size_t n, const bent_row* r, std::int32_t lowest,
                                 double scale) {
  bent_blocks<count>(bytes, n, r, [&](std::size_t a, const std::int32_t* v, std::size_t m) {
    for (std::size_t i = 0; i < m; ++i) store_sample(bytes + 2 * (a + i), fitted(v[i] - lowest, scale));
  });
}

using bent_span_kernel = void (*)(const std::uint8_t*, std::size_t, const bent_row*, std::int32_t*, std::int32_t*);
using bent_shift_kernel = void (*)(std::uint8_t*, std::size_t, const bent_row*, std::int32_t, std::int64_t*);
using bent_stretch_kernel = void (*)(std::uint8_t*, std::size_t, const bent_row*, std::int32_t, double);

// The bent kernels for `count` bends (none past the highest degree), as
// `use` asks.
struct bent_kernels {
  bent_span_kernel span = nullptr;
  bent_shift_kernel shift = nullptr;
  bent_stretch_kernel stretch = nullptr;
};

template <std::size_t... counts>
bent_kernels pick_bent(std::size_t count, kernels use, std::index_sequence<counts...>) {
  bent_kernels picked;
  ((picked = counts == count ? bent_kernels{twice<bent_span<counts>>::pick(use), twice<bent_shift<counts>>::pick(use),
                                            twice<bent_stretch<counts>>::pick(use)}
                             : picked),
   ...);
  return picked;
}

// What a thread keeps of the row in hand where the background bends.
struct bent_scratch {
  std::int32_t y = -1;  // the row whose weights it holds
  std::vector<double> weights;
  std::vector<float> single;  // the same in single precision
};

// The levelling of a piece of a row, by the fixed terms or, where the
// background bends, by the bent kernels.
class row_levelling {
 public:
  row_levelling(const terms& t, kernels use)
      : t_(t),
        fixed_(to_fixed(t)),
        span_(twice<levelled_span>::pick(use)),
        shift_(twice<shift_levelled>::pick(use)),
        stretch_(twice<stretch_levelled>::pick(use)),
        bent_(pick_bent(t.bends, use, std::make_index_sequence<static_cast<std::size_t>(most_poly_degree) + 1>())) {
    const std::size_t points = t.column.size();
    for (std::size_t k = 0; k < t.bends; ++k) {
      double most = 0;
      for (std::size_t x = 0; x < points; ++x) most = std::max(most, std::abs(double{t.along[k * points + x]}));
      along_most_.push_back(most);
    }
  }

  // The lowest and highest levelled height of n samples of row y from column x.
  void span(const std::uint8_t* in, std::size_t n, std::int32_t y, std::size_t x, std::int32_t* lo, std::int32_t* hi,
            bent_scratch& s) const {
    if (t_.bends == 0) {
      const row_terms r = terms_of_row(fixed_, y, x);
      span_(in, n, &r, lo, hi);
    } else {
      const bent_row r = bent(y, x, s);
      bent_.span(in, n, &r, lo, hi);
    }
  }

  // Levels n samples of row y from column x in place, fitted as `fit` says.
  void shift(std::uint8_t* bytes, std::size_t n, std::int32_t y, std::size_t x, const heights_fit& fit,
             std::int64_t* clamped, bent_scratch& s) const {
    if (t_.bends == 0) {
      const row_terms r = terms_of_row(fixed_, y, x);
      if (fit.scale == 0) {
        shift_(bytes, n, &r, fit.lowest, clamped);
      } else {
        stretch_(bytes, n, &r, fit.lowest, fit.scale);
      }
    } else {
      const bent_row r = bent(y, x, s);
      if (fit.scale == 0) {
        bent_.shift(bytes, n, &r, fit.lowest, clamped);
      } else {
        bent_.stretch(bytes, n, &r, fit.lowest, fit.scale);
      }
    }
  }

 private:
  bent_row bent(std::int32_t y, std::size_t x, bent_scratch& s) const {
    const std::size_t count = t_.bends;
    if (s.y != y) {
      s.y = y;
      s.weights.resize(count);
      s.single.resize(count);
      t_.weigh(y, s.weights.data());
      for (std::size_t k = 0; k < count; ++k) s.single[k] = static_cast<float>(s.weights[k]);
    }
    // The row term within 2^28 of 0, whatever the fit; |part + bends| is at
    // most 1 + the sum of |weight| max |along|.
    const double base = std::clamp(t_.row[static_cast<std::size_t>(y)], -268435456.0, 268435456.0);
    const double whole = std::floor(base);
    double most = 1;
    for (std::size_t k = 0; k < count; ++k) most += std::abs(s.weights[k]) * along_most_[k];
    return {static_cast<std::int32_t>(whole), static_cast<float>(base - whole), count, s.single.data(),
            t_.along.data() + x, t_.column.size(), most < 268435456.0};
  }

  const terms& t_;
  fixed_terms fixed_;
  std::vector<double> along_most_;  // the largest |value| of each bend
  decltype(twice<levelled_span>::pick(kernels::best)) span_;
  decltype(twice<shift_levelled>::pick(kernels::best)) shift_;
  decltype(twice<stretch_levelled>::pick(kernels::best)) stretch_;
  bent_kernels bent_;
};

// The lowest and highest levelled height found by one thread.
struct height_bounds {
  std::int32_t lo = INT32_MAX, hi = INT32_MIN;
  bent_scratch scratch;
};

}  // namespace

level_report level_by_terms(file_reader& ipt, file_writer& opt, sample_walker& image, const geometry& g,
                            const level_request& request, progress& meter, counting& c,
                            const estimating_method& method) {
  const std::int16_t points = g.points, lines = g.lines;
  ipt.seek(g.first);
  const std::int64_t estimated_rows = method.passes * std::int64_t{lines};
  meter.start("estimating", estimated_rows + (method.takes_nothing_off ? 0 : lines));
  const terms estimated = method.estimate(scan_pass{ipt, image, g, request, meter});
  const row_levelling t(estimated, request.use);

  std::int32_t lo = INT32_MAX, hi = INT32_MIN;
  if (estimated.samples) {
    // Without terms the heights are the samples.
    lo = estimated.samples->min;
    hi = estimated.samples->max;
  } else {
    std::vector<height_bounds> workers(reading_threads(g, request));
    const auto count = static_cast<unsigned>(workers.size());
    const auto each_row = [&](unsigned w, std::int32_t y, const std::uint8_t* row) {
      t.span(row, static_cast<std::size_t>(points), y, 0, &workers[w].lo, &workers[w].hi, workers[w].scratch);
    };
    const bool banded = count > 1 && read_in_bands(ipt, g, count, each_row, meter, estimated_rows, &image);
    if (!banded) {
      workers.assign(1, {});
      ipt.seek(g.first);
      for (std::int32_t y = 0; y < lines; ++y) {
        std::size_t x = 0;
        image.walk(points, [&](const std::uint8_t* in, std::size_t n) {
          t.span(in, n, y, x, &workers[0].lo, &workers[0].hi, workers[0].scratch);
          x += n;
          return n;
        });
        meter.update(estimated_rows + y + 1);
      }
    }
    for (const height_bounds& b : workers) {
      lo = std::min(lo, b.lo);
      hi = std::max(hi, b.hi);
    }
  }

  level_report report;
  report.chose = estimated.chose;
  heights_fit fit{lo, 0};
  if (request.fit_span) {
    report.span = static_cast<double>(std::int64_t{hi} - lo);
    if (hi > lo) fit.scale = 65535.0 / report.span;
  }
  ipt.seek(g.first);
  meter.start("levelling", lines);
  row_cursor rows{static_cast<std::size_t>(points)};
  bent_scratch scratch;
  const auto pass = [&] {
    image.rewrite_into(
        std::int64_t{points} * lines, opt,
        [&](std::uint8_t* bytes, std::size_t n) {
          rows.split(bytes, n, [&](std::uint8_t* at, std::size_t k, std::size_t x, std::int32_t y) {
            t.shift(at, k, y, x, fit, &report.clamped, scratch);
            count_written(at, k, c.in_pass);
            if (x + k == rows.points) meter.update(y + 1);
          });
        },
        sample_walker::keep::read);
  };
  std::vector<bent_scratch> beside(c.threads);
  run_pass(ipt, g, c, pass, [&](unsigned band, std::int32_t y, std::uint8_t* row) {
    std::int64_t ignored = 0;
    t.shift(row, rows.points, y, 0, fit, &ignored, beside[band]);
  });
  meter.finish();
  // Shifted, the lowest is 0 and the highest the span, clamped at 65535;
  // fitted, the highest is 65535 (0 for a flat image).
  const std::int64_t highest = fit.scale != 0 ? 65535 : std::min<std::int64_t>(std::int64_t{hi} - lo, 65535);
  report.written = {0, static_cast<std::uint16_t>(highest)};
  return report;
}

}  // namespace stm2bmp
