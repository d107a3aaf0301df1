// Files of the run's own that no name leads to: made in a folder, gone from
// it at once, and gone from the disk when the last descriptor closes, so a
// run that ends in any way leaves nothing of them behind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace stm2bmp {

// A descriptor handed to a reader or a writer, which then owns it.
struct descriptor {
  int fd;
};

// A descriptor of a new, empty file in `folder` ("" is the working folder)
// that has no name there, open for reading and writing. Throws
// open_failure(failure_text), with the reason, if none can be made.
int open_unnamed(const std::string& folder, std::string_view failure_text);

// A second descriptor of the same file, with its own close; throws
// run_error naming `name` if there is none to be had.
int another_descriptor(int fd, const std::string& name);

// The bytes this user may still write into the file system of `folder` ("":
// the working folder), for the unnamed files a run will make there; -1
// where the system does not say.
std::int64_t free_bytes(const std::string& folder);

}  // namespace stm2bmp
