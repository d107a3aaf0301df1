// A row's marks and joins as flags, packed into bits, and its runs with
// their sums, in kernels over the whole row: between bunched steps a row has
// hundreds of runs of a few samples, and a call a run would cost more than
// its sums.
#include "level/terraces/row_runs.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if STM2BMP_WIDE
#include <immintrin.h>
#endif


namespace stm2bmp::terraces {
namespace {

// The moments of each run of a row, samples start[r] to end[r] - 1, in one
// call a row: between bunched steps the runs are a few samples long, and a
// call and a wide loop's set-up for each would cost more than its sums. A
// long run is summed by blocks of 256 samples, whose sums of z and of z
// times x less the block's start fit 32 bits (a run's sum of z does too,
// below 32767 x 65535): the wide loop then carries one sum in 64 bits, not
// three.
STM2BMP_INLINE void run_moments(const std::uint16_t* __restrict row, const std::int32_t* __restrict start,
                                const std::int32_t* __restrict end, std::size_t runs, moments* __restrict out) {
  for (std::size_t r = 0; r < runs; ++r) {
    const auto a = static_cast<std::size_t>(start[r]), b = static_cast<std::size_t>(end[r]);
    if (b - a < 64) {
      std::int64_t sz = 0, sxz = 0, szz = 0;
      for (std::size_t x = a; x < b; ++x) {
        const std::uint32_t v = row[x];
        sz += v;
        sxz += static_cast<std::int64_t>(static_cast<std::uint32_t>(x) * v);  // below 2^31
        szz += static_cast<std::int64_t>(std::uint64_t{v} * v);
      }
      out[r] = {sz, sxz, szz};
      continue;
    }
    std::uint32_t sz = 0;
    std::uint64_t sxz = 0, szz = 0;
    for (std::size_t from = a; from < b; from += 256) {
      const std::size_t block = std::min<std::size_t>(256, b - from);
      std::uint32_t bz = 0, bxz = 0;  // below 256 x 65535 and 32640 x 65535
      for (std::size_t i = 0; i < block; ++i) {
        const std::uint32_t v = row[from + i];
        bz += v;
        bxz += static_cast<std::uint32_t>(i) * v;
        szz += v * v;  // below 2^32
      }
      sz += bz;
      sxz += from * bz + bxz;
    }
    out[r] = {std::int64_t{sz}, static_cast<std::int64_t>(sxz), static_cast<std::int64_t>(szz)};
  }
}

// Every sample from a to b, from their moments `m`: the sums exact, in
// integers. With d = 2x - (a + b - 1), x less the run's middle, doubled:
// sum d z = 2 sum x z - (a + b - 1) sum z, and sum d^2 = n (n^2 - 1) / 3.
run_share whole_run(std::size_t a, std::size_t b, const moments& m) {
  const auto middle2 = static_cast<std::int64_t>(a + b - 1), length = static_cast<std::int64_t>(b - a);
  run_share share;
  share.n = length;
  share.x = middle2 * length / 2;
  share.z = m.z;
  const std::int64_t sxz = 2 * m.xz - middle2 * m.z;
  const std::int64_t sxx = length * (length * length - 1) / 3;
  share.xz = static_cast<double>(sxz);
  share.xx = static_cast<double>(sxx);
  // About the run's own straight line: the tilt is no spread.
  if (length > 2) {
    const double n_run = static_cast<double>(length), dz = static_cast<double>(sxz);
    share.spread = static_cast<double>(m.zz) - static_cast<double>(m.z) * static_cast<double>(m.z) / n_run -
                   dz * dz / static_cast<double>(sxx);
  }
  return share;
}

// The sums of z and of x z over a whole row, for the tilt of whole rows. By
// blocks of 256 samples, whose sums of z and of z times x less the block's
// start fit 32 bits: the wide loop adds eight samples at a time, not four.
STM2BMP_INLINE void row_moments(const std::uint16_t* __restrict row, std::size_t n, std::int64_t* z, std::int64_t* xz) {
  std::uint64_t sz = 0, sxz = 0;
  for (std::size_t start = 0; start < n; start += 256) {
    const std::size_t block = std::min<std::size_t>(256, n - start);
    std::uint32_t bz = 0, bxz = 0;  // below 256 x 65535 and 32640 x 65535
    for (std::size_t i = 0; i < block; ++i) {
      bz += row[start + i];
      bxz += static_cast<std::uint32_t>(i) * row[start + i];
    }
    sz += bz;
    sxz += start * bz + bxz;
  }
  *z = static_cast<std::int64_t>(sz);
  *xz = static_cast<std::int64_t>(sxz);
}

// d lies beyond tau of 0: one unsigned compare, which widens.
STM2BMP_INLINE std::uint8_t beyond(std::int32_t d, std::int32_t tau) {
  return static_cast<std::uint32_t>(d + tau) > static_cast<std::uint32_t>(2 * tau) ? 1 : 0;
}

// joined[x] for x >= 1: sample x lies close to sample x - 1.
STM2BMP_INLINE void along_joins(const std::uint16_t* __restrict row, std::size_t n, std::int32_t along, std::int32_t tau,
                                std::uint8_t* __restrict joined) {
  for (std::size_t x = 1; x < n; ++x) joined[x] = beyond(row[x] - row[x - 1] - along, tau) ^ 1;
}

// joined[x]: sample x lies close to the one above it, `across` apart.
STM2BMP_INLINE void across_joins(const std::uint16_t* __restrict row, const std::uint16_t* __restrict above,
                                 std::size_t n, std::int32_t across, std::int32_t tau,
                                 std::uint8_t* __restrict joined) {
  for (std::size_t x = 0; x < n; ++x) joined[x] = beyond(row[x] - above[x] - across, tau) ^ 1;
}

// The samples from reach to n - reach (n > 2 reach) that lie on a step
// spread along the row. The sum of the reach samples after x less that of
// the reach before comes from `sums` (n samples), where the sums of every
// reach samples in a row are made from those of every two: a few adds a
// sample, not twice reach.
STM2BMP_INLINE void wide_marks(const std::uint16_t* __restrict row, std::size_t n, std::int32_t wide, std::int32_t tau,
                               std::int32_t* __restrict sums, std::uint8_t* __restrict on_step) {
  static_assert(joins::reach == 6, "the sums of six are made of three sums of two");
  for (std::size_t i = 0; i + 1 < n; ++i) sums[i] = std::int32_t{row[i]} + row[i + 1];
  for (std::size_t i = 0; i + 5 < n; ++i) sums[i] += sums[i + 2] + sums[i + 4];  // samples i to i + 5
  for (std::size_t x = joins::reach; x + joins::reach < n; ++x)
    on_step[x] = beyond(sums[x + 1] - sums[x - joins::reach] - wide, tau);
}

// The window sums the stray filter takes (stray_filter::window_sums), from
// the sums of six that wide_marks left: the six before x, x, and the six
// after.
STM2BMP_INLINE void windows_of_thirteen(const std::uint16_t* __restrict row, const std::int32_t* __restrict six,
                                        std::size_t n, std::int32_t* __restrict sums) {
  static_assert(joins::reach == 6, "thirteen is six, one and six");
  for (std::size_t x = joins::reach; x + joins::reach < n; ++x) sums[x] = six[x - joins::reach] + row[x] + six[x + 1];
}

// The samples that lie on a step spread across the rows, marked as well:
// reach times each sample less the sum of the reach samples above it, from
// the rows above (`above[k]`, k rows up less one).
STM2BMP_INLINE void tall_marks(const std::uint16_t* __restrict row, const std::uint16_t* const* __restrict above,
                               std::size_t n, std::int32_t prevailing, std::int32_t tau,
                               std::uint8_t* __restrict on_step) {
  static_assert(joins::reach == 6, "six rows above");
  const std::uint16_t *a0 = above[0], *a1 = above[1], *a2 = above[2], *a3 = above[3], *a4 = above[4], *a5 = above[5];
  for (std::size_t x = 0; x < n; ++x) {
    const std::int32_t column = std::int32_t{a0[x]} + a1[x] + a2[x] + a3[x] + a4[x] + a5[x];
    const std::int32_t d = static_cast<std::int32_t>(joins::reach) * row[x] - column - prevailing;
    on_step[x] = static_cast<std::uint8_t>(on_step[x] | beyond(d, tau));
  }
}

// Samples clipped at 0 or 65535 (a scan past the converter's range): their
// height is not the surface's, and they take no part either. Whether any is
// (a byte's or, which widens where a count would not).
STM2BMP_INLINE std::uint8_t clipped_marks(const std::uint16_t* __restrict row, std::size_t n,
                                          std::uint8_t* __restrict on_step) {
  std::uint8_t any = 0;
  for (std::size_t x = 0; x < n; ++x) {
    const std::uint8_t clipped = static_cast<std::uint16_t>(row[x] + 1) <= 1 ? 1 : 0;
    on_step[x] = static_cast<std::uint8_t>(on_step[x] | clipped);
    any = static_cast<std::uint8_t>(any | clipped);
  }
  return any;
}

// The sums of a whole row of n samples with sums z and x z, less those of
// its clipped samples: the tilt of whole rows is no clipped patch's.
kept_sums unclipped(const std::uint16_t* row, std::size_t n, std::int64_t z, std::int64_t xz, bool any_clipped) {
  kept_sums k;
  const auto length = static_cast<std::int64_t>(n);
  k.n = length;
  k.x = length * (length - 1) / 2;
  k.xx = (length - 1) * length * (2 * length - 1) / 6;
  k.z = z;
  k.xz = xz;
  if (!any_clipped) return k;
  for (std::size_t i = 0; i < n; ++i) {
    if (static_cast<std::uint16_t>(row[i] + 1) > 1) continue;
    const auto x = static_cast<std::int64_t>(i);
    const std::int64_t v = row[i];
    --k.n;
    k.x -= x;
    k.xx -= x * x;
    k.z -= v;
    k.xz -= x * v;
  }
  return k;
}

// The samples on either side of two neighbours not joined along the row (a
// step, or a spike): at a step they hold a little of both terraces, where
// the step falls between samples or the tip rounds its edge, and would bend
// each terrace's ends towards the other. Between bunched steps a few samples
// apart they tilted every terrace.
STM2BMP_INLINE void break_marks(const std::uint8_t* __restrict joined, std::size_t n, std::uint8_t* __restrict on_step) {
  for (std::size_t x = 1; x < n; ++x) on_step[x] = static_cast<std::uint8_t>(on_step[x] | (joined[x] ^ 1));
  for (std::size_t x = 0; x + 1 < n; ++x) on_step[x] = static_cast<std::uint8_t>(on_step[x] | (joined[x + 1] ^ 1));
}

// Eight flags as eight bits: each byte's low bit lands on bit 56 + k of the
// product, and no two of the products' bits fall on one.
STM2BMP_INLINE std::uint64_t eight_bits(std::uint64_t eight) {
  return (eight * std::uint64_t{0x0102040810204080}) >> 56;
}

// Flags (each 0 or 1) as bits, 64 a word, in `whole` words.
void pack_words_plain(const std::uint8_t* flags, std::size_t whole, std::uint64_t* words) {
  for (std::size_t i = 0; i < whole; ++i) {
    std::uint64_t bits = 0;
    for (std::size_t at = 0; at < 64; at += 8) {
      std::uint64_t eight = 0;  // byte k: flag 64 i + at + k
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&eight, flags + 64 * i + at, 8);
      } else {
        for (std::size_t k = 0; k < 8; ++k) eight |= std::uint64_t{flags[64 * i + at + k]} << (8 * k);
      }
      bits |= eight_bits(eight) << at;
    }
    words[i] = bits;
  }
}

