// The two passes over a plane: the per-sample kernels, the rows read a block
// at a time, pass 1's survey and pass 2's bands mapped on threads.
#include "formats/plane_passes.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "formats/scan_fault.h"
#include "io/errors.h"
#include "io/stream_buffer.h"
#include "simd.h"
#include "workers.h"

#if STM2BMP_WIDE
#include <immintrin.h>
#endif

namespace stm2bmp {
namespace {

// Finite: not an infinity and not a NaN, told by the exponent's bits alone,
// so the loops below need no branch.
STM2BMP_INLINE bool finite(float v) { return (std::bit_cast<std::uint32_t>(v) & 0x7F800000u) != 0x7F800000u; }

// The per-sample loops, each compiled plainly and for AVX2 (simd.h).
STM2BMP_INLINE void from_f32be(const std::uint8_t* b, std::size_t n, float* z) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t v;
    std::memcpy(&v, b + 4 * i, 4);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    z[i] = std::bit_cast<float>(v);
  }
}
STM2BMP_INLINE void from_f32le(const std::uint8_t* b, std::size_t n, float* z) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* s = b + 4 * i;
    z[i] = std::bit_cast<float>(static_cast<std::uint32_t>(s[3]) << 24 | static_cast<std::uint32_t>(s[2]) << 16 |
                                static_cast<std::uint32_t>(s[1]) << 8 | s[0]);
  }
}
// Doubles less `origin`, as floats; one past a float's range becomes an
// infinity of its sign, as its warning says (narrowing it as it is would be
// undefined). The infinity is chosen by the bits, so that no floating
// comparison (which may trap) stands between a sample and its narrowing, and
// the loop widens.
template <bool high_first>
STM2BMP_INLINE void from_f64(const std::uint8_t* b, std::size_t n, double origin, float* z) {
  constexpr std::uint64_t sign = std::uint64_t{1} << 63, infinite = 0x7FF0000000000000;
  constexpr auto most = std::bit_cast<std::uint64_t>(double{std::numeric_limits<float>::max()});
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t v;
    std::memcpy(&v, b + 8 * i, 8);
    if constexpr ((std::endian::native == std::endian::big) != high_first) v = __builtin_bswap64(v);
    const auto d = std::bit_cast<std::uint64_t>(std::bit_cast<double>(v) - origin);
    const std::uint64_t size = d & ~sign;  // NaNs lie past the infinity, and stay
    const std::uint64_t beyond = static_cast<std::uint64_t>(size > most && size <= infinite) * ~std::uint64_t{0};
    z[i] = static_cast<float>(std::bit_cast<double>((d & ~beyond) | (((d & sign) | infinite) & beyond)));
  }
}
STM2BMP_INLINE void from_f64le(const std::uint8_t* b, std::size_t n, double origin, float* z) {
  from_f64<false>(b, n, origin, z);
}
STM2BMP_INLINE void from_f64be(const std::uint8_t* b, std::size_t n, double origin, float* z) {
  from_f64<true>(b, n, origin, z);
}
STM2BMP_INLINE void from_f64le_at_zero(const std::uint8_t* b, std::size_t n, float* z) { from_f64le(b, n, 0, z); }
STM2BMP_INLINE void from_f64be_at_zero(const std::uint8_t* b, std::size_t n, float* z) { from_f64be(b, n, 0, z); }
// Two's complement counts, low byte first.
STM2BMP_INLINE void from_i16le(const std::uint8_t* b, std::size_t n, float* z) {
  for (std::size_t i = 0; i < n; ++i)
    z[i] = static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(b[2 * i] | b[2 * i + 1] << 8)));
}
// 32-bit counts, low byte first, kept as counts.
STM2BMP_INLINE void from_i32le(const std::uint8_t* b, std::size_t n, std::int32_t* z) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* s = b + 4 * i;
    z[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(s[3]) << 24 | static_cast<std::uint32_t>(s[2]) << 16 |
                                     static_cast<std::uint32_t>(s[1]) << 8 | s[0]);
  }
}

