// Scan files: the scan parameter file, the scan image file and the two
// intermediate files of a conversion.
//
// Scan parameter file "tp" + number; only four bytes are read:
//
//   offset  size  field   contents
//        0    30          not read
//       30     1  high1   high byte of `points`  (samples per row)
//       31     1  low1    low byte of `points`
//       32     2          not read
//       34     1  high2   high byte of `lines`   (rows per image)
//       35     1  low2    low byte of `lines`
//       36     -          not read
//
// Both values are signed 16-bit two's complement: 80 00 reads as -32768.
//
// Sample: an unsigned 16-bit height, two bytes, high byte first (01 02 is 258),
// in the scan image file and in "level.bin". Neither file has a header.
//
//   scan image file "tz" + number   forward image, then backward image, each
//                                   `lines` rows of `points` samples
//   "level.bin"                     the levelled chosen image, 2 x `pixels` bytes
//   "temp.bin"                      one grey byte per sample, `pixels` bytes
//
// The sample in row i, column j of the chosen image lies at byte
// `first` + 2 x (i x `points` + j).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "io/file_reader.h"
#include "io/file_writer.h"
#include "progress.h"

namespace stm2bmp {

inline constexpr const char* level_file = "level.bin";
inline constexpr const char* temp_file = "temp.bin";
inline constexpr std::int64_t param_file_min_size = 36;

struct geometry {
  std::int16_t points;  // samples per row
  std::int16_t lines;   // rows per image
  std::int32_t pixels;  // points x lines
  std::int16_t offset;  // pad bytes that make a bitmap row a multiple of four
  std::int32_t first;   // byte offset of the chosen image in the scan image file
};

// The geometry from the four bytes as read and the direction key, 'f' or 'b'.
geometry derive_geometry(std::uint8_t high1, std::uint8_t low1, std::uint8_t high2,
                         std::uint8_t low2, char bias);

// Reads the geometry from the scan parameter file `tppt`. Refuses, with
// run_error, a file too short to hold it and a geometry with no image to
// convert (fewer than 1 point or 2 lines).
geometry read_geometry(file_reader& tppt, char bias);

// Byte positions of a geometry in 64 bits: they may pass 2^31 - 1.
inline std::int64_t image_bytes(const geometry& g) { return std::int64_t{2} * g.pixels; }
inline std::int64_t image_end(const geometry& g) { return g.first + image_bytes(g); }

// The lowest and highest of some samples, compared unsigned: the `min` and
// `max` of the grey mapping, whose `range` is their difference.
struct height_range {
  std::uint16_t min = 0;
  std::uint16_t max = 0;
  std::uint16_t range() const { return static_cast<std::uint16_t>(max - min); }  // wraps never: min <= max
};

// How many samples hold each of the 65536 heights.
using histogram = std::vector<std::uint32_t>;

inline std::uint16_t sample_value(std::uint8_t high, std::uint8_t low) {
  return static_cast<std::uint16_t>(high << 8 | low);
}

// The sample at `bytes`, high byte first, and its storing: as whole 16-bit
// loads and stores, which the compiler turns into wide ones in the
// per-sample loops.
inline std::uint16_t sample_at(const std::uint8_t* bytes) {
  std::uint16_t v;
  std::memcpy(&v, bytes, 2);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap16(v);
  return v;
}

inline void store_sample(std::uint8_t* bytes, std::uint16_t value) {
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap16(value);
  std::memcpy(bytes, &value, 2);
}

// Adds n samples, high byte first, to the counts of their heights (65536).
inline void add_counts(const std::uint8_t* bytes, std::size_t n, std::uint32_t* counts) {
  for (std::size_t i = 0; i < n; ++i) ++counts[sample_at(bytes + 2 * i)];
}

// Walks a stream of samples.
//
// `last` is the sample last taken, and every pass over samples keeps the
// end-of-file rule through it: a read that finds no byte leaves its byte of
// `last` as it was, so a short file repeats the last bytes read. The passes
// see whole samples only: those already in the stream's buffer go to them in
// place, a block at a time; a sample that straddles a refill or lies past the
// end is read into `last` byte by byte and handed over from there.
class sample_walker {
 public:
  static constexpr std::size_t width = 2;  // bytes a sample

  explicit sample_walker(file_reader& in) : in_(in) {}

  std::array<std::uint8_t, width> last{};  // 0 before any byte was read

  // The next sample, as `last`.
  const std::uint8_t* next() {
    for (std::uint8_t& byte : last) in_.get(byte);
    return last.data();
  }

  // Hands the next `count` samples to `run(bytes, n)`, which returns how many
  // of the n it took, at least one.
  template <typename Run>
  void walk(std::int64_t count, Run&& run) {
    visit(count, [&](const std::uint8_t* samples, std::size_t n) {
      const std::size_t took = run(samples, n);
      if (samples != last.data()) std::copy_n(samples + width * (took - 1), width, last.begin());
      return took;
    });
  }

