// What a picture says of the scan it shows. A PNG: the text chunks (the
// scan, the direction, the size in samples, how it was levelled and mapped)
// and, for a scan file, the size of the area (sCAL) and what a 16-bit step
// is worth (pCAL and the keys the usual SPM analysis suite reads back). A
// .gwy file: its title, sizes, units, the worth of a step, and metadata.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gwy_writer.h"
#include "level.h"
#include "options.h"
#include "picture/bars.h"
#include "png_writer.h"
#include "scan_files.h"

namespace stm2bmp {

struct picture_labels {
  std::vector<png_text> texts;
  std::vector<png_chunk> chunks;
};

// The physical scale of a scan file's picture.
struct physical_scale {
  std::string channel, unit;     // the channel's name and the unit of its heights
  double width = 0, height = 0;  // of the picture, in `size_unit`
  double z_span = 0;             // what 0..65535 of "level.bin" spans, in `unit`
  std::string size_unit = "m";   // metres, or as scan_header::size_unit
};

// The scan a picture shows: an image number, or a scan file with its scale.
struct picture_source {
  std::string scan;  // the image number, or the scan file's name
  char bias = 'f';
  std::string levelling;  // as level_text names it
  std::optional<physical_scale> scale;  // scan files only
  // What else the scan file's header says (scan_header::meta): the bias,
  // the set-point, the date...
  std::vector<std::pair<std::string, std::string>> meta = {};
};

picture_labels labels_for(const picture_source& source, const geometry& g, const options& settings);

// What a .gwy file says of its heights: a scan file's in its channel's unit
// (its prefix taken into the step) and its size in its size unit (metres);
// a pair's in counts, its size in samples.
gwy_field gwy_labels_for(const picture_source& source, const geometry& g);

// The bars the options ask for on a scan file's 8-bit picture, its heights
// as levelling left them; none for a scan pair, which has no scale, and
// none on the 16-bit PNG or the .gwy file.
std::optional<bars> bars_for(const picture_source& source, const geometry& g, const level_report& levelled,
                             const options& settings);

}  // namespace stm2bmp
