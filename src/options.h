// What one run of the converter is asked to do, from the command line to the
// stages. The default value is the program as it has always run: ask for the
// image number and the direction, level through the edge averages, map 280
// steps over the range onto a grey palette, and convert that one image.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "grey_map.h"
#include "io/file_writer.h"
#include "level.h"
#include "palette.h"
#include "picture/bars.h"
#include "png_writer.h"
#include "simd.h"

namespace stm2bmp {

// The two answers of the dialogue.
struct answers {
  std::string stmnum;  // the image number exactly as given
  char bias = 'f';     // 'f' forward or 'b' backward image
};

// Many scans in one run, each converted as its own run would convert it.
struct batch {
  std::vector<std::string> numbers;  // image numbers and scan files; empty with `all`
  bool all = false;                  // every N with both tp<N> and tz<N> here, and every scan file
  std::string directions = "f";      // "f", "b", or "fb" for both, in that order
};

struct options {
  // Given on the command line; without them the dialogue asks.
  std::optional<answers> given;
  std::optional<batch> scans;
  level_method level = level_method::edges;
  std::int32_t poly_degree = default_poly_degree;  // of --level poly:N
  grey_scale greys;
  palette_name palette = palette_name::grey;
  picture_format format = picture_format::bmp;
  std::string output_dir;  // where the pictures go; empty: the working folder
  // Today's scan files (.sxm, .dat) as operands.
  std::string channel;              // --channel: by its name, any case; empty: the topography
  bool format_given = false;        // --format given; else a scan file makes a PNG
  bool level_given = false;         // --level given; else a scan file is levelled by auto
  bool greys_given = false;         // --greys given; else a scan file's greys span its heights
  bool keep_intermediates = false;  // a scan file's level.bin and temp.bin named, as for a number
  bar_choice bars;                  // --scale-bar, --colour-bar: on a scan file's 8-bit picture
  std::optional<std::vector<std::string>> info;  // --info FILE...: described, nothing written
  // --table FILE, --gallery FILE.html: a batch's table of its pictures and
  // its contact sheet; empty: none.
  std::string table, gallery;
  // -j N, --jobs N: a batch's conversions side by side, at most this many
  // at once; 0, as many as the processors this run may use.
  unsigned jobs = 0;
  kernels use = kernels::best;  // the plain ones only for their tests
  // Files of this length and more get a writing thread, and images of it
  // are read on a few threads by the passes that only read them; smaller
  // only for tests.
  std::int64_t thread_from = file_writer::background_from;
};

}  // namespace stm2bmp
