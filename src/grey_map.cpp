// The range scan, the grey tables and the mapping pass.
#include "grey_map.h"

#include <algorithm>
#include <array>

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

std::uint8_t scale(std::uint8_t high, std::uint8_t low, const height_range& r) {
  if (r.range() == 0) return 0;
  // Height above min, modulo 65536, widened with a zero high half.
  const std::int32_t value = static_cast<std::uint16_t>(sample_value(high, low) - r.min);
  // At most 65535 x 280 = 18349800: well inside 32 bits.
  const auto raw = static_cast<std::int16_t>(value * 280 / std::int32_t{r.range()});
  return raw > 255 ? std::uint8_t{255} : static_cast<std::uint8_t>(raw);
}

namespace {

// Heights `lo` and below black, `hi` and above white, linear between and
// rounded to the nearest grey. With lo = hi, a two-step ramp.
grey_table linear_table(std::uint16_t lo, std::uint16_t hi) {
  grey_table grey{};
  const std::int64_t span = std::int64_t{hi} - lo;
  for (std::int64_t v = 0; v < 65536; ++v) {
    std::int64_t g;
    if (v <= lo) {
      g = 0;
    } else if (v >= hi) {
      g = 255;
    } else {
      g = (510 * (v - lo) + span) / (2 * span);  // 255 (v - lo) / span, rounded half up
    }
    grey[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(g);
  }
  return grey;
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

grey_table make_grey_table(const height_range& r, const grey_scale& greys, const histogram* counts) {
  using kind = grey_scale::kind;
  switch (greys.k) {
    case kind::full:
      return r.range() == 0 ? grey_table{} : linear_table(r.min, r.max);  // a flat image is black
    case kind::clip: {
      const auto [lo, hi] = percentiles(*counts, greys.percent);
      return linear_table(lo, hi);
    }
    case kind::fixed:
      return linear_table(greys.lo, greys.hi);
    case kind::legacy:
      break;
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
#else
constexpr auto legacy_block_wide = legacy_block_plain;
#endif

}  // namespace

grey_mapping::grey_mapping(const height_range& r, const grey_scale& greys, const histogram* counts, kernels use)
    : range_(r) {
  if (greys.k == grey_scale::kind::legacy && r.range() > 280) {
    arithmetic_ = choose(use, &legacy_block_plain, &legacy_block_wide);
    multiplier_ = legacy_multiplier(r.range());
  } else {
    table_ = make_grey_table(r, greys, counts);
  }
}

void grey_mapping::map(const std::uint8_t* samples, std::uint8_t* greys, std::size_t n) const {
  if (arithmetic_ != nullptr) {
    arithmetic_(samples, greys, n, range_.min, multiplier_);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) greys[i] = table_[sample_at(samples + 2 * i)];
}

void map_greys(file_reader& tzpt, file_writer& tmpt, std::int32_t pixels, const grey_mapping& grey,
               progress& meter, const grey_sink& also) {
  tzpt.seek(0);
  sample_walker samples(tzpt);
  std::int64_t done = 0;
  meter.start("mapping", pixels);
  samples.walk(pixels, [&](const std::uint8_t* in, std::size_t n) {
    const std::span<std::uint8_t> room = tmpt.space();
    const std::size_t k = std::min(n, room.size());
    grey.map(in, room.data(), k);
    if (also) also(room.data(), k);
    tmpt.commit(k);
    meter.update(done += static_cast<std::int64_t>(k));
    return k;
  });
  meter.finish();
}

}  // namespace stm2bmp