// How a plane's samples are held between reading and mapping: floats, or
// 32-bit counts (which are all finite).
STM2BMP_INLINE bool finite(std::int32_t) { return true; }
template <typename V>
using decoder = void (*)(const std::uint8_t* bytes, std::size_t n, V* z);

// Floats ordered as signed integers (the keys of finite_span): a negative
// float's bits, all but the sign flipped, count down. Integer minima
// vectorize, float ones do not (their NaN rules). The flip undoes itself.
inline float from_order_key(std::int32_t key) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(key ^ ((key >> 31) & 0x7FFFFFFF)));
}

// The lowest and highest finite height of `n` (at most 2^31) as order keys
// (into `lo` and `hi`), how many are infinite (into `infinities`), and how
// many are not finite. Masks rather than conditions, so that the compiler
// widens the loop.
STM2BMP_INLINE std::int64_t finite_span(const float* z, std::size_t n, std::int32_t* lo, std::int32_t* hi,
                                        std::int64_t* infinities) {
  std::int32_t l = *lo, h = *hi, bad = 0, infinite = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto s = static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(z[i]));
    const auto not_finite = static_cast<std::int32_t>((s & 0x7F800000) == 0x7F800000);
    // An infinity: every bit of the exponent set, none of the fraction.
    infinite += static_cast<std::int32_t>((s & 0x7FFFFFFF) == 0x7F800000);
    const std::int32_t key = s ^ ((s >> 31) & 0x7FFFFFFF), skip = -not_finite;  // all ones where not finite
    bad += not_finite;
    l = std::min(l, (key & ~skip) | (skip & INT32_MAX));
    h = std::max(h, (key & ~skip) | (skip & INT32_MIN));
  }
  *lo = l;
  *hi = h;
  *infinities = infinite;
  return bad;
}

// The lowest and highest of `n` counts (into `lo` and `hi`).
STM2BMP_INLINE void count_span(const std::int32_t* z, std::size_t n, std::int32_t* lo, std::int32_t* hi) {
  std::int32_t l = *lo, h = *hi;
  for (std::size_t i = 0; i < n; ++i) {
    l = std::min(l, z[i]);
    h = std::max(h, z[i]);
  }
  *lo = l;
  *hi = h;
}

// A row's heights as 16 bits, high byte first: q = round((z - from) x
// 65535 / range) in double precision, half away from zero (x less its whole
// part is exact below 2^16); non-finite heights 0. `from` is the lowest
// height and `range` the span, or for an inverted plane the highest and
// minus the span: q = round((zmax - z) x 65535 / (zmax - zmin)), as the
// negation is exact.
template <typename V>
STM2BMP_INLINE void map_heights(const V* z, std::size_t n, double from, double range, std::uint8_t* out) {
  for (std::size_t j = 0; j < n; ++j) {
    // A non-finite height is taken as `from`, whose q is 0: the loop then
    // needs no branch. `range` is not 0 here.
    const double v = finite(z[j]) ? static_cast<double>(z[j]) : from;
    const double x = (v - from) * 65535 / range;
    auto q = static_cast<std::int32_t>(x);
    q += x - static_cast<double>(q) >= 0.5 ? 1 : 0;
    q = q < 65535 ? q : 65535;
    const auto u = static_cast<std::uint16_t>(q);
    const auto high_first = static_cast<std::uint16_t>(u << 8 | u >> 8);
    std::memcpy(out + 2 * j, &high_first, 2);
  }
}
template <typename V>
void map_heights_plain(const V* z, std::size_t n, double from, double range, std::uint8_t* out) {
  map_heights(z, n, from, range, out);
}

#if STM2BMP_WIDE
// map_heights four samples at a time, in the same operations of double
// precision in the same order, so that every q is the plain loop's: the
// truncation of x (0 <= x < 2^17) is exact either way, and so is x less it.
struct map_constants {
  __m256d from, range, scale, half, one, most;
};

STM2BMP_AVX2 inline __m128i mapped_four(__m256d v, const map_constants& c) {
  const __m256d x = _mm256_div_pd(_mm256_mul_pd(_mm256_sub_pd(v, c.from), c.scale), c.range);
  __m256d q = _mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  q = _mm256_add_pd(q, _mm256_and_pd(_mm256_cmp_pd(_mm256_sub_pd(x, q), c.half, _CMP_GE_OQ), c.one));
  return _mm256_cvttpd_epi32(_mm256_min_pd(q, c.most));
}

