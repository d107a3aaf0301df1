// The range scan, the grey tables and the mapping pass.
#include "grey_map.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#if STM2BMP_WIDE
#include <immintrin.h>
#endif

namespace stm2bmp {

height_range scan_range(file_reader& tzpt, std::int32_t pixels, progress& meter) {
  sample_walker samples(tzpt);
  const std::uint16_t value = sample_at(samples.next());
  // The first sample sets both. A sample above max cannot be below min, so
  // plain min and max give what "above max, else below min" gives.
  std::uint16_t min = value, max = value;
  std::int64_t done = 1;
  meter.start("range scan", pixels);
  samples.walk(std::int64_t{pixels} - 1, [&](const std::uint8_t* in, std::size_t n) {
    std::uint16_t lo = min, hi = max;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint16_t v = sample_at(in + 2 * i);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    min = lo;
    max = hi;
    meter.update(done += static_cast<std::int64_t>(n));
    return n;
  });
  meter.finish();
  return height_range{min, max};
}

histogram count_heights(file_reader& tzpt, std::int32_t pixels, progress& meter) {
  tzpt.seek(0);
  sample_walker samples(tzpt);
  histogram counts(65536);
  std::int64_t done = 0;
  meter.start("counting", pixels);
  samples.walk(pixels, [&](const std::uint8_t* in, std::size_t n) {
    add_counts(in, n, counts.data());
    meter.update(done += static_cast<std::int64_t>(n));
    return n;
  });
  meter.finish();
  return counts;
}

std::uint8_t scale(std::uint8_t high, std::uint8_t low, const height_range& r) {
  if (r.range() == 0) return 0;
  // Height above min, modulo 65536, widened with a zero high half.
  const std::int32_t value = static_cast<std::uint16_t>(sample_value(high, low) - r.min);
  // At most 65535 x 280 = 18349800: well inside 32 bits.
  const auto raw = static_cast<std::int16_t>(value * 280 / std::int32_t{r.range()});
  return raw > 255 ? std::uint8_t{255} : static_cast<std::uint8_t>(raw);
}

namespace {

// The grey of height v on the ramp from `lo` (black) to lo + span (white),
// span >= 1: 255 (d / span) rounded half up, d = v - lo held to [0, span],
// which makes the ends 0 and 255 with no test of their own.
std::uint8_t ramp_grey(std::uint16_t v, std::uint16_t lo, std::int32_t span) {
  const std::int32_t d = std::clamp(std::int32_t{v} - lo, 0, span);
  return static_cast<std::uint8_t>((510 * d + span) / (2 * span));
}

// Heights `lo` and below black, `hi` and above white, linear between and
// rounded to the nearest grey. With lo = hi, a two-step ramp; a percentile
// clip near 50 may even find hi below lo, and then lo is the step.
grey_table linear_table(std::uint16_t lo, std::uint16_t hi) {
  grey_table grey{};
  if (hi <= lo) {
    std::fill(grey.begin() + lo + 1, grey.end(), std::uint8_t{255});
    return grey;
  }
  for (std::uint32_t v = 0; v < 65536; ++v) grey[v] = ramp_grey(static_cast<std::uint16_t>(v), lo, hi - lo);
  return grey;
}

// The ends of the linear ramp a scale asks for; none for the legacy mapping
// and a flat image under full (all black).
std::optional<std::pair<std::uint16_t, std::uint16_t>> ramp_ends(const height_range& r, const grey_scale& greys,
                                                                  const histogram* counts) {
  using kind = grey_scale::kind;
  switch (greys.k) {
    case kind::full:
      if (r.range() == 0) return std::nullopt;
      return std::pair{r.min, r.max};
    case kind::clip:
      return percentiles(*counts, greys.percent);
    case kind::fixed:
      return std::pair{greys.lo, greys.hi};
    case kind::legacy:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::pair<std::uint16_t, std::uint16_t> percentiles(const histogram& counts, double percent) {
  std::uint64_t total = 0;
  for (const std::uint32_t c : counts) total += c;
  const double below = percent / 100.0 * static_cast<double>(total);
  const double above = (100.0 - percent) / 100.0 * static_cast<double>(total);
  std::uint16_t lo = 65535, hi = 65535;
  bool have_lo = false;
  std::uint64_t seen = 0;
  for (std::size_t v = 0; v < counts.size(); ++v) {
    seen += counts[v];
    if (!have_lo && static_cast<double>(seen) > below) {
      lo = static_cast<std::uint16_t>(v);
      have_lo = true;
    }
    if (static_cast<double>(seen) >= above) {
      hi = static_cast<std::uint16_t>(v);
      break;
    }
  }
  return {lo, hi};
}

std::pair<double, double> grey_ends(const height_range& r, const grey_scale& greys, const histogram* counts) {
  if (greys.k == grey_scale::kind::legacy) return {r.min, r.min + r.range() * 255.0 / 280.0};
  const auto ends = ramp_ends(r, greys, counts);
  if (!ends) return {r.min, r.min};
  return {ends->first, std::max(ends->first, ends->second)};
}

grey_table make_grey_table(const height_range& r, const grey_scale& greys, const histogram* counts) {
  if (greys.k != grey_scale::kind::legacy) {
    const auto ends = ramp_ends(r, greys, counts);
    return ends ? linear_table(ends->first, ends->second) : grey_table{};
  }
  // Every grey once, then a lookup per sample: the same bytes as calling
  // scale() for each.
  grey_table grey{};
  for (std::uint32_t v = 0; v < grey.size(); ++v)
    grey[v] = scale(static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF), r);
  return grey;
}

namespace {

// The legacy mapping by arithmetic: min(255, 280 v / range) for v = sample -
// min, for ranges of 281 and more.
//
// With M = ceil(280 x 2^32 / range), which is below 2^32 for such ranges,
// floor(v M / 2^32) is floor(280 v / range) for every v from 0 to range: M
// is at most 1 above 280 x 2^32 / range, which puts v M / 2^32 less than
// range / 2^32 above 280 v / range, and that is less than 1 / range (range^2
// < 2^32), the least a quotient that is no whole number lies below the next.
std::uint32_t legacy_multiplier(std::uint16_t range) {
  return static_cast<std::uint32_t>(((std::uint64_t{280} << 32) + range - 1) / range);
}

void legacy_block_plain(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::uint16_t min, std::uint32_t m) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<std::uint16_t>(sample_at(in + 2 * i) - min);
    const auto q = static_cast<std::uint32_t>((std::uint64_t{v} * m) >> 32);
    out[i] = static_cast<std::uint8_t>(std::min<std::uint32_t>(q, 255));
  }
}

#if STM2BMP_WIDE
// Sixteen samples at a time in 16-bit lanes. M = high x 2^16 + low;
// v M / 2^16 = v high + (v low) / 2^16, whose whole part is the 32-bit sum
// v high + mulhi(v, low): its high half is the grey, plus the carry out of its
// low half. packus clips at 255.
struct legacy_constants {
  __m256i swap, lowest, high, low, one;
};

// The greys of the 16 samples at `at`, one in each 16-bit lane.
STM2BMP_AVX2 inline __m256i legacy_greys(const std::uint8_t* at, const legacy_constants& c) {
  const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i v = _mm256_sub_epi16(_mm256_shuffle_epi8(raw, c.swap), c.lowest);
  const __m256i whole_hi = _mm256_mulhi_epu16(v, c.high);
  const __m256i whole_lo = _mm256_mullo_epi16(v, c.high);
  const __m256i sum_lo = _mm256_add_epi16(whole_lo, _mm256_mulhi_epu16(v, c.low));
  // No carry out of the low half where the sum is still the larger.
  const __m256i no_carry = _mm256_cmpeq_epi16(_mm256_max_epu16(sum_lo, whole_lo), sum_lo);
  return _mm256_add_epi16(_mm256_add_epi16(whole_hi, c.one), no_carry);  // no_carry is 0 or -1
}

STM2BMP_AVX2 void legacy_block_wide(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::uint16_t min,
                                    std::uint32_t m) {
  const legacy_constants c{_mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,  //
                                            1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14),
                           _mm256_set1_epi16(static_cast<short>(min)), _mm256_set1_epi16(static_cast<short>(m >> 16)),
                           _mm256_set1_epi16(static_cast<short>(m & 0xFFFF)), _mm256_set1_epi16(1)};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i a = legacy_greys(in + 2 * i, c), b = legacy_greys(in + 2 * i + 32, c);
    // packus works within 128-bit halves; the permute puts them in order.
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), bytes);
  }
  legacy_block_plain(in + 2 * i, out + i, n - i, min, m);
}
#endif

