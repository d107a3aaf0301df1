// A scan-file format as one row of the table of formats (scan_formats.cpp):
// what tells its files, how their header is read, how a plane's samples are
// stored and which way round, and what the file's length must be. Each
// reader (sxm.cpp, createc.cpp, ...) defines its own rows; scan_file.cpp
// walks the table and knows no format by name.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "formats/scan_plane.h"
#include "io/file_reader.h"
#include "io/file_writer.h"

namespace stm2bmp {

// How a stored sample reads, as a float in the channel's stored values.
enum class sample_type {
  i16le,  // two's complement, low byte first
  f32le,  // IEEE 754 single precision, low byte first
  f32be,  // IEEE 754 single precision, high byte first
  f64le,  // IEEE 754 double precision, low byte first (read as a float, less the plane's origin)
  f64be,  // IEEE 754 double precision, high byte first (read as a float, less the plane's origin)
  i32le,  // two's complement, low byte first; held as the counts themselves, which a float would round
};

constexpr std::int64_t sample_bytes(sample_type t) {
  switch (t) {
    case sample_type::i16le: return 2;
    case sample_type::f32le:
    case sample_type::f32be:
    case sample_type::i32le: return 4;
    case sample_type::f64le:
    case sample_type::f64be: return 8;
  }
  return 4;
}

// Which way round a plane's stored rows are.
struct plane_rows {
  bool mirrored = false;      // each row runs right to left
  bool top_row_first = true;  // the rows run from the top of the scanned area down
};

// What the file's length must be beside its planes: every plane's samples
// x lines x sample bytes, from scan_header::data_offset on.
enum class size_rule {
  exact,     // the planes and nothing after them
  at_least,  // the planes, and perhaps something after them
  streamed,  // compressed: the stream tells where it ends, as it is inflated
  recorded,  // every plane's recorded rows (plane_choice::lines_recorded) inside the file: an unfinished
             // scan's file ends with the last sample it captured
  placed,    // each plane where the header puts it, its reader having checked every place against the file
};

// What is left of compressed data once a plane is out: the rest inflated to
// its end, its check verified and its length held against the header's
// planes. Throws run_error naming the file where the data cannot be right;
// returns a warning (without the file's name) where the file is cut after
// the plane, which is whole, and "" where all is well; gives up, returning
// "", once `stop` is set. It reads `in` and nothing else, so it may run on a
// thread of its own while `in` stays open.
using rest_of_data = std::function<std::string(const std::atomic<bool>& stop)>;
// Opens a file that a scan file's header needs beside it, by the path its
// reader derives from the scan file's (in.name(), the path the driver opened
// it by). The driver's open, so that it knows every file the run reads;
// throws open_failure where the file cannot be opened.
using beside_opener = std::function<file_reader(const std::string& path)>;

// Compressed planes: inflates the data of `in` as far as plane `p` and
// writes its first `rows` rows into `out`, samples as stored, showing each
// row to `row(r, bytes)` on its way; then hands back the rest. Throws
// run_error naming the file if the data ends or is damaged before that, or
// cannot hold what the header says.
using plane_unpacker = rest_of_data (*)(file_reader& in, const scan_header& h, const plane_choice& p,
                                        std::int64_t rows, file_writer& out,
                                        const std::function<void(std::int64_t, const std::uint8_t*)>& row);

// The sizes the stages take: 1 to most_samples samples a line, by
// fewest_lines to most_samples lines. The table's walker refuses a header
// with others once it is read (read_scan_header); a reader computes nothing
// from sizes outside them before that.
inline constexpr std::int64_t most_samples = 32767;
inline constexpr std::int64_t fewest_lines = 2;
constexpr bool sizes_taken(std::int64_t samples, std::int64_t lines) {
  return samples >= 1 && samples <= most_samples && lines >= fewest_lines && lines <= most_samples;
}

// At most this many first bytes of a file tell its format.
inline constexpr std::size_t first_bytes_size = 128;

struct scan_format {
  // As --info names it: "Nanonis SXM (big-endian float32)".
  const char* name;
  // The endings of its files' names, lower case with the dot: an operand,
  // or a file of --all, with one of them is a scan file.
  std::span<const std::string_view> endings;
  // Its files, told by their first bytes (up to first_bytes_size; fewer for
  // a shorter file). Null for a row that no first bytes tell: one that its
  // reader names in scan_header::kind after reading the header.
  bool (*detect)(std::span<const std::uint8_t> first_bytes);
  // What its files start with, as the refusal of a file that no row reads
  // names it ("[Paramco32]"); empty where detect is null.
  std::string_view signature;
  // The whole header, parsed within a bound and its sizes checked; throws
  // run_error naming the file and the fault. Rows of one reader share it.
  // Null where read_header_beside reads it.
  scan_header (*read_header)(file_reader& in);
  // Plane decoding: how a stored sample reads, and, for compressed data,
  // how the stored samples come out of the stream (null: they lie in the
  // file as stored, each plane's rows one after the other from its offset).
  sample_type samples;
  plane_unpacker unpack;
  // Orientation: which way round plane `p`'s rows are stored.
  plane_rows (*orientation)(const scan_header& h, const plane_choice& p);
  // The size rule.
  size_rule sizes;
  // For a format whose header lies partly in a file beside the scan file
  // (the parameter log of an Omicron MATRIX image): the header, read with
  // what `beside` opens. Where set, read_header is null.
  scan_header (*read_header_beside)(file_reader& in, const beside_opener& beside) = nullptr;
  // How that refusal shows the signature where its bytes are no text
  // ("STiMage 005. in UTF-16"); empty: as they are.
  std::string_view shown_signature = {};
  // For a format whose files may hold no image at all, which their first
  // bytes cannot tell (an RHK file of spectra only): what such a file is, as
  // a message names it ("an RHK SM4 file of spectra only"), read from as
  // much of `in` as that takes; empty for a file that holds an image or
  // whose layout is damaged (read_header then names the fault). Never
  // throws. Null where every file of the format holds an image.
  std::string_view (*imageless)(file_reader& in) = nullptr;
};

}  // namespace stm2bmp