// Eight q of 0 to 65535 as 16 bits, high byte first.
STM2BMP_AVX2 inline void put_eight(__m128i first, __m128i second, std::uint8_t* out) {
  const __m128i swap = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(_mm_packus_epi32(first, second), swap));
}

// Eight floats, each non-finite one taken as `from`, as map_heights takes it.
STM2BMP_AVX2 inline void map_eight(const float* z, const map_constants& c, std::uint8_t* out) {
  const __m256 f = _mm256_loadu_ps(z);
  const __m256i exponent = _mm256_set1_epi32(0x7F800000);
  const __m256i bad = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_castps_si256(f), exponent), exponent);
  const __m256d low = _mm256_blendv_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(f)), c.from,
                                       _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(bad))));
  const __m256d high = _mm256_blendv_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(f, 1)), c.from,
                                        _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(bad, 1))));
  put_eight(mapped_four(low, c), mapped_four(high, c), out);
}

// Eight counts, all finite.
STM2BMP_AVX2 inline void map_eight(const std::int32_t* z, const map_constants& c, std::uint8_t* out) {
  const __m256d low = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(z)));
  const __m256d high = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(z + 4)));
  put_eight(mapped_four(low, c), mapped_four(high, c), out);
}

template <typename V>
STM2BMP_AVX2 void map_heights_wide(const V* z, std::size_t n, double from, double range, std::uint8_t* out) {
  const map_constants c{_mm256_set1_pd(from), _mm256_set1_pd(range), _mm256_set1_pd(65535), _mm256_set1_pd(0.5),
                        _mm256_set1_pd(1),    _mm256_set1_pd(65535)};
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) map_eight(z + j, c, out + 2 * j);
  map_heights(z + j, n - j, from, range, out + 2 * j);
}
#endif

// The mapping kernel `use` asks for.
template <typename V>
auto mapper(kernels use) {
#if STM2BMP_WIDE
  return choose(use, &map_heights_plain<V>, &map_heights_wide<V>);
#else
  return choose(use, &map_heights_plain<V>, &map_heights_plain<V>);
#endif
}

// Rows are read in blocks of about this many samples (of doubles, half as
// many: the same bytes), at least a row.
constexpr std::int64_t block_samples = std::int64_t{16} << 10;
std::int64_t block_rows(const stored_plane& plane) {
  return std::max<std::int64_t>(1, block_samples / (sample_bytes(plane.type) > 4 ? 2 : 1) / plane.samples);
}

// The decoder of a sample type into the values it is held as.
template <typename V>
decoder<V> decoder_of(sample_type type);
template <>
decoder<float> decoder_of<float>(sample_type type) {
  return decoder_for(type);
}
template <>
decoder<std::int32_t> decoder_of<std::int32_t>(sample_type) {
  return twice<from_i32le>::pick(kernels::best);
}

// The rows of one plane as stored, each as values (floats or counts) left to
// right, read a block of rows at a time. Reads touch nothing of the reader,
// so each thread may have a source of its own.
template <typename V>
class row_source {
 public:
  // Its buffers are made here, for blocks of up to block_rows(plane)
  // rows, so the threads that read allocate nothing. `in_order` false: a
  // mirrored plane's rows come as stored, for a pass that finds the same
  // in any order.
  row_source(const file_reader& in, const stored_plane& plane, bool in_order = true)
      : in_(in), base_(plane.offset), samples_(plane.samples), mirror_(in_order && plane.rows.mirrored),
        row_bytes_(static_cast<std::size_t>(plane.samples * sample_bytes(plane.type))),
        step_(plane.stride > 0 ? static_cast<std::size_t>(plane.stride) : row_bytes_),
        bytes_(row_bytes_ * static_cast<std::size_t>(block_rows(plane))),
        values_(static_cast<std::size_t>(plane.samples * block_rows(plane))),
        decode_(decoder_of<V>(plane.type)), origin_(plane.origin),
        doubles_(plane.type == sample_type::f64le   ? twice<from_f64le>::pick(kernels::best)
                 : plane.type == sample_type::f64be ? twice<from_f64be>::pick(kernels::best)
                                                    : nullptr) {}

