// A picture of heights held in memory, made as the command line makes a
// scan's picture from its levelled heights on: the heights onto 16 bits (in
// double precision, memory/heights.h: a levelled scan's heights give back
// its levelled image exactly), the greys, the bars and the writers, which
// read "level.bin" and "temp.bin" from memory as files.
#pragma once

#include <cstdint>
#include <string>

#include "memory/heights.h"
#include "options.h"
#include "picture_labels.h"
#include "progress.h"

namespace stm2bmp {

// `lines` rows of `points` heights, the top row first, as the picture
// `path`: the format, greys, palette and bars of `settings`, the labels of
// `source`, whose scale (if any) spans the heights' range, which is set here.
// `stored`: a scan's heights as read, mapped as the command line maps its
// plane (memory/heights.h), which then draws them as --level none does. A
// non-finite height is drawn as the lowest. Throws open_failure if `path`
// cannot be written, run_error for the rest.
void write_heights_picture(const double* h, std::int64_t points, std::int64_t lines, const options& settings,
                           picture_source source, const std::string& path, stored_values stored = {},
                           progress& meter = no_progress());

}  // namespace stm2bmp
