// An older file where the run writes: a new empty file takes its name, and
// the old one is closed beside the run (closing_thread.h), so that its blocks
// are given back while the run goes on, not at the open.
//
// To whoever looks at the name it is the same as emptying the old file where
// it is: from the open on, the name leads to an empty file that grows into
// the new one; a program that had the old file open keeps reading the old
// bytes. The new file has the old one's permissions, owner and group. Where
// it could not be the same file to a user, the old file is emptied where it
// is instead:
//   - it has other names (hard links), which would keep the old bytes;
//   - it has the set-user-ID, set-group-ID or sticky bit, or extended
//     attributes (an access list, say) beyond the security label that the
//     system gives every file, or its folder gives new files an access list
//     of their own;
//   - its owner or group cannot be given to a new file (another user's file
//     that this one may write but not own);
//   - no file can be made in its folder (a folder that only the file in it
//     may be written), or the folder is on another file system (a file
//     mounted on its own);
//   - the file system has less room free than twice the old file's size, so
//     that the new file might not fit beside the old while the old is given
//     back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

struct stat;

namespace stm2bmp {

// What decides, before anything is made, whether an old file is replaced.
struct old_file {
  std::uint64_t links = 1;
  std::uint32_t mode = 0644;  // st_mode
  bool attributes = false;    // extended attributes other than a security label
  bool folder_list = false;   // its folder has a default access list for new files
  std::int64_t size = 0;
  std::int64_t room = -1;  // bytes free to this user on its file system, -1 if unknown
};

enum class in_place { no, hard_links, special_bits, attributes, folder_list, no_room };

// Why `f` is emptied where it is, or in_place::no if a new file may take its name.
in_place kept_in_place(const old_file& f);

// A descriptor, open for writing, of a new empty file now at `name` in the
// place of the old file of `old_fd` (whose status is `old`), which is then
// closed beside the run; -1, with the old file as it was and `old_fd` still
// the caller's, where it is to be emptied where it is.
int replace_with_empty(const std::string& name, int old_fd, const struct stat& old);

}  // namespace stm2bmp
