// PNG pictures: the chunks, the Up filter, and the bands deflated on threads.
#include "png_writer.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "deflate.h"
#include "io/errors.h"
#include "messages.h"
#include "workers.h"

namespace stm2bmp {
namespace {

constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint8_t zlib_header[2] = {0x78, 0x01};  // deflate, 32 KiB window, fastest
constexpr std::uint8_t up = 2;
// The filtered bytes of a band, at most (at least one row).
constexpr std::size_t band_bytes = std::size_t{256} << 10;
// Each band deflated at once holds its rows, its deflated bytes and the
// deflater's state, about 0.7 MiB for a band of 256 KiB that hardly
// shrinks: a fourth band in flight made the picture the run's peak, past
// 8 MiB at 4096 x 4096, for a few milliseconds saved. Which thread deflates
// a band changes none of its bytes.
constexpr unsigned most_workers = 3;

void put_u32be(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i) & 0xFF);
}

// The chunks of a PNG into `out`.
class chunk_writer {
 public:
  explicit chunk_writer(file_writer& out) : out_(out) {}

  // A chunk whose data is `pieces` one after the other.
  void chunk(const char (&type)[5], std::initializer_list<std::span<const std::uint8_t>> pieces) {
    std::size_t length = 0;
    for (const auto& p : pieces) length += p.size();
    std::uint8_t head[8];
    put_u32be(head, static_cast<std::uint32_t>(length));
    std::memcpy(head + 4, type, 4);
    out_.write(head, sizeof head);
    std::uint32_t crc = deflate::crc32(0, head + 4, 4);
    for (const auto& p : pieces) {
      crc = deflate::crc32(crc, p.data(), p.size());
      out_.write(p.data(), p.size());
    }
    std::uint8_t tail[4];
    put_u32be(tail, crc);
    out_.write(tail, sizeof tail);
  }
  void chunk(const char (&type)[5], const std::vector<std::uint8_t>& data) {
    chunk(type, {std::span<const std::uint8_t>(data)});
  }

 private:
  file_writer& out_;
};

void write_head(chunk_writer& png, std::uint32_t width, std::uint32_t height, std::uint8_t bit_depth,
                const palette* plte, const std::vector<png_text>& texts, const std::vector<png_chunk>& chunks) {
  std::vector<std::uint8_t> ihdr(13);
  put_u32be(&ihdr[0], width);
  put_u32be(&ihdr[4], height);
  ihdr[8] = bit_depth;
  ihdr[9] = plte != nullptr ? 3 : 0;  // indexed or grey; compression, filter, interlace 0
  png.chunk("IHDR", ihdr);
  if (plte != nullptr) {
    std::vector<std::uint8_t> entries;
    for (const rgb& c : *plte) entries.insert(entries.end(), {c.red, c.green, c.blue});
    png.chunk("PLTE", entries);
  }
  for (const png_chunk& c : chunks) {
    char type[5] = {};
    c.type.copy(type, 4);
    png.chunk(type, c.data);
  }
  for (const png_text& t : texts) {
    std::vector<std::uint8_t> data(t.keyword.begin(), t.keyword.end());
    data.push_back(0);
    data.insert(data.end(), t.text.begin(), t.text.end());
    png.chunk("tEXt", data);
  }
}

// A row less the row above it, byte by byte: the Up filter, in place.
STM2BMP_INLINE void filter_up(std::uint8_t* __restrict row, const std::uint8_t* __restrict above, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] - above[i]);  // modulo 256
}

// Where a picture's rows come from: a file, or bytes in memory (a
// thumbnail), laid out alike, the last row of the picture first.
struct row_source {
  const file_reader* file = nullptr;
  std::span<const std::uint8_t> memory;

  // The `to.size()` bytes from `offset` on; false if the file ran short.
  bool read(std::size_t offset, std::span<std::uint8_t> to) const {
    if (file != nullptr) return file->read_at_shared(static_cast<std::int64_t>(offset), to) == to.size();
    std::memcpy(to.data(), memory.data() + offset, to.size());
    return true;
  }
  std::string name() const { return file != nullptr ? file->name() : std::string("a thumbnail"); }
  std::int64_t size() const { return file != nullptr ? file->size() : static_cast<std::int64_t>(memory.size()); }
};