  // What `last` holds after a rewrite: the sample last read, or, in the
  // levelling pass of the edge averages, the sample last written.
  enum class keep { read, written };

  // Hands the next `count` samples to `block(in, out, n)`, which writes n
  // results to `out`, high byte first; they go to `out_file`.
  template <typename Block>
  void rewrite(std::int64_t count, file_writer& out_file, Block&& block, keep kept = keep::written) {
    visit(count, [&](const std::uint8_t* in, std::size_t n) {
      const std::span<std::uint8_t> room = out_file.space();
      std::uint8_t one[2];
      const bool straddles = room.size() < 2;  // the buffer ends inside this sample
      const std::size_t k = straddles ? 1 : std::min(n, room.size() / 2);
      std::uint8_t* const out = straddles ? one : room.data();
      if (kept == keep::read && in != last.data()) std::copy_n(in + 2 * (k - 1), 2, last.begin());
      block(in, out, k);
      if (straddles) {
        out_file.put(one[0]);
        out_file.put(one[1]);
      } else {
        out_file.commit(2 * k);
      }
      if (kept == keep::written) std::copy_n(out + 2 * (k - 1), 2, last.begin());
      return k;
    });
  }

  // As rewrite(), but the samples are read straight into `out_file`'s buffer
  // and changed there by `block(bytes, n)`, so the stream's own buffer is
  // never filled. Bytes the stream already holds, a sample that straddles the
  // end of `out_file`'s buffer, and the end of the file take rewrite()'s way,
  // and its end-of-file rule.
  template <typename Block>
  void rewrite_into(std::int64_t count, file_writer& out_file, Block&& block, keep kept = keep::written) {
    const auto apart = [&](const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
      std::copy_n(in, width * n, out);
      block(out, n);
    };
    bool at_end = false;  // a read came up short: the rest the usual way
    while (count > 0) {
      const std::size_t held = in_.window().size();
      const std::span<std::uint8_t> room = out_file.space();
      if (at_end || held > 0 || room.size() < width) {
        const std::int64_t n = held >= width ? std::min(count, static_cast<std::int64_t>(held / width)) : 1;
        rewrite(n, out_file, apart, kept);
        count -= n;
        continue;
      }
      const std::size_t n = static_cast<std::size_t>(std::min(count, static_cast<std::int64_t>(room.size() / width)));
      const std::size_t got = in_.read_here(room.first(width * n));
      const std::size_t whole = got / width;
      if (whole > 0) {
        if (kept == keep::read) std::copy_n(room.data() + width * (whole - 1), width, last.begin());
        block(room.data(), whole);
        out_file.commit(width * whole);
        if (kept == keep::written) std::copy_n(room.data() + width * (whole - 1), width, last.begin());
        count -= static_cast<std::int64_t>(whole);
      }
      if (got < width * n) {
        // A part sample at the end is read again, byte by byte.
        in_.seek(in_.position() - static_cast<std::int64_t>(got % width));
        at_end = true;
      }
    }
  }

 private:
  template <typename Run>
  void visit(std::int64_t count, Run&& run) {
    while (count > 0) {
      const std::span<const std::uint8_t> held = in_.window();
      const auto whole = static_cast<std::int64_t>(held.size() / width);
      if (whole == 0) {
        run(next(), 1);
        --count;
        continue;
      }
      const std::size_t took = run(held.data(), static_cast<std::size_t>(std::min(count, whole)));
      in_.consume(width * took);
      count -= static_cast<std::int64_t>(took);
    }
  }

  file_reader& in_;
};

// The passes that only read an image share it out among a few threads, a
// band of rows each (thread w has the w-th band), where the image is large
// and the file holds all of it: each thread reads its rows with
// read_at_shared into a buffer of its own and hands each whole row to
// `each(w, y, bytes)`, which may change it in place; the main thread reports
// `done_before` plus the rows done to `meter`. False if a read came short
// (the file shrank meanwhile): the pass must then be made again the walker's
// way, which repeats the last bytes read; else `walker`, if given, holds the
// image's last sample as after the walker's pass.
using row_visit = std::function<void(unsigned w, std::int32_t y, std::uint8_t* row)>;
bool read_in_bands(const file_reader& in, const geometry& g, unsigned threads, const row_visit& each,
                   progress& meter = no_progress(), std::int64_t done_before = 0, sample_walker* walker = nullptr);

// The sums of the first and the last column of the image at byte `first`,
// over rows 0 to lines - 2, read at the row boundaries: the last sample of a
// row and the first of the next lie side by side. Only where the file holds
// the whole image, so that no read finds its end and the sums are those of
// the column walks.
struct column_sums {
  std::int32_t left;   // at most 32766 x 65535 each
  std::int32_t right;
};
column_sums edge_column_sums(file_reader& in, std::int64_t first, std::int16_t points, std::int16_t lines);

}  // namespace stm2bmp
