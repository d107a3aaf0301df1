// Paths as the system parts them into folders and a name. POSIX parts a path
// at '/' alone. Windows parts it at '\' and '/' alike, and a path may start
// with a drive ("C:\scans\", or "C:" alone for that drive's current folder)
// or a share ("\\server\share\"); "\\?\" before either lifts the length limit.
#pragma once

#include <string>
#include <string_view>

namespace stm2bmp::paths {

// The name after the last folder of `path`: "sub/scan.sxm", and on Windows
// "..\data\scan.sxm" and "C:scan.sxm" too, give "scan.sxm".
std::string_view base_name(std::string_view path);

// Whether `path` leads through a folder (or, on Windows, a drive): it names
// a file elsewhere than in the working folder.
bool has_folder(std::string_view path);

// The file `name` in `folder`: "pics" and "pics/" alike give "pics/name"; no
// folder gives `name` itself. On Windows a separator is added only where
// one is needed ("C:" is a folder already) and is the one the folder uses,
// '\' if it has none.
std::string in_folder(std::string_view folder, std::string_view name);

}  // namespace stm2bmp::paths
