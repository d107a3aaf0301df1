// The formats told apart, the channel chosen, and the two passes over a plane.
#include "formats/scan_file.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "formats/createc.h"
#include "formats/header_text.h"
#include "formats/sxm.h"
#include "io/errors.h"
#include "io/paths.h"
#include "io/stream_buffer.h"
#include "messages.h"
#include "simd.h"
#include "workers.h"

namespace stm2bmp {
namespace {

constexpr std::int64_t most_samples = 32767;  // per line and lines: what the stages take
constexpr std::int64_t fewest_lines = 2;

bool ends_with(const std::string& name, std::string_view ending) {
  return name.size() >= ending.size() && lower(name.substr(name.size() - ending.size())) == ending;
}

std::int64_t sample_bytes(scan_kind kind) { return kind == scan_kind::createc_int16 ? 2 : 4; }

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
// Two's complement counts, low byte first.
STM2BMP_INLINE void from_i16le(const std::uint8_t* b, std::size_t n, float* z) {
  for (std::size_t i = 0; i < n; ++i)
    z[i] = static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(b[2 * i] | b[2 * i + 1] << 8)));
}

// Floats ordered as signed integers (the keys of finite_span): a negative
// float's bits, all but the sign flipped, count down. Integer minima
// vectorize, float ones do not (their NaN rules). The flip undoes itself.
inline float from_order_key(std::int32_t key) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(key ^ ((key >> 31) & 0x7FFFFFFF)));
}

// The lowest and highest finite height of `n` (at most 2^31) as order keys
// (into `lo` and `hi`), and how many are not finite. Masks rather than
// conditions, so that the compiler widens the loop.
STM2BMP_INLINE std::int64_t finite_span(const float* z, std::size_t n, std::int32_t* lo, std::int32_t* hi) {
  std::int32_t l = *lo, h = *hi, bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto s = static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(z[i]));
    const auto not_finite = static_cast<std::int32_t>((s & 0x7F800000) == 0x7F800000);
    const std::int32_t key = s ^ ((s >> 31) & 0x7FFFFFFF), skip = -not_finite;  // all ones where not finite
    bad += not_finite;
    l = std::min(l, (key & ~skip) | (skip & INT32_MAX));
    h = std::max(h, (key & ~skip) | (skip & INT32_MIN));
  }
  *lo = l;
  *hi = h;
  return bad;
}

// A row's heights as 16 bits, high byte first: q = round((z - zmin) x
// 65535 / (zmax - zmin)) in double precision, half away from zero (x less
// its whole part is exact below 2^16); non-finite heights 0.
STM2BMP_INLINE void map_heights(const float* z, std::size_t n, float zmin, double range, std::uint8_t* out) {
  for (std::size_t j = 0; j < n; ++j) {
    // A non-finite height is taken as the lowest, whose q is 0: the loop then
    // needs no branch. `range` is above 0 here.
    const float v = finite(z[j]) ? z[j] : zmin;
    const double x = (double{v} - double{zmin}) * 65535 / range;
    auto q = static_cast<std::int32_t>(x);
    q += x - static_cast<double>(q) >= 0.5 ? 1 : 0;
    q = q < 65535 ? q : 65535;
    const auto u = static_cast<std::uint16_t>(q);
    const auto high_first = static_cast<std::uint16_t>(u << 8 | u >> 8);
    std::memcpy(out + 2 * j, &high_first, 2);
  }
}

// Rows are read in blocks of about this many samples, at least a row.
constexpr std::int64_t block_samples = std::int64_t{16} << 10;
std::int64_t block_rows(std::int64_t samples) { return std::max<std::int64_t>(1, block_samples / samples); }

// The rows of one plane as stored, each as floats left to right, read a
// block of rows at a time. Reads touch nothing of the reader, so each thread
// may have a source of its own.
class row_source {
 public:
  // Its buffers are made here, for blocks of up to block_rows(samples)
  // rows, so the threads that read allocate nothing.
  row_source(const file_reader& in, std::int64_t base, scan_kind kind, std::int64_t samples, bool mirror)
      : in_(in), base_(base), samples_(samples), mirror_(mirror),
        row_bytes_(static_cast<std::size_t>(samples * sample_bytes(kind))),
        bytes_(row_bytes_ * static_cast<std::size_t>(block_rows(samples))),
        floats_(static_cast<std::size_t>(samples * block_rows(samples))),
        decode_(kind == scan_kind::nanonis         ? twice<from_f32be>::pick(kernels::best)
                : kind == scan_kind::createc_int16 ? twice<from_i16le>::pick(kernels::best)
                                                   : twice<from_f32le>::pick(kernels::best)) {}

