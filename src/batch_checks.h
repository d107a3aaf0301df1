// Whether the conversions of a batch may run side by side.
//
// One after the other, each conversion opens level.bin and temp.bin by
// their names and its picture, and reads what an earlier one may have
// written; side by side, each writes level.bin and temp.bin unnamed, and
// the batch names the last ones at the end. That comes to the same only
// where no conversion's files are another's: no name a conversion writes
// is a file (or, where the folder folds case, a name) that another reads or
// writes, and level.bin and temp.bin would open now as a run opens them.
// Where any of that may not hold (a planted link, a scan file under a
// picture's name, two pictures whose names differ only in case, a
// write-only level.bin, ...), the batch runs one conversion at a time, as
// it always has, and every odd case keeps its exact behaviour.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/safe_open.h"

namespace stm2bmp {

// The files of one conversion of a batch, as the batch has planned it.
struct job_files {
  std::vector<std::string> reads;  // the scan's files
  std::string picture;             // the picture it writes; empty: none
  bool intermediates = false;      // level.bin and temp.bin, by their names
};

// The files the conversions of `jobs` read, if they may run side by side,
// with `level` and `temp` (in `folder`) for the intermediates; nothing if
// they must run one at a time.
std::optional<std::vector<file_id>> side_by_side_alike(const std::vector<job_files>& jobs, const std::string& level,
                                                       const std::string& temp, const std::string& folder);

// A name as a folder that folds case might take it: ASCII letters in lower
// case, and each run of letters that holds a byte past ASCII as one mark,
// since such a folder may fold and normalise those in ways of its own.
std::string folded(std::string_view name);

}  // namespace stm2bmp