  // Rows [row, row + count), count at most block_rows(plane), one after
  // the other. Interleaved rows are read one by one, so that no other
  // plane's bytes are copied.
  const V* read(std::int64_t row, std::int64_t count) {
    const auto rows = static_cast<std::size_t>(count), n = static_cast<std::size_t>(samples_);
    const std::int64_t at = base_ + row * static_cast<std::int64_t>(step_);
    bool whole = true;
    if (step_ == row_bytes_) {
      const std::span<std::uint8_t> bytes(bytes_.data(), rows * row_bytes_);
      whole = in_.read_at_shared(at, bytes) == bytes.size();
    } else {
      for (std::size_t r = 0; r < rows && whole; ++r) {
        const std::span<std::uint8_t> bytes(bytes_.data() + r * row_bytes_, row_bytes_);
        whole = in_.read_at_shared(at + static_cast<std::int64_t>(r * step_), bytes) == bytes.size();
      }
    }
    if (!whole)
      throw run_error(scan_fault(in_.name(), "the file ends inside the lines " + std::to_string(row + 1) + " to " +
                                                 std::to_string(row + count) +
                                                 " of the plane: it changed while it was read"));
    V* z = values_.data();
    if constexpr (std::is_same_v<V, float>) {
      if (doubles_ != nullptr) {
        doubles_(bytes_.data(), rows * n, origin_, z);
      } else {
        decode_(bytes_.data(), rows * n, z);
      }
    } else {
      decode_(bytes_.data(), rows * n, z);
    }
    if (mirror_)
      for (std::size_t r = 0; r < rows; ++r) std::reverse(z + r * n, z + (r + 1) * n);
    return z;
  }

 private:
  const file_reader& in_;
  std::int64_t base_;
  std::int64_t samples_;
  bool mirror_;
  std::size_t row_bytes_;
  std::size_t step_;  // from a row's first byte to the next's
  std::vector<std::uint8_t> bytes_;
  std::vector<V> values_;
  decoder<V> decode_;
  double origin_;  // taken off doubles before they narrow
  void (*doubles_)(const std::uint8_t*, std::size_t, double, float*);
};

// A plane of `threads_from` bytes and more is read on a few threads, a band
// of rows each.
constexpr unsigned most_threads = 4;

bool large_plane(const stored_plane& plane, std::int64_t threads_from) {
  return plane.samples * plane.lines * sample_bytes(plane.type) >= threads_from;
}

// Pass 2 writes its bands on one thread, which bounds it once four threads
// map them; a plane of doubles has twice the bytes to read for that, and
// six threads keep up with the writing (bench: 4096 x 4096 doubles).
unsigned mapping_threads(const stored_plane& plane, std::int64_t threads_from) {
  if (!large_plane(plane, threads_from)) return 1;
  return threads_for(sample_bytes(plane.type) > 4 ? most_threads + 2 : most_threads);
}

// Pass 2: the kept rows mapped into `image`, bottom row first, in bands of
// rows: a few threads map bands, each into a slot of its own, while this
// thread writes the bands in their order. Where no thread can be had, this
// thread maps them itself.
template <typename V>
class band_mapper {
 public:
  band_mapper(const file_reader& in, const stored_plane& plane, const survey& s, std::int64_t threads_from,
              kernels use)
      : threads_from_(threads_from), in_(in), plane_(plane), s_(s), row_bytes_(2 * plane.samples),
        band_rows_(std::max<std::int64_t>(1, static_cast<std::int64_t>(default_buffer_size) / row_bytes_)),
        bands_((s.kept + band_rows_ - 1) / band_rows_), from_(plane.inverted ? s.zmax : s.zmin),
        range_(plane.inverted ? s.zmin - s.zmax : s.zmax - s.zmin), map_(mapper<V>(use)) {}

