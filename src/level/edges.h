// The levelling of the edge averages, the program's own (level.h has its
// formula): the plane through the averages of the image's edges, subtracted
// modulo 65536.
#pragma once

#include "io/file_reader.h"
#include "io/file_writer.h"
#include "level/passes.h"
#include "progress.h"
#include "scan_files.h"
#include "simd.h"

namespace stm2bmp {

// The edge averages' plane as terms, for a method that takes terms off
// (heights fitted to 16 bits rather than wrapped).
terms estimate_edges(const scan_pass& s);

// Levels the image into "level.bin". Returns the lowest and highest sample
// written, and counts them as `c` says.
height_range level_by_edges(file_reader& ipt, file_writer& opt, sample_walker& image, const geometry& g,
                            kernels use, progress& meter, counting& c);

}  // namespace stm2bmp