// The linear ramp by arithmetic, wide only: plainly, a lookup in the table
// is the cheaper. Each sample's grey is ramp_grey(): the quotient of
// n = 510 d + span by 2 span, 8 lanes at a time. In single precision the
// quotient comes within one of the true one (n lies below 2^25 and the
// quotient below 256; each of the three roundings is within 2^-24 of its
// value), and the remainder n - q 2 span, exact in 32 bits, tells which way
// to step.
#if STM2BMP_WIDE
struct ramp_constants {
  __m256i lo, span, divisor, below_divisor;
  __m256 inverse;
};

STM2BMP_AVX2 inline __m256i ramp_greys(__m256i v, const ramp_constants& c) {
  const __m256i d = _mm256_min_epi32(_mm256_max_epi32(_mm256_sub_epi32(v, c.lo), _mm256_setzero_si256()), c.span);
  const __m256i n = _mm256_add_epi32(_mm256_sub_epi32(_mm256_slli_epi32(d, 9), _mm256_slli_epi32(d, 1)), c.span);
  __m256i q = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(n), c.inverse));
  const __m256i r = _mm256_sub_epi32(n, _mm256_mullo_epi32(q, c.divisor));
  q = _mm256_sub_epi32(q, _mm256_cmpgt_epi32(r, c.below_divisor));  // r >= 2 span: one more
  return _mm256_add_epi32(q, _mm256_cmpgt_epi32(_mm256_setzero_si256(), r));  // r < 0: one less
}