  void run(file_writer& image) {
    const auto workers = static_cast<unsigned>(std::min<std::int64_t>(mapping_threads(plane_, threads_from_), bands_));
    if (workers > 1) {
      // A slot a worker: its next band waits until the one before is written.
      for (unsigned k = 0; k < workers; ++k) slots_.push_back({stream_buffer(band_bytes()), -1});
      for (unsigned w = 0; w < workers; ++w) sources_.emplace_back(in_, plane_);
      std::vector<std::thread> threads;
      try {
        for (unsigned w = 0; w < workers; ++w) threads.push_back(worker_thread([this, w, workers] { work(w, workers); }));
      } catch (const std::system_error&) {
        stop(threads);
        threads.clear();
      }
      if (!threads.empty()) {
        try {
          write_in_order(image);
        } catch (...) {
          stop(threads);
          throw;
        }
        for (std::thread& t : threads) t.join();
        if (failure_) std::rethrow_exception(failure_);
        return;
      }
    }
    // Alone: band after band, mapped and written here.
    const stream_buffer out(band_bytes());
    row_source<V> source(in_, plane_);
    for (std::int64_t b = 0; b < bands_; ++b) {
      map_band(b, source, out.get());
      image.write(out.get(), band_length(b));
    }
  }

 private:
  struct slot {
    stream_buffer bytes;
    std::int64_t band = -1;  // the band it holds, mapped; -1: free
  };

  std::size_t band_bytes() const { return static_cast<std::size_t>(band_rows_ * row_bytes_); }

  std::size_t band_length(std::int64_t b) const {
    const std::int64_t from = b * band_rows_, to = std::min(s_.kept, from + band_rows_);
    return static_cast<std::size_t>((to - from) * row_bytes_);
  }

  // Band `b`, rows [from, to) of the image: stored rows [from, to), or for
  // a plane stored top row first [kept - to, kept - from), taken last first.
  void map_band(std::int64_t b, row_source<V>& source, std::uint8_t* out) const {
    const std::int64_t from = b * band_rows_, to = std::min(s_.kept, from + band_rows_);
    const std::int64_t block = block_rows(plane_);
    for (std::int64_t i = from; i < to; i += block)
      map_rows(i, std::min(to, i + block), source, out + (i - from) * row_bytes_);
  }

  // Rows [from, to) of the image, read as one block.
  void map_rows(std::int64_t from, std::int64_t to, row_source<V>& source, std::uint8_t* out) const {
    const bool down = plane_.rows.top_row_first;
    const V* z = source.read(down ? s_.kept - to : from, to - from);
    const auto width = static_cast<std::size_t>(plane_.samples);
    for (std::int64_t i = from; i < to; ++i) {
      const auto stored = static_cast<std::size_t>(down ? to - 1 - i : i - from);
      std::uint8_t* row = out + (i - from) * row_bytes_;
      if (range_ != 0) {
        map_(z + stored * width, width, from_, range_, row);
      } else {
        std::fill_n(row, row_bytes_, std::uint8_t{0});  // a plane of one height
      }
    }
  }

  // Worker `w` of `n` maps bands w, w + n, ... into slot w.
  void work(unsigned w, unsigned n) {
    try {
      for (std::int64_t b = w; b < bands_; b += n) {
        slot& sl = slots_[static_cast<std::size_t>(b) % slots_.size()];
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return stopped_ || sl.band == -1; });
          if (stopped_) return;
        }
        map_band(b, sources_[w], sl.bytes.get());
        const std::lock_guard lock(mutex_);
        sl.band = b;
        changed_.notify_all();
      }
    } catch (...) {
      const std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      stopped_ = true;
      changed_.notify_all();
    }
  }

  void write_in_order(file_writer& image) {
    for (std::int64_t b = 0; b < bands_; ++b) {
      slot& sl = slots_[static_cast<std::size_t>(b) % slots_.size()];
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || sl.band == b; });
        if (stopped_) return;  // a worker failed: its reason is rethrown
      }
      image.write(sl.bytes.get(), band_length(b));
      const std::lock_guard lock(mutex_);
      sl.band = -1;
      changed_.notify_all();
    }
  }

  void stop(std::vector<std::thread>& threads) {
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
      changed_.notify_all();
    }
    for (std::thread& t : threads) t.join();
    stopped_ = false;
    failure_ = nullptr;
  }

  std::int64_t threads_from_;
  const file_reader& in_;
  const stored_plane& plane_;
  const survey& s_;
  std::int64_t row_bytes_, band_rows_, bands_;
  double from_, range_;
  void (*map_)(const V*, std::size_t, double, double, std::uint8_t*);
  std::vector<slot> slots_;
  std::vector<row_source<V>> sources_;  // one a worker
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::exception_ptr failure_;
};

}  // namespace