  // Rows [row, row + count), count at most block_rows(samples), one after
  // the other.
  const float* read(std::int64_t row, std::int64_t count) {
    const auto rows = static_cast<std::size_t>(count), n = static_cast<std::size_t>(samples_);
    const std::span<std::uint8_t> bytes(bytes_.data(), rows * row_bytes_);
    const std::int64_t at = base_ + row * static_cast<std::int64_t>(row_bytes_);
    if (in_.read_at_shared(at, bytes) < bytes.size())
      throw run_error(scan_fault(in_.name(), "the file ends inside the lines " + std::to_string(row + 1) + " to " +
                                                 std::to_string(row + count) +
                                                 " of the plane: it changed while it was read"));
    float* z = floats_.data();
    decode_(bytes_.data(), rows * n, z);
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
  std::vector<std::uint8_t> bytes_;
  std::vector<float> floats_;
  void (*decode_)(const std::uint8_t*, std::size_t, float*);
};

// What pass 1 finds over the rows it is shown, in order.
struct survey {
  std::int64_t kept = 0;       // rows up to the last with a finite sample
  std::int64_t nonfinite = 0;  // non-finite samples in those rows
  std::int64_t seen_nonfinite = 0;
  float zmin = std::numeric_limits<float>::infinity();
  float zmax = -std::numeric_limits<float>::infinity();

  void add(std::int64_t row, const float* z, std::size_t n) {
    std::int32_t lo = INT32_MAX, hi = INT32_MIN;
    static const auto span = twice<finite_span>::pick(kernels::best);
    const std::int64_t bad = span(z, n, &lo, &hi);
    seen_nonfinite += bad;
    if (bad == static_cast<std::int64_t>(n)) return;
    zmin = std::min(zmin, from_order_key(lo));
    zmax = std::max(zmax, from_order_key(hi));
    kept = row + 1;
    nonfinite = seen_nonfinite;
  }

  // The survey of the rows after these, `later`, added.
  void then(const survey& later) {
    if (later.kept > 0) {
      kept = later.kept;
      nonfinite = seen_nonfinite + later.nonfinite;
      zmin = std::min(zmin, later.zmin);
      zmax = std::max(zmax, later.zmax);
    }
    seen_nonfinite += later.seen_nonfinite;
  }
};

// The lines a pass looks at: those the header says were scanned, where it says.
std::int64_t lines_to_read(const scan_header& h) {
  return h.lines_recorded >= 0 && h.lines_recorded < h.lines ? h.lines_recorded : h.lines;
}

std::int64_t plane_base(const scan_header& h, const plane_choice& p) {
  return h.data_offset + p.index * h.samples * h.lines * sample_bytes(h.kind);
}

// A plane of `threads_from` bytes and more is read on a few threads, a band
// of rows each.
constexpr unsigned most_threads = 4;

unsigned threads_for_plane(const scan_header& h, std::int64_t threads_from) {
  return h.samples * h.lines * sample_bytes(h.kind) >= threads_from ? threads_for(most_threads) : 1;
}

// Pass 1 over rows [0, rows) of `source`'s plane, a band of rows a thread.
survey survey_rows(const file_reader& in, std::int64_t base, const scan_header& h, bool mirror, std::int64_t rows,
                   std::int64_t threads_from) {
  const unsigned n = static_cast<unsigned>(std::min<std::int64_t>(threads_for_plane(h, threads_from), rows));
  std::vector<survey> bands(n);
  // Each thread's buffers made here, so the threads allocate nothing.
  std::vector<row_source> sources;
  for (unsigned t = 0; t < n; ++t) sources.emplace_back(in, base, h.kind, h.samples, mirror);
  const std::int64_t block = block_rows(h.samples);
  const auto width = static_cast<std::size_t>(h.samples);
  run_together(n, [&](unsigned t) {
    const std::int64_t from = rows * t / n, to = rows * (t + 1) / n;
    for (std::int64_t r = from; r < to; r += block) {
      const std::int64_t count = std::min(block, to - r);
      const float* z = sources[t].read(r, count);
      for (std::int64_t i = 0; i < count; ++i) bands[t].add(r + i, z + static_cast<std::size_t>(i) * width, width);
    }
  });
  survey all;
  for (const survey& b : bands) all.then(b);
  return all;
}

// Pass 2: the kept rows mapped into `image`, bottom row first, in bands of
// rows: a few threads map bands, each into a slot of its own, while this
// thread writes the bands in their order. Where no thread can be had, this
// thread maps them itself.
class band_mapper {
 public:
  band_mapper(const file_reader& in, std::int64_t base, const scan_header& h, bool mirror, const survey& s,
              std::int64_t threads_from)
      : threads_from_(threads_from), in_(in), base_(base), h_(h), mirror_(mirror), s_(s), row_bytes_(2 * h.samples),
        band_rows_(std::max<std::int64_t>(1, static_cast<std::int64_t>(default_buffer_size) / row_bytes_)),
        bands_((s.kept + band_rows_ - 1) / band_rows_), zmin_(s.zmin), range_(double{s.zmax} - double{s.zmin}),
        map_(twice<map_heights>::pick(kernels::best)) {}

