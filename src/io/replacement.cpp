// Replacing an old file: what is asked of it, then a new file made beside it
// under a passing name and renamed over it.
#include "io/replacement.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "io/closing_thread.h"
#include "io/paths.h"

namespace stm2bmp {
namespace {

// Extended attributes other than the security labels (security.selinux and
// the like) that the system gives a new file of its own.
bool has_attributes(int fd) {
  const ssize_t length = ::flistxattr(fd, nullptr, 0);
  if (length <= 0) return false;  // none, or a file system without them
  std::vector<char> names(static_cast<std::size_t>(length));
  const ssize_t got = ::flistxattr(fd, names.data(), names.size());
  if (got < 0) return true;  // they changed meanwhile: some are there
  for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
    const std::string_view attribute(names.data() + at);
    if (attribute.substr(0, 9) != "security.") return true;
    at += attribute.size() + 1;
  }
  return false;
}

std::int64_t room_for(int fd) {
  struct statvfs fs {};
  if (::fstatvfs(fd, &fs) != 0) return -1;
  return static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
}

}  // namespace

in_place kept_in_place(const old_file& f) {
  if (f.links != 1) return in_place::hard_links;
  if ((f.mode & 07000) != 0) return in_place::special_bits;
  if (f.attributes) return in_place::attributes;
  if (f.folder_list) return in_place::folder_list;
  if (f.room >= 0 && f.room / 2 < f.size) return in_place::no_room;
  return in_place::no;
}

int replace_with_empty(const std::string& name, int old_fd, const struct stat& old) {
  old_file facts;
  facts.links = static_cast<std::uint64_t>(old.st_nlink);
  facts.mode = static_cast<std::uint32_t>(old.st_mode);
  facts.size = static_cast<std::int64_t>(old.st_size);
  if (kept_in_place(facts) != in_place::no) return -1;
  const std::string folder = name.substr(0, name.size() - paths::base_name(name).size());  // "" or ending in '/'
  facts.attributes = has_attributes(old_fd);
  facts.folder_list = ::getxattr(folder.empty() ? "." : folder.c_str(), "system.posix_acl_default", nullptr, 0) > 0;
  facts.room = room_for(old_fd);
  if (kept_in_place(facts) != in_place::no) return -1;

  // The new file is made under a passing name in the same folder, so the
  // rename is one step on one file system. A run killed between the two
  // leaves it there, empty.
  std::string passing = folder + ".stm2bmp-XXXXXX";
  const int fd = ::mkostemp(passing.data(), O_CLOEXEC);
  if (fd < 0) return -1;  // a folder that cannot be written
  struct stat made {};
  bool taken = ::fstat(fd, &made) == 0 && made.st_dev == old.st_dev;
  if (taken && (made.st_uid != old.st_uid || made.st_gid != old.st_gid))
    taken = ::fchown(fd, old.st_uid, old.st_gid) == 0;
  taken = taken && ::fchmod(fd, old.st_mode & 0777) == 0;
  taken = taken && ::rename(passing.c_str(), name.c_str()) == 0;
  if (!taken) {
    ::unlink(passing.c_str());
    ::close(fd);
    return -1;
  }
  close_beside(old_fd);
  return fd;
}

}  // namespace stm2bmp
