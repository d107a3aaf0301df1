// One scan's conversion after the dialogue: its names, its folders locked,
// and the stages in their order, from the scan to the picture. A scan pair
// (tp<N>, tz<N>) goes through the stages as the program has always run them;
// a scan file (.sxm, .dat) has its chosen plane written as a scan image
// first.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "io/file_reader.h"
#include "io/folder.h"
#include "options.h"
#include "picture_labels.h"
#include "report/heights.h"
#include "report/thumbnail.h"

namespace stm2bmp {

// Longer than any name the system opens (PATH_MAX): a longer number is
// refused before it fills the memory.
inline constexpr std::size_t longest_number = 4096;

// The files of one scan.
struct scan_names {
  std::string stm;      // the scan image file, or the scan file (.sxm, .dat)
  std::string param;    // the scan parameter file; none for a scan file
  std::string picture;  // the bitmap or PNG, in the output folder
  std::string level;    // "level.bin" and "temp.bin", in the output folder too
  std::string temp;
  bool scan_file = false;
};

// The names of the scan `a` names; throws run_error for an image number that
// no file can have.
scan_names names_of(const answers& a, const options& settings, bool scan_file = false);

// A scan file's name without its folder and its ending: A230101.121030.dat
// gives A230101.121030.
std::string stem_of(const std::string& file);

// A scan file's run: a PNG levelled by auto over the full greys, unless the
// options say otherwise.
options for_scan_file(const options& settings);

// Two runs in one folder would write the same intermediate files, and two
// runs with one output folder the same pictures: both folders locked, in the
// order of their identities, for as long as the locks live.
std::vector<folder_lock> lock_folders(console& con, const std::string& output_dir);

// How a conversion speaks as it goes.
struct voice {
  bool transcript = false;  // the stages' messages on standard output, as the dialogue has them
  std::string who;          // before each warning: "scan 2: " in a batch
  std::string stage;        // before the progress line's stage: "scan 2 of 5: "
};

// What a finished conversion made: what its picture says of the scan; and
// for a table (options::table) and a contact sheet (options::gallery), what
// else they say of it.
struct converted {
  picture_source source;
  std::int32_t points = 0, lines = 0;
  std::string format;              // a scan file's, as --info names it; empty for a pair
  std::int64_t lines_planned = 0;  // as the header gives them; a pair's lines
  height_survey heights;           // in steps of level.bin: with a table or a contact sheet
  std::optional<thumbnail> small;  // with a contact sheet
};

// level.bin and temp.bin of the conversions that one thread of a batch runs
// beside other threads: each conversion writes them unnamed, as a scan
// file's, into the files held here (made at the first open, written again
// by each conversion that opens them) and marks which it opened, so that
// the batch can leave under their names what the last conversion to open
// each wrote.
struct held_intermediates {
  std::optional<file_reader> level, temp;
  bool level_opened = false, temp_opened = false;  // by the conversion that ran last
};

// Converts the scan `n` names, in the direction of `a`; with `held`, as a
// conversion beside others, whose level.bin and temp.bin (a pair's, or a
// scan file's kept ones) are unnamed and held there.
converted convert_scan(console& con, const answers& a, const scan_names& n, const options& settings, const voice& v,
                       held_intermediates* held = nullptr);

}  // namespace stm2bmp