  void run(file_writer& image) {
    const auto workers = static_cast<unsigned>(std::min<std::int64_t>(threads_for_plane(h_, threads_from_), bands_));
    if (workers > 1) {
      // A slot a worker: its next band waits until the one before is written.
      for (unsigned k = 0; k < workers; ++k) slots_.push_back({stream_buffer(band_bytes()), -1});
      for (unsigned w = 0; w < workers; ++w) sources_.emplace_back(in_, base_, h_.kind, h_.samples, mirror_);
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
    row_source source(in_, base_, h_.kind, h_.samples, mirror_);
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
  void map_band(std::int64_t b, row_source& source, std::uint8_t* out) const {
    const std::int64_t from = b * band_rows_, to = std::min(s_.kept, from + band_rows_);
    const std::int64_t block = block_rows(h_.samples);
    for (std::int64_t i = from; i < to; i += block)
      map_rows(i, std::min(to, i + block), source, out + (i - from) * row_bytes_);
  }

  // Rows [from, to) of the image, read as one block.
  void map_rows(std::int64_t from, std::int64_t to, row_source& source, std::uint8_t* out) const {
    const bool down = h_.top_row_first;
    const float* z = source.read(down ? s_.kept - to : from, to - from);
    const auto width = static_cast<std::size_t>(h_.samples);
    for (std::int64_t i = from; i < to; ++i) {
      const auto stored = static_cast<std::size_t>(down ? to - 1 - i : i - from);
      std::uint8_t* row = out + (i - from) * row_bytes_;
      if (range_ > 0) {
        map_(z + stored * width, width, zmin_, range_, row);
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
  std::int64_t base_;
  const scan_header& h_;
  bool mirror_;
  const survey& s_;
  std::int64_t row_bytes_, band_rows_, bands_;
  float zmin_;
  double range_;
  void (*map_)(const float*, std::size_t, float, double, std::uint8_t*);
  std::vector<slot> slots_;
  std::vector<row_source> sources_;  // one a worker
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::exception_ptr failure_;
};

}  // namespace

std::string scan_fault(const std::string& file, const std::string& fault) { return text::escaped(file) + ": " + fault; }

bool is_scan_operand(const std::string& operand) {
  return ends_with(operand, ".sxm") || ends_with(operand, ".dat") || paths::has_folder(operand);
}

const char* format_name(scan_kind kind) {
  switch (kind) {
    case scan_kind::nanonis: return "Nanonis SXM (big-endian float32)";
    case scan_kind::createc_int16: return "Createc DAT [Parameter] (16-bit integers)";
    case scan_kind::createc_float: return "Createc DAT [Paramet32] (float32)";
    case scan_kind::createc_packed: return "Createc DAT [Paramco32] (compressed float32)";
  }
  return "";
}

scan_header read_scan_header(file_reader& in) {
  std::uint8_t first[32] = {};
  const std::size_t got = in.read_at(0, first);
  const std::span<const std::uint8_t> bytes(first, got);
  scan_header h;
  if (is_sxm(bytes)) {
    h = read_sxm_header(in);
  } else if (is_createc(bytes)) {
    h = read_createc_header(in);
  } else {
    throw run_error(scan_fault(in.name(), "not a scan file this program reads (it starts neither with "
                                          ":NANONIS_VERSION: nor with [Parameter], [Paramet32] or [Paramco32])"));
  }
  if (h.samples < 1 || h.samples > most_samples || h.lines < fewest_lines || h.lines > most_samples)
    throw run_error(scan_fault(in.name(), "the header gives " + std::to_string(h.samples) + " x " +
                                              std::to_string(h.lines) + " samples: 1 to " +
                                              std::to_string(most_samples) + " samples by " +
                                              std::to_string(fewest_lines) + " to " +
                                              std::to_string(most_samples) + " lines are read"));
  if (h.kind != scan_kind::createc_packed) {
    const std::int64_t need = static_cast<std::int64_t>(h.planes.size()) * h.samples * h.lines * sample_bytes(h.kind);
    const std::int64_t have = std::max<std::int64_t>(in.size() - h.data_offset, 0);
    // A Nanonis file is exactly its planes; a Createc one may hold spare floats after them.
    if (h.kind == scan_kind::nanonis ? have != need : have < need)
      throw run_error(scan_fault(in.name(), "the file holds " + std::to_string(have) +
                                                " bytes of data, the header's channels need " + std::to_string(need)));
  }
  return h;
}

plane_choice choose_plane(const scan_header& h, const std::string& channel, char bias, const std::string& file) {
  const bool backward = bias == 'b';
  std::string names;
  for (const scan_channel& c : h.channels) names += (names.empty() ? "" : ", ") + c.name;
  std::size_t wanted = 0;
  if (!channel.empty()) {
    const auto at = std::find_if(h.channels.begin(), h.channels.end(),
                                 [&](const scan_channel& c) { return lower(c.name) == lower(channel); });
    if (at == h.channels.end())
      throw run_error(scan_fault(file, "no channel named '" + channel + "'; it has " + names));
    wanted = static_cast<std::size_t>(at - h.channels.begin());
  }
  for (const plane_choice& p : h.planes)
    if (p.channel == wanted && p.backward == backward) return p;
  throw run_error(scan_fault(file, "channel " + h.channels[wanted].name + " has no " +
                                       (backward ? "backward" : "forward") + " plane"));
}

bool needs_scratch(const scan_header& h) { return h.kind == scan_kind::createc_packed; }

plane_summary write_scan_image(file_reader& in, const scan_header& h, const plane_choice& p, file_writer& image,
                               scratch_file* scratch, std::int64_t threads_from) {
  const std::int64_t rows = lines_to_read(h);
  const file_reader* from = &in;
  std::int64_t base = plane_base(h, p);
  // Nanonis stores backward rows right to left; Createc left to right.
  const bool mirror = p.backward && h.kind == scan_kind::nanonis;
  survey s;
  if (needs_scratch(h)) {
    // Inflated once: pass 1 on the rows as they come, pass 2 from the scratch file.
    scratch->out.reserve(rows * h.samples * 4);  // a writing thread for a large plane
    std::vector<float> z(static_cast<std::size_t>(h.samples));
    const auto decode = twice<from_f32le>::pick(kernels::best);
    unpack_createc_rows(in, h, p, rows, scratch->out, [&](std::int64_t r, const std::uint8_t* bytes) {
      decode(bytes, z.size(), z.data());
      s.add(r, z.data(), z.size());
    });
    scratch->out.close();
    from = &scratch->back;
    base = 0;
  } else {
    s = survey_rows(in, base, h, mirror, rows, threads_from);
  }
  const std::string plane = h.channels[p.channel].name + (p.backward ? " backward" : " forward");
  if (s.kept == 0) throw run_error(scan_fault(in.name(), "the plane " + plane + " holds no finite height"));
  if (s.kept < fewest_lines)
    throw run_error(scan_fault(in.name(), "only 1 of " + std::to_string(h.lines) + " lines of the plane " + plane +
                                              " was scanned: a picture needs 2"));
  image.reserve(2 * h.samples * s.kept);  // its blocks at once, and a writing thread for a large one
  band_mapper(*from, base, h, mirror, s, threads_from).run(image);
  return {s.kept, s.nonfinite, double{s.zmin}, double{s.zmax}};
}

std::int64_t lines_scanned(file_reader& in, const scan_header& h) {
  if (h.kind != scan_kind::nanonis) return lines_to_read(h);
  return survey_rows(in, plane_base(h, h.planes.front()), h, false, h.lines, file_writer::background_from).kept;
}

}  // namespace stm2bmp