// One band of rows: its rows read, filtered and deflated by a worker, then
// written by the main thread, in the order of the bands.
struct band {
  stream_buffer rows;        // the row above, then the band's rows, each after its filter byte
  stream_buffer deflated;
  deflate::working_memory state;  // the deflater's
  std::size_t length = 0;    // filtered bytes
  std::size_t out = 0;       // deflated bytes
  std::vector<std::uint8_t> greys;  // a row as read, for a row filter to draw on
};

// The picture's rows as the PNG has them: `lines` rows of `row` bytes of
// `in`, the last of the file first, each through `drawn` if given (which
// makes a row of `row` bytes from the `read` bytes of the file's), deflated
// in bands by a few threads.
class band_deflater {
 public:
  band_deflater(const row_source& in, std::size_t row, std::int16_t lines, kernels use,
                const row_filter* drawn = nullptr, std::size_t read = 0)
      : in_(in),
        drawn_(drawn),
        read_(drawn != nullptr ? read : row),
        row_(row),
        lines_(static_cast<std::size_t>(lines)),
        per_band_(std::max<std::size_t>(1, band_bytes / (row + 1))),
        bands_((lines_ + per_band_ - 1) / per_band_),
        filter_(twice<filter_up>::pick(use)) {
    deflate::settle();
    workers_ = static_cast<unsigned>(std::min<std::size_t>(threads_for(most_workers), bands_));
    const std::size_t filtered = (per_band_ + 1) * (row_ + 1);
    for (unsigned w = 0; w < workers_; ++w)
      slots_.push_back({stream_buffer(filtered), stream_buffer(filtered + filtered / 64 + 4096), {}, 0, 0,
                        std::vector<std::uint8_t>(drawn_ != nullptr ? read_ : 0)});
    state_.assign(workers_, slot_state::free);
    unsigned made = 0;
    try {
      for (; made < workers_; ++made) threads_.push_back(worker_thread([this, w = made] { work(w); }));
    } catch (const std::system_error&) {
      // Fewer threads than asked for, or none: then take() deflates each
      // band itself, in slot 0.
    }
    {
      const std::lock_guard lock(mutex_);
      workers_ = std::max(made, 1u);
      started_ = true;
    }
    changed_.notify_all();
  }
  ~band_deflater() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  band_deflater(const band_deflater&) = delete;
  band_deflater& operator=(const band_deflater&) = delete;

  std::size_t bands() const { return bands_; }

  // Band `i` once it is deflated; hand it back with done().
  const band& take(std::size_t i) {
    if (threads_.empty()) {
      deflate_band(i, slots_[0]);
      return slots_[0];
    }
    std::unique_lock lock(mutex_);
    const unsigned w = static_cast<unsigned>(i % workers_);
    changed_.wait(lock, [&] { return state_[w] == slot_state::deflated || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    return slots_[w];
  }
  void done(std::size_t i) {
    {
      const std::lock_guard lock(mutex_);
      state_[i % workers_] = slot_state::free;
    }
    changed_.notify_all();
  }

 private:
  enum class slot_state { free, deflated };

  // Worker w deflates bands w, w + workers, ... each once the one before it
  // in its slot has been written.
  void work(unsigned w) {
    {
      // How many there are is known once all are made.
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return started_; });
    }
    for (std::size_t i = w; i < bands_; i += workers_) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return state_[w] == slot_state::free || stop_; });
        if (stop_) return;
      }
      try {
        deflate_band(i, slots_[w]);
      } catch (...) {
        const std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
        changed_.notify_all();
        return;
      }
      {
        const std::lock_guard lock(mutex_);
        state_[w] = slot_state::deflated;
      }
      changed_.notify_all();
    }
  }

  void deflate_band(std::size_t i, band& b) {
    const std::size_t first = i * per_band_, n = std::min(per_band_, lines_ - first);
    const std::size_t stride = row_ + 1;
    // Slot 0 holds the row above the band, slots 1 to n its rows: picture
    // rows first - 1 to first + n - 1, which are file rows lines - first
    // down to lines - first - n, side by side in the file.
    const bool above = first > 0;
    const std::size_t from_file_row = lines_ - first - n, count = n + (above ? 1 : 0);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t file_row = from_file_row + k;
      const std::size_t slot = n - k;  // the last file row read goes to slot 0 (or 1)
      std::uint8_t* at = b.rows.get() + slot * stride + 1;
      std::uint8_t* read = drawn_ != nullptr ? b.greys.data() : at;
      if (!in_.read(file_row * read_, {read, read_}))
        throw run_error(text::changed_length(in_.name(), in_.size(), static_cast<std::int64_t>(lines_ * read_)));
      if (drawn_ != nullptr) drawn_->apply(read, static_cast<std::int32_t>(lines_ - 1 - file_row), at);
    }
    for (std::size_t s = n; s >= 1; --s) {
      std::uint8_t* r = b.rows.get() + s * stride;
      r[0] = up;
      if (s > 1 || above) filter_(r + 1, r - stride + 1, row_);
    }
    b.length = n * stride;
    const bool last = i + 1 == bands_;
    if (!deflate::band(b.state.get(), b.rows.get() + stride, b.length, b.deflated.get(), b.deflated.size(), last, b.out))
      throw run_error(text::stream_failed("deflate", in_.name(), std::string(deflate::name) + " failed"));
  }

  const row_source in_;
  const row_filter* const drawn_;
  const std::size_t read_;  // bytes of a row of the file
  const std::size_t row_, lines_, per_band_, bands_;
  void (*const filter_)(std::uint8_t*, const std::uint8_t*, std::size_t);
  unsigned workers_ = 1;
  // The slots are the workers' own while free, the main thread's while
  // deflated; `state_`, `stop_` and `failure_` only with `mutex_` held.
  std::vector<band> slots_;
  std::vector<slot_state> state_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;  // workers_ is the number of threads made
  bool stop_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

