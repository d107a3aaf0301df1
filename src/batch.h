// Many scans in one run, one after the other, each converted as its own run
// would convert it: a line each on standard output, one summary on standard
// error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "options.h"

namespace stm2bmp {

// What --all finds in the working folder by the names alone: the image
// numbers N with both tp<N> and tz<N>, and the names that end as scan files
// do, each in natural order.
struct folder_scans {
  std::vector<std::string> numbers, files;
};
folder_scans scans_in_folder();

// A .gwy file is a scan file too: one in the working folder named as the
// .gwy picture of another scan there (either direction) is such a picture,
// an earlier run's, which --all passes by, as it would otherwise convert it
// again at every run. The line that says so ("skipped xf.gwy: named as the
// .gwy picture of x.sxm"), or none for another name.
std::optional<std::string> named_as_a_picture(const std::string& file);

// The batch `settings.scans` asks for. Returns 0 if every scan was converted,
// else 1.
int convert_batch(console& con, const options& settings);

}  // namespace stm2bmp