#if STM2BMP_WIDE
// The same, 32 flags an instruction: each flag's bit moved to the top of
// its byte (a flag's byte holds no other bit to move into the next), and
// the bytes' top bits gathered.
STM2BMP_AVX2 void pack_words_wide(const std::uint8_t* flags, std::size_t whole, std::uint64_t* words) {
  for (std::size_t i = 0; i < whole; ++i) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(flags + 64 * i));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(flags + 64 * i + 32));
    const auto low_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(low, 7)));
    const auto high_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(high, 7)));
    words[i] = std::uint64_t{low_bits} | std::uint64_t{high_bits} << 32;
  }
}
#endif

using pack_words = void (*)(const std::uint8_t*, std::size_t, std::uint64_t*);

pack_words pick_pack(kernels use) {
#if STM2BMP_WIDE
  return choose<pack_words>(use, pack_words_plain, pack_words_wide);
#else
  (void)use;
  return pack_words_plain;
#endif
}

// Flags of a row (each 0 or 1) as bits, flag x as bit x % 64 of word
// x / 64, in n / 64 + 2 words; the bits past n as `pad`. The runs and their
// overlaps are found a word at a time by their bits: between bunched steps a
// loop a sample would end at a guess every few samples. The last flags and
// the pad are packed from a copy, as whole words.
void pack_flags(const std::uint8_t* flags, std::size_t n, bool pad, std::uint64_t* words, pack_words pack) {
  const std::size_t whole = n / 64;
  pack(flags, whole, words);
  std::uint8_t tail[128];
  std::memset(tail, pad ? 1 : 0, sizeof tail);
  std::memcpy(tail, flags + 64 * whole, n - 64 * whole);
  pack(tail, 2, words + whole);
}


