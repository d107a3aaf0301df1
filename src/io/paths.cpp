// Paths parted into folders and a name, by the rules of the system built for.
#include "io/paths.h"

namespace stm2bmp::paths {
namespace {

#ifdef _WIN32
constexpr std::string_view separators = "\\/";
constexpr char preferred = '\\';

// "C:" at the start: a drive, with or without a folder after it.
bool has_drive(std::string_view path) {
  const char c = path.size() >= 2 && path[1] == ':' ? path[0] : '\0';
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
#else
constexpr std::string_view separators = "/";
constexpr char preferred = '/';

bool has_drive(std::string_view) { return false; }
#endif

bool is_separator(char c) { return separators.find(c) != std::string_view::npos; }

}  // namespace

std::string_view base_name(std::string_view path) {
  const std::size_t last = path.find_last_of(separators);
  if (last != std::string_view::npos) return path.substr(last + 1);
  return has_drive(path) ? path.substr(2) : path;
}

bool has_folder(std::string_view path) {
  return path.find_first_of(separators) != std::string_view::npos || has_drive(path);
}

std::string in_folder(std::string_view folder, std::string_view name) {
  std::string path(folder);
  const bool ends_in_one = !folder.empty() && (is_separator(folder.back()) || (has_drive(folder) && folder.size() == 2));
  if (!folder.empty() && !ends_in_one) {
    const std::size_t last = folder.find_last_of(separators);
    path += last == std::string_view::npos ? preferred : folder[last];
  }
  return path.append(name);
}

}  // namespace stm2bmp::paths
