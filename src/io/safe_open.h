// Opening the files of a run safely: only regular files, never blocking, never
// writing through a symbolic link or into a scan file under a second name.
//
// A FIFO, a device or a folder in the place of a file is a failed open, and so
// is a symbolic link where the program writes (and, if asked, where it reads
// back its own files). Nothing is written through a refused name.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace stm2bmp {

// Which file a name opened, to tell that two names are one file.
struct file_id {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string name;  // the name it was opened by
};

// Whether a reader follows a symbolic link: yes for the scan files, which
// people link; no for the files the program wrote itself.
enum class links { follow, refuse };

// A descriptor of the regular file `name`, for reading; throws
// open_failure(failure_text) with what is there instead if it cannot be.
int open_to_read(const std::string& name, std::string_view failure_text, links follow);

// A descriptor of `name` for writing, created if missing and emptied if it
// exists ("wb"), once it is known to be none of `keep`: an old file with
// blocks to give back is, where a user would see no difference, put aside
// for a new empty file at its name (io/replacement.h), whose descriptor this
// is. Refused with open_failure(failure_text): a symbolic link, anything but
// a regular file, and any of the files in `keep`, which are then left as
// they were.
int open_to_write(const std::string& name, std::string_view failure_text, std::span<const file_id> keep);

// Which file `fd` is; throws run_error if it cannot tell.
file_id identify(int fd, const std::string& name);

// `name` is a regular file (through a symbolic link or not), or a folder.
bool is_regular_file(const std::string& name);
bool is_folder(const std::string& name);
// Something stands at `name`, whatever it is: a dangling link counts.
bool something_at(const std::string& name);

}  // namespace stm2bmp
