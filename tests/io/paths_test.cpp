// Paths parted by the system's rules: on POSIX at '/' alone, on Windows at
// '\' and '/' after a drive or a share. The same table runs in both suites,
// each row saying what each system makes of it.
#include "io/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

#ifdef _WIN32
constexpr bool windows = true;
#else
constexpr bool windows = false;
#endif

struct split_case {
  const char* path;
  const char* posix_base;
  bool posix_folder;
  const char* windows_base;
  bool windows_folder;
};

const split_case split_cases[] = {
    {"scan.sxm", "scan.sxm", false, "scan.sxm", false},
    {"sub/scan.sxm", "scan.sxm", true, "scan.sxm", true},
    {"/abs/sub/scan.sxm", "scan.sxm", true, "scan.sxm", true},
    {"..\\data\\scan.sxm", "..\\data\\scan.sxm", false, "scan.sxm", true},
    {"sub\\scan.sxm", "sub\\scan.sxm", false, "scan.sxm", true},
    {"a/b\\scan.sxm", "b\\scan.sxm", true, "scan.sxm", true},
    {"a\\b/scan.sxm", "scan.sxm", true, "scan.sxm", true},
    {"C:\\x\\scan.sxm", "C:\\x\\scan.sxm", false, "scan.sxm", true},
    {"C:scan.sxm", "C:scan.sxm", false, "scan.sxm", true},
    {"z:scan", "z:scan", false, "scan", true},
    {"\\\\server\\share\\scan.sxm", "\\\\server\\share\\scan.sxm", false, "scan.sxm", true},
    {"\\\\?\\C:\\long\\scan.sxm", "\\\\?\\C:\\long\\scan.sxm", false, "scan.sxm", true},
    {"//server/share/scan.sxm", "scan.sxm", true, "scan.sxm", true},
    {"sub/", "", true, "", true},
    // No drive: a colon after the first letter, or after a character that
    // is no letter.
    {"12:30.dat", "12:30.dat", false, "12:30.dat", false},
    {"1:x", "1:x", false, "1:x", false},
    {"", "", false, "", false},
};

TEST(paths, base_name_and_folders_by_the_systems_rules) {
  for (const split_case& c : split_cases) {
    const std::string base(stm2bmp::paths::base_name(c.path));
    EXPECT_EQ(base, windows ? c.windows_base : c.posix_base) << c.path;
    EXPECT_EQ(stm2bmp::paths::has_folder(c.path), windows ? c.windows_folder : c.posix_folder) << c.path;
  }
}

struct join_case {
  const char* folder;
  const char* posix;
  const char* windows;
};

const join_case join_cases[] = {
    {"", "stm1f.bmp", "stm1f.bmp"},
    {"pics", "pics/stm1f.bmp", "pics\\stm1f.bmp"},
    {"pics/", "pics/stm1f.bmp", "pics/stm1f.bmp"},
    {"pics\\", "pics\\/stm1f.bmp", "pics\\stm1f.bmp"},
    {"a/pics", "a/pics/stm1f.bmp", "a/pics/stm1f.bmp"},
    {"C:\\data/pics", "C:\\data/pics/stm1f.bmp", "C:\\data/pics/stm1f.bmp"},
    {"C:/data\\pics", "C:/data\\pics/stm1f.bmp", "C:/data\\pics\\stm1f.bmp"},
    {"C:", "C:/stm1f.bmp", "C:stm1f.bmp"},  // the drive's current folder, not its root
    {"C:\\", "C:\\/stm1f.bmp", "C:\\stm1f.bmp"},
    {"\\\\server\\share", "\\\\server\\share/stm1f.bmp", "\\\\server\\share\\stm1f.bmp"},
    {"/", "/stm1f.bmp", "/stm1f.bmp"},
};

TEST(paths, a_name_in_a_folder_gets_one_separator) {
  for (const join_case& c : join_cases)
    EXPECT_EQ(stm2bmp::paths::in_folder(c.folder, "stm1f.bmp"), windows ? c.windows : c.posix) << c.folder;
}

}  // namespace