// The runs of a row from the bits of its samples on a step and of those
// joined to the one before: a run starts at a sample off the steps after a
// sample on one, or not joined to it, and lasts to the sample before the next
// such. Their starts and ends into `start` and `end`, which grow as needed;
// their count.
std::size_t find_runs(const std::uint64_t* on_step, const std::uint64_t* joined, std::size_t n,
                      std::vector<std::int32_t>& start, std::vector<std::int32_t>& end) {
  std::size_t starts = 0, ends = 0;
  std::uint64_t step_before = 1;  // as if a step lay before the row
  for (std::size_t i = 0; i <= n / 64; ++i) {
    const std::uint64_t off = ~on_step[i], cut = ~joined[i] | on_step[i];
    const std::uint64_t cut_after = (cut >> 1) | ((~joined[i + 1] | on_step[i + 1]) << 63);
    std::uint64_t first = off & (cut | (on_step[i] << 1) | step_before);
    std::uint64_t last = off & cut_after;
    step_before = on_step[i] >> 63;
    const auto base = static_cast<std::int32_t>(64 * i);
    if (start.size() < starts + 64) start.resize(starts + 64);
    if (end.size() < starts + 64) end.resize(starts + 64);  // no more ends than starts
    for (; first != 0; first &= first - 1) start[starts++] = base + std::countr_zero(first);
    for (; last != 0; last &= last - 1) end[ends++] = base + std::countr_zero(last) + 1;
  }
  return starts;
}

