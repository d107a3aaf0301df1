// The look at a batch's files before its conversions run side by side.
#include "batch_checks.h"

#include <map>
#include <set>
#include <utility>

#include "io/paths.h"
#include "io/write_checks.h"

namespace stm2bmp {

std::string folded(std::string_view name) {
  std::string key;
  const auto letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; };
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (!letter(c)) {
      key.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t end = i;
    bool wide = false;
    while (end < name.size() && letter(static_cast<unsigned char>(name[end]))) {
      wide = wide || static_cast<unsigned char>(name[end]) >= 0x80;
      ++end;
    }
    if (wide) {
      key.push_back('\x80');  // no byte of a run without one is past ASCII
    } else {
      for (; i < end; ++i) key.push_back(static_cast<char>(name[i] | 0x20));
    }
    i = end;
  }
  return key;
}

std::optional<std::vector<file_id>> side_by_side_alike(const std::vector<job_files>& jobs, const std::string& level,
                                                       const std::string& temp, const std::string& folder) {
  bool intermediates = false;
  std::vector<std::string> writes;
  for (const job_files& j : jobs) {
    intermediates = intermediates || j.intermediates;
    if (!j.picture.empty()) writes.push_back(j.picture);
  }
  if (intermediates) {
    if (!could_write_and_read(level, folder) || !could_write_and_read(temp, folder)) return std::nullopt;
    writes.push_back(level);
    writes.push_back(temp);
  }

  // No two names written, and no name read and one written, may be one
  // file by their names: the pictures, level.bin and temp.bin are all in
  // the output folder, and a scan may be anywhere, so the names alone are
  // compared, without their folders.
  std::set<std::string> written;
  for (const std::string& w : writes)
    if (!written.insert(folded(paths::base_name(w))).second) return std::nullopt;
  for (const job_files& j : jobs)
    for (const std::string& r : j.reads)
      if (written.count(folded(paths::base_name(r))) > 0) return std::nullopt;

  // Nor by what is there now: a hard link, a folder that folds case. A
  // link to nothing might come to lead to a file the batch writes.
  using identity = std::pair<std::uint64_t, std::uint64_t>;
  std::set<identity> files;
  const auto distinct = [&](const standing& s) {
    if (s.what == standing::kind::nothing) return true;
    if (s.what == standing::kind::dangling_link || (s.device == 0 && s.inode == 0)) return false;
    return files.insert({s.device, s.inode}).second;
  };
  std::vector<file_id> read;
  std::set<identity> read_once;
  for (const job_files& j : jobs) {
    for (const std::string& r : j.reads) {
      const standing s = what_stands_at(r, links::follow);
      if (s.what == standing::kind::dangling_link) return std::nullopt;
      if (s.what == standing::kind::something && s.device == 0 && s.inode == 0) return std::nullopt;
      if (s.what == standing::kind::something && read_once.insert({s.device, s.inode}).second)
        read.push_back(file_id{s.device, s.inode, r});
    }
  }
  files = read_once;
  for (const std::string& w : writes)
    if (!distinct(what_stands_at(w, links::refuse))) return std::nullopt;
  return read;
}

}  // namespace stm2bmp
