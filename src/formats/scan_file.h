// The scan files as the driver sees them: told apart by their first bytes
// (the table of formats, formats/scan_formats.h), a header read and
// checked, a plane chosen, and that plane written as the program's own scan
// image (formats/plane_passes.h), so that no stage below the driver learns
// a file format.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "formats/scan_format.h"
#include "formats/scan_plane.h"
#include "io/file_reader.h"
#include "io/file_writer.h"
#include "simd.h"

namespace stm2bmp {

// A command-line operand that names a scan file rather than an image
// number: it ends as the files of a format do (.sxm, .dat, _mtrx, any case), or
// leads through a folder (a '/', and on Windows a '\' or a drive too:
// io/paths.h).
bool is_scan_operand(const std::string& operand);

// What a file is, told by its first bytes: the format that reads it; or,
// for a file that no format reads, what it is where that is known ("a
// Nanonis spectrum"), empty where it is not (and for a file that cannot be
// read). Reads only the first bytes of `in`, and for a format whose files
// may hold no image the little more that tells (scan_format::imageless);
// never throws: a batch lists such files as skipped rather than failed.
struct file_identity {
  scan_kind format = nullptr;
  std::string_view what;
};
file_identity identify_scan_file(file_reader& in) noexcept;

// The header of whichever format `in` holds, its sizes checked against the
// file; throws run_error naming the file and the fault ("x.dat: a Nanonis
// spectrum, not a scan image" for a file that no format reads). A file its
// header needs beside it is opened through `beside` (none given: opened
// plainly, following a symbolic link as the scan files do).
scan_header read_scan_header(file_reader& in, const beside_opener& beside = {});

// How many bytes at the end of `name` are the ending of a format's files
// (".sxm": 4, "_mtrx": 5), any case; 0 where none is.
std::size_t scan_ending_size(std::string_view name);

// The format's name, for --info.
const char* format_name(scan_kind kind);

// The plane of the channel `channel` (any case; empty: the first, the
// topography) in the direction `bias`, 'f' or 'b'; throws run_error if the
// file has none.
plane_choice choose_plane(const scan_header& h, const std::string& channel, char bias, const std::string& file);

// The header as plane `p` sizes it: its channel's own sizes, where it has
// them (scan_channel::extent), for the header's.
scan_header sized_for(const scan_header& h, const plane_choice& p);

// What one stored value of channel `c` is worth in its unit, its plane's
// span `s` found: its scale, or for a channel scaled by its span, that
// over the plane's (0 for a plane of one height).
double value_worth(const scan_channel& c, const plane_summary& s);

// Compressed data is inflated once, into a scratch file, and read back from
// there: `out` and `back` are one file, written and then read.
bool needs_scratch(const scan_header& h);
struct scratch_file {
  file_writer& out;
  file_reader& back;
};
// The bytes that scratch file takes for plane `p`: its samples as stored
// (none where no scratch is needed); the program's scan image of a plane
// takes 2 a sample, each of level.bin and temp.bin 2 and 1.
std::int64_t scratch_bytes(const scan_header& h, const plane_choice& p);
// The samples of plane `p` that a run reads: its lines scanned x its samples.
std::int64_t plane_samples(const scan_header& h, const plane_choice& p);

// The rest of a compressed file's data (formats/scan_format.h:
// rest_of_data), inflated on a thread of its own while the conversion goes
// on, or at once where no thread can be had. Its file must stay open until
// wait(), which says how it went: a warning ("" for none), or the reason
// the file cannot be read right, thrown. Destroyed before that, it stops
// the thread.
class data_check {
 public:
  data_check() = default;
  ~data_check();
  data_check(const data_check&) = delete;
  data_check& operator=(const data_check&) = delete;

  void start(rest_of_data rest);
  std::string wait();

 private:
  void run();
  rest_of_data rest_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::string warning_;
  std::exception_ptr failure_;
};

// The two passes: plane `p` of `in` into `image` as 16-bit rows, bottom row
// first, unscanned lines left out; in the sizes sized_for(h, p) gives.
// `scratch` only where needs_scratch(). A plane of `threads_from` bytes and
// more is read and mapped on a few threads (smaller only for tests). Throws
// run_error naming the file if the file recorded no scan line, or the plane
// has no finite height or fewer than two lines scanned, or is of one height
// where its span gives its scale. The rest of compressed data goes to
// `check`, which the caller waits for before the picture; without one it is
// checked here, after the plane, and only its faults count. The mapping
// runs the kernels `use` asks for.
plane_summary write_scan_image(file_reader& in, const scan_header& h, const plane_choice& p, file_writer& image,
                               scratch_file* scratch = nullptr,
                               std::int64_t threads_from = file_writer::background_from, data_check* check = nullptr,
                               kernels use = kernels::best);

// Pass 1 over plane `p` with the same checks, then its kept rows as doubles
// in the channel's stored values less the plane's origin (as the passes hold
// them: with_origin, formats/plane_passes.h), the top row of the scanned area
// first and each left to right, to `row(i, z)`, on a few threads at once,
// once `start(summary, origin)` has been told what pass 1 found: the reading
// of the Python module, which hands the heights on as they are. The rows
// have the samples sized_for(h, p) gives; `check` as for write_scan_image.
plane_summary read_scan_rows(file_reader& in, const scan_header& h, const plane_choice& p, scratch_file* scratch,
                             const std::function<void(const plane_summary&, double)>& start,
                             const std::function<void(std::int64_t, const double*)>& row,
                             std::int64_t threads_from = file_writer::background_from, data_check* check = nullptr);

// How many lines the first plane has scanned: what the header says, or the
// rows up to its last finite sample.
std::int64_t lines_scanned(file_reader& in, const scan_header& h);

}  // namespace stm2bmp