row_decoder decoder_for(sample_type type) {
  switch (type) {
    case sample_type::i16le: return twice<from_i16le>::pick(kernels::best);
    case sample_type::f32le: return twice<from_f32le>::pick(kernels::best);
    case sample_type::f32be: return twice<from_f32be>::pick(kernels::best);
    case sample_type::f64le: return twice<from_f64le_at_zero>::pick(kernels::best);
    case sample_type::f64be: return twice<from_f64be_at_zero>::pick(kernels::best);
    case sample_type::i32le: return nullptr;  // held as counts, never as floats
  }
  return twice<from_f32le>::pick(kernels::best);
}

stored_plane with_origin(const file_reader& in, stored_plane plane) {
  plane.origin = 0;
  if (plane.type != sample_type::f64le && plane.type != sample_type::f64be) return plane;
  const bool high_first = plane.type == sample_type::f64be;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(plane.samples * 8));
  const std::size_t got = in.read_at_shared(plane.offset, row) / 8;
  for (std::size_t i = 0; i < got; ++i) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < 8; ++k) v |= std::uint64_t{row[8 * i + k]} << (8 * (high_first ? 7 - k : k));
    if (const double d = std::bit_cast<double>(v); std::isfinite(d)) {
      plane.origin = d;
      break;
    }
  }
  return plane;
}

void survey::add(std::int64_t row, const float* z, std::size_t n) {
  std::int32_t lo = INT32_MAX, hi = INT32_MIN;
  std::int64_t infinities = 0;
  static const auto span = twice<finite_span>::pick(kernels::best);
  const std::int64_t bad = span(z, n, &lo, &hi, &infinities);
  seen_nonfinite += bad;
  seen_infinite += infinities;
  if (bad == static_cast<std::int64_t>(n)) return;
  zmin = std::min(zmin, double{from_order_key(lo)});
  zmax = std::max(zmax, double{from_order_key(hi)});
  kept = row + 1;
  nonfinite = seen_nonfinite;
  infinite = seen_infinite;
}

void survey::add(std::int64_t row, const std::int32_t* z, std::size_t n) {
  if (n == 0) return;
  std::int32_t lo = INT32_MAX, hi = INT32_MIN;
  static const auto span = twice<count_span>::pick(kernels::best);
  span(z, n, &lo, &hi);
  zmin = std::min(zmin, static_cast<double>(lo));
  zmax = std::max(zmax, static_cast<double>(hi));
  kept = row + 1;
  nonfinite = seen_nonfinite;
  infinite = seen_infinite;
}

void survey::then(const survey& later) {
  if (later.kept > 0) {
    kept = later.kept;
    nonfinite = seen_nonfinite + later.nonfinite;
    infinite = seen_infinite + later.infinite;
    zmin = std::min(zmin, later.zmin);
    zmax = std::max(zmax, later.zmax);
  }
  seen_nonfinite += later.seen_nonfinite;
  seen_infinite += later.seen_infinite;
}