// The 16 samples at `at`, byte-swapped, as two vectors of 8 in 32-bit lanes.
struct sixteen {
  __m256i first, second;
};
STM2BMP_AVX2 inline sixteen widened(const std::uint8_t* at, __m256i swap) {
  const __m256i v = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), swap);
  return {_mm256_cvtepu16_epi32(_mm256_castsi256_si128(v)), _mm256_cvtepu16_epi32(_mm256_extracti128_si256(v, 1))};
}

STM2BMP_AVX2 void ramp_block_wide(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::uint16_t lo,
                                  std::int32_t span) {
  const ramp_constants c{_mm256_set1_epi32(lo), _mm256_set1_epi32(span), _mm256_set1_epi32(2 * span),
                         _mm256_set1_epi32(2 * span - 1), _mm256_set1_ps(1.0f / static_cast<float>(2 * span))};
  const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,  //
                                        1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  // The two packs interleave four-byte groups; this puts them back in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const auto [a, b] = widened(in + 2 * i, swap);
    const auto [e, f] = widened(in + 2 * i + 32, swap);
    const __m256i low = _mm256_packus_epi32(ramp_greys(a, c), ramp_greys(b, c));
    const __m256i high = _mm256_packus_epi32(ramp_greys(e, c), ramp_greys(f, c));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(low, high), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), bytes);
  }
  for (; i < n; ++i) out[i] = ramp_grey(sample_at(in + 2 * i), lo, span);
}
#else
constexpr auto legacy_block_wide = legacy_block_plain;
constexpr void (*ramp_block_wide)(const std::uint8_t*, std::uint8_t*, std::size_t, std::uint16_t, std::int32_t) = nullptr;
#endif

}  // namespace

grey_mapping::grey_mapping(const height_range& r, const grey_scale& greys, const histogram* counts, kernels use)
    : range_(r) {
  if (greys.k == grey_scale::kind::legacy && r.range() > 280) {
    arithmetic_ = choose(use, &legacy_block_plain, &legacy_block_wide);
    multiplier_ = legacy_multiplier(r.range());
    return;
  }
  if (greys.k == grey_scale::kind::legacy) {
    table_ = make_grey_table(r, greys);
    return;
  }
  // The ramp's ends once (a clip's percentiles take a walk of the counts).
  const auto ends = ramp_ends(r, greys, counts);
  if (!ends) return;  // all black
  if (ends->second > ends->first) ramp_ = choose<ramp>(use, nullptr, ramp_block_wide);
  if (ramp_ != nullptr) {
    ramp_lo_ = ends->first;
    ramp_span_ = ends->second - ends->first;
  } else {
    table_ = linear_table(ends->first, ends->second);
  }
}

void grey_mapping::map(const std::uint8_t* samples, std::uint8_t* greys, std::size_t n) const {
  if (arithmetic_ != nullptr) {
    arithmetic_(samples, greys, n, range_.min, multiplier_);
    return;
  }
  if (ramp_ != nullptr) {
    ramp_(samples, greys, n, ramp_lo_, ramp_span_);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) greys[i] = table_[sample_at(samples + 2 * i)];
}

void map_greys(file_reader& tzpt, file_writer& tmpt, std::int32_t pixels, const grey_mapping& grey,
               progress& meter, const grey_sink& also, histogram* counted) {
  tzpt.seek(0);
  sample_walker samples(tzpt);
  std::int64_t done = 0;
  meter.start("mapping", pixels);
  samples.walk(pixels, [&](const std::uint8_t* in, std::size_t n) {
    const std::span<std::uint8_t> room = tmpt.space();
    const std::size_t k = std::min(n, room.size());
    grey.map(in, room.data(), k);
    if (also) also(room.data(), k);
    if (counted != nullptr) add_counts(in, k, counted->data());
    tmpt.commit(k);
    meter.update(done += static_cast<std::int64_t>(k));
    return k;
  });
  meter.finish();
}

}  // namespace stm2bmp