void write_picture(const row_source& in, file_writer& out, std::int16_t points, std::int16_t lines,
                   std::uint8_t bit_depth, const palette* plte, const std::vector<png_text>& texts, progress& meter,
                   kernels use, const std::vector<png_chunk>& chunks, const row_filter* drawn = nullptr) {
  const std::int32_t width = drawn != nullptr ? drawn->width() : points;
  const std::size_t row = static_cast<std::size_t>(width) * (bit_depth / 8);
  chunk_writer png(out);
  out.write(signature, sizeof signature);
  write_head(png, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(lines), bit_depth, plte, texts, chunks);
  band_deflater deflater(in, row, lines, use, drawn, static_cast<std::size_t>(points));
  meter.start("writing the picture", static_cast<std::int64_t>(deflater.bands()));
  // The zlib header goes before the first band, the Adler-32 of every
  // filtered byte after the last, in the same chunks.
  std::uint32_t adler = 1;
  for (std::size_t i = 0; i < deflater.bands(); ++i) {
    const band& b = deflater.take(i);
    adler = deflate::adler32(adler, b.rows.get() + row + 1, b.length);
    std::uint8_t check[4];
    put_u32be(check, adler);
    const bool first = i == 0, last = i + 1 == deflater.bands();
    png.chunk("IDAT", {std::span(zlib_header, first ? 2 : 0), std::span<const std::uint8_t>(b.deflated.get(), b.out),
                       std::span<const std::uint8_t>(check, last ? 4 : 0)});
    deflater.done(i);
    meter.update(static_cast<std::int64_t>(i + 1));
  }
  png.chunk("IEND", {});
  meter.finish();
}

}  // namespace

void write_png(const file_reader& tmpt, file_writer& out, std::int16_t points, std::int16_t lines,
               palette_name colours, const std::vector<png_text>& texts, progress& meter, kernels use,
               const std::vector<png_chunk>& chunks, const row_filter* drawn) {
  const bool grey = colours == palette_name::grey;
  write_picture({&tmpt, {}}, out, points, lines, 8, grey ? nullptr : &stm2bmp::colours(colours), texts, meter, use,
                chunks, drawn);
}

void write_png(std::span<const std::uint8_t> greys, file_writer& out, std::int16_t points, std::int16_t lines,
               palette_name colours, const std::vector<png_text>& texts, kernels use) {
  const bool grey = colours == palette_name::grey;
  write_picture({nullptr, greys}, out, points, lines, 8, grey ? nullptr : &stm2bmp::colours(colours), texts,
                no_progress(), use, {});
}

void write_png16(const file_reader& levelled, file_writer& out, std::int16_t points, std::int16_t lines,
                 const std::vector<png_text>& texts, progress& meter, kernels use,
                 const std::vector<png_chunk>& chunks) {
  write_picture({&levelled, {}}, out, points, lines, 16, nullptr, texts, meter, use, chunks);
}

}  // namespace stm2bmp