namespace {

// Pass 1's rows are taken a stretch at a time by whichever thread is free,
// so that a thread slowed by others on a busy machine holds none back; the
// stretches' surveys are added in their order, so the survey is the same
// however many threads took part. Reading alone, pass 1 gains from more
// threads than pass 2 (bench: 4096 x 4096).
constexpr std::int64_t stretch_blocks = 16;
constexpr unsigned most_surveying_threads = 8;

template <typename V>
survey survey_rows(const file_reader& in, const stored_plane& plane, std::int64_t rows, std::int64_t threads_from) {
  const std::int64_t block = block_rows(plane), stretch = stretch_blocks * block;
  const std::int64_t stretches = (rows + stretch - 1) / stretch;
  const unsigned most = large_plane(plane, threads_from) ? threads_for(most_surveying_threads) : 1;
  const auto n = static_cast<unsigned>(std::min<std::int64_t>(most, stretches));
  std::vector<survey> found(static_cast<std::size_t>(stretches));
  // Each thread's buffers made here, so the threads allocate nothing; a
  // row's survey is the same either way round.
  std::vector<row_source<V>> sources;
  for (unsigned t = 0; t < n; ++t) sources.emplace_back(in, plane, false);
  const auto width = static_cast<std::size_t>(plane.samples);
  std::atomic<std::int64_t> next{0};
  run_together(n, [&](unsigned t) {
    for (std::int64_t k = next++; k < stretches; k = next++) {
      survey& f = found[static_cast<std::size_t>(k)];
      const std::int64_t to = std::min(rows, (k + 1) * stretch);
      for (std::int64_t r = k * stretch; r < to; r += block) {
        const std::int64_t count = std::min(block, to - r);
        const V* z = sources[t].read(r, count);
        for (std::int64_t i = 0; i < count; ++i) f.add(r + i, z + static_cast<std::size_t>(i) * width, width);
      }
    }
  });
  survey all;
  for (const survey& f : found) all.then(f);
  return all;
}

}  // namespace

survey survey_plane(const file_reader& in, const stored_plane& plane, std::int64_t rows, std::int64_t threads_from) {
  if (plane.type == sample_type::i32le) return survey_rows<std::int32_t>(in, plane, rows, threads_from);
  return survey_rows<float>(in, plane, rows, threads_from);
}

void map_plane(const file_reader& in, const stored_plane& plane, const survey& s, file_writer& image,
               std::int64_t threads_from, kernels use) {
  if (plane.type == sample_type::i32le) {
    band_mapper<std::int32_t>(in, plane, s, threads_from, use).run(image);
  } else {
    band_mapper<float>(in, plane, s, threads_from, use).run(image);
  }
}

namespace {

// The kept rows handed on as doubles are two to four times the bytes read
// and every page of them is new: on this many threads the writing keeps up
// (4096 x 4096 floats: some 20 ms on four, 10 on eight).
constexpr unsigned most_reading_threads = 8;

template <typename V>
void read_kept(const file_reader& in, const stored_plane& plane, const survey& s, std::int64_t threads_from,
               const std::function<void(std::int64_t, const double*)>& row) {
  const std::int64_t rows = s.kept;
  const unsigned n = static_cast<unsigned>(
      std::min<std::int64_t>(large_plane(plane, threads_from) ? threads_for(most_reading_threads) : 1, rows));
  std::vector<row_source<V>> sources;
  for (unsigned t = 0; t < n; ++t) sources.emplace_back(in, plane);
  const std::int64_t block = block_rows(plane);
  const auto width = static_cast<std::size_t>(plane.samples);
  const bool down = plane.rows.top_row_first;
  run_together(n, [&](unsigned t) {
    std::vector<double> values(width);
    const std::int64_t from = rows * t / n, to = rows * (t + 1) / n;
    for (std::int64_t r = from; r < to; r += block) {
      const std::int64_t count = std::min(block, to - r);
      const V* z = sources[t].read(r, count);
      for (std::int64_t i = 0; i < count; ++i) {
        const V* stored = z + static_cast<std::size_t>(i) * width;
        for (std::size_t x = 0; x < width; ++x) values[x] = static_cast<double>(stored[x]);
        row(down ? r + i : rows - 1 - (r + i), values.data());
      }
    }
  });
}

}  // namespace

void read_kept_rows(const file_reader& in, const stored_plane& plane, const survey& s, std::int64_t threads_from,
                    const std::function<void(std::int64_t, const double*)>& row) {
  if (plane.type == sample_type::i32le) {
    read_kept<std::int32_t>(in, plane, s, threads_from, row);
  } else {
    read_kept<float>(in, plane, s, threads_from, row);
  }
}

}  // namespace stm2bmp
