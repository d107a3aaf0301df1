// Looks at the names a batch will write and read before it runs its
// conversions side by side, so that it can tell whether they would do just
// what they do one after the other. Nothing is created, emptied or changed.
#pragma once

#include <cstdint>
#include <string>

#include "io/safe_open.h"

namespace stm2bmp {

// Whether `name` would be taken as it is now by open_to_write, and read back
// by open_to_read (links refused): a regular file, no link, that this run
// may write and read; or nothing yet, where a file made in `folder` ("" is
// the working folder) could be written and read back.
bool could_write_and_read(const std::string& name, const std::string& folder);

// What stands at a name, through a symbolic link or not.
struct standing {
  enum class kind { nothing, something, dangling_link };
  kind what = kind::nothing;
  std::uint64_t device = 0, inode = 0;  // of something
};
standing what_stands_at(const std::string& name, links follow);

}  // namespace stm2bmp
