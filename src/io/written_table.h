// The table of written files, shared by both sides of written_files: what a
// cut on the way out reaches the files through.
#pragma once

#include <atomic>

#include "io/written_files.h"

namespace stm2bmp::written_table {

// The signal handler (on Windows the console's control handler) reaches the
// files only through this table, so it is a global; its entries are atomics,
// which a handler may read. A conversion writes at most two files at once,
// so this holds the files of a batch of as many conversions side by side as
// it runs at most (most_side_by_side, batch.cpp).
constexpr int slots = 256;
extern output_file::slot table[slots];

// Set on the way out: writers start no further write.
extern std::atomic<bool> dying;

}  // namespace stm2bmp::written_table