// The kernels of a row, as `use` asks.
struct row_kernels {
  explicit row_kernels(kernels use)
      : sum_runs(twice<run_moments>::pick(use)),
        sum_row(twice<row_moments>::pick(use)),
        join_along(twice<along_joins>::pick(use)),
        join_across(twice<across_joins>::pick(use)),
        mark_along(twice<wide_marks>::pick(use)),
        mark_across(twice<tall_marks>::pick(use)),
        mark_clipped(twice<clipped_marks>::pick(use)),
        mark_breaks(twice<break_marks>::pick(use)),
        pack(pick_pack(use)) {}
  decltype(twice<run_moments>::pick(kernels::best)) sum_runs;
  decltype(twice<row_moments>::pick(kernels::best)) sum_row;
  decltype(twice<along_joins>::pick(kernels::best)) join_along;
  decltype(twice<across_joins>::pick(kernels::best)) join_across;
  decltype(twice<wide_marks>::pick(kernels::best)) mark_along;
  decltype(twice<tall_marks>::pick(kernels::best)) mark_across;
  decltype(twice<clipped_marks>::pick(kernels::best)) mark_clipped;
  decltype(twice<break_marks>::pick(kernels::best)) mark_breaks;
  pack_words pack;
};

// Reads row y of `rows`, which holds it and the reach rows above, into `f`,
// with the columns of `band` taking part: the part of the pass that no
// region touches, so that rows may be read so on a few threads while the
// regions go on row by row.
void read_row(const row_ring& rows, std::int32_t y, std::size_t points, column_range band, const joins& j,
              kernels use, const row_kernels& k, row_scratch& s, row_findings& f) {
  const std::uint16_t* row = rows[y];
  const std::size_t step = std::max<std::size_t>(1, points / 256);
  constexpr auto reach_times = static_cast<std::int32_t>(joins::reach);
  // Runs: stretches of the row joined along it, without the samples that
  // lie on a step spread over a few samples.
  k.join_along(row, points, j.along, j.tau, s.joined.data());
  std::fill(s.on_step.begin(), s.on_step.end(), std::uint8_t{0});
  if (points > 2 * joins::reach) {
    k.mark_along(row, points, j.wide, j.wide_tau, s.sums_of_six.data(), s.on_step.data());
    // Within reach of either end no window fits: the nearest sample's
    // mark holds there, so that no step reaching an end joins its terraces.
    std::fill(s.on_step.begin(), s.on_step.begin() + joins::reach, s.on_step[joins::reach]);
    std::fill(s.on_step.end() - joins::reach, s.on_step.end(), s.on_step[points - joins::reach - 1]);
  }
  // Across: each sample against the reach rows above it, summed by column.
  if (static_cast<std::size_t>(y) >= joins::reach) {
    const std::uint16_t* above[joins::reach];
    for (std::size_t r = 0; r < joins::reach; ++r) above[r] = rows[y - 1 - static_cast<std::int32_t>(r)];
    s.pair.resize((points - 1) / (4 * step) + 1);
    for (std::size_t i = 0; i < s.pair.size(); ++i) {
      const std::size_t x = 4 * step * i;
      std::int32_t column = 0;
      for (const std::uint16_t* a : above) column += a[x];
      s.pair[i] = reach_times * row[x] - column;
    }
    k.mark_across(row, above, points, s.median(s.pair), j.tall_tau, s.on_step.data());
  }
  const bool any_clipped = k.mark_clipped(row, points, s.on_step.data()) != 0;
  std::fill(s.on_step.begin(), s.on_step.begin() + static_cast<std::ptrdiff_t>(band.first), std::uint8_t{1});
  std::fill(s.on_step.begin() + static_cast<std::ptrdiff_t>(band.end), s.on_step.end(), std::uint8_t{1});
  k.mark_breaks(s.joined.data(), points, s.on_step.data());
  // A run ends where the next sample is not joined to it or lies on a step.
  pack_flags(s.on_step.data(), points, true, s.step_bits.data(), k.pack);
  pack_flags(s.joined.data(), points, false, s.joined_bits.data(), k.pack);
  f.count = find_runs(s.step_bits.data(), s.joined_bits.data(), points, f.start, f.end);
  s.sums.resize(std::max(s.sums.size(), f.count));
  k.sum_runs(row, f.start.data(), f.end.data(), f.count, s.sums.data());
  f.every.resize(std::max(f.every.size(), f.count));
  std::size_t in_runs = 0;
  for (std::size_t r = 0; r < f.count; ++r) {
    f.every[r] = whole_run(static_cast<std::size_t>(f.start[r]), static_cast<std::size_t>(f.end[r]), s.sums[r]);
    in_runs += static_cast<std::size_t>(f.end[r] - f.start[r]);
  }
  // A row of runs mostly shorter than two windows (bunched steps, a few
  // samples a terrace) has no room to tell a bump from its terrace, and is
  // spared the cost.
  f.strays_told = in_runs >= 26 * f.count && points > 2 * joins::reach;
  if (f.strays_told) {
    f.window_sums.resize(points);
    twice<windows_of_thirteen>::pick(use)(row, s.sums_of_six.data(), points, f.window_sums.data());
  }
  // Joins across: to the row above, where the difference is close to the
  // pair's own prevailing one; a pair whose prevailing difference is far
  // off the scan's is a step along the rows, not jitter.
  f.across = 0;
  f.step = 0;
  if (y > 0) {
    const std::uint16_t* above = rows[y - 1];
    s.pair.resize((points - 1) / step + 1);
    for (std::size_t i = 0; i < s.pair.size(); ++i) s.pair[i] = row[step * i] - above[step * i];
    std::int32_t across = s.median(s.pair);
    // A line that jumped as a whole (a tip change, a glitch) lies the same
    // distance off the one above at nearly every column: that is an
    // offset of the line, to be taken off. A step along the rows crosses
    // the line somewhere, and leaves a good share of its columns off.
    // The row's step is the median, interpolated within the unit it falls
    // in by the share of the differences there: as robust as the median,
    // but not held to whole units, which a slow drift would be.
    std::size_t near_across = 0, below = 0, at = 0;
    for (const std::int32_t d : s.pair) {
      near_across += j.near(d, across) ? 1u : 0u;
      below += d < across ? 1u : 0u;
      at += d == across ? 1u : 0u;
    }
    f.step = across - 0.5 + (0.5 * static_cast<double>(s.pair.size()) - static_cast<double>(below)) /
                                static_cast<double>(std::max<std::size_t>(1, at));
    const bool whole_line = 10 * near_across >= 9 * s.pair.size();
    if (!whole_line && !j.near(across, j.across)) across = j.across;
    f.across = across;
    k.join_across(row, above, points, across, j.tau, s.joined.data());
    f.across_bits.resize(points / 64 + 2);
    pack_flags(s.joined.data(), points, false, f.across_bits.data(), k.pack);
  }
  std::int64_t z = 0, xz = 0;
  k.sum_row(row + band.first, band.end - band.first, &z, &xz);
  f.whole = unclipped(row + band.first, band.end - band.first, z, xz, any_clipped);
}

}  // namespace

void row_reader::read(const row_ring& rows, std::int32_t y, row_findings& f) {
  read_row(rows, y, points_, band_, j_, use_, row_kernels(use_), scratch_, f);
}

}  // namespace stm2bmp::terraces
