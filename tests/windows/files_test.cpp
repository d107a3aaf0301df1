// The Windows side of the files: what a failed open says, hard links of a
// scan file, share modes, reparse points, the cut to length, the folder lock
// and the cut that Ctrl-C makes.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "io/errors.h"
#include "io/file_reader.h"
#include "io/file_writer.h"
#include "io/folder.h"
#include "io/unnamed_file.h"
#include "io/win32.h"
#include "io/written_files.h"
#include "messages.h"
#include "support.h"

using stm2bmp::file_reader;
using stm2bmp::file_writer;
using stm2bmp::open_failure;
namespace text = stm2bmp::text;

namespace {

std::wstring wide(const std::string& s) { return stm2bmp::win32::wide(s); }

// The fixed text and the detail of a failed open, or "opened".
template <typename open>
std::pair<std::string, std::string> failure_of(open how) {
  try {
    how();
  } catch (const open_failure& e) {
    return {e.what(), e.detail()};
  }
  return {"opened", ""};
}

// Another program's open of `path` for writing, as a writer that is not this
// program would make it: true if Windows lets it.
bool others_may_write(const std::string& path) {
  const HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

}  // namespace

TEST(windows_files, failed_opens_say_what_is_there) {
  test::scratch_dir dir;
  ASSERT_TRUE(::CreateDirectoryW(wide(dir / "folder").c_str(), nullptr));
  struct open_case {
    std::pair<std::string, std::string> got, want;
  };
  const open_case cases[] = {
      {failure_of([&] { file_reader r(dir / "missing", "no such"); }),
       {"no such", text::cannot_open(dir / "missing", "No such file or directory")}},
      {failure_of([&] { file_reader r(dir / "folder", "a folder"); }),
       {"a folder", text::not_a_file(dir / "folder", "a directory")}},
      {failure_of([&] { file_writer w(dir / "folder", "a folder"); }),
       {"a folder", text::not_a_file(dir / "folder", "a directory")}},
      {failure_of([&] { file_writer w(dir / "no/such/dir", "no dir"); }),
       {"no dir", text::cannot_create(dir / "no/such/dir", "No such file or directory")}},
      {failure_of([&] { file_reader r("NUL", "a device"); }), {"a device", text::not_a_file("NUL", "a character device")}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_FALSE(test::exists(dir / "missing"));
}

TEST(windows_files, a_scan_file_under_a_second_name_is_never_emptied) {
  test::scratch_dir dir;
  const test::bytes scan = test::counting_bytes(1000);
  test::write_file(dir / "tz1", scan);
  ASSERT_TRUE(::CreateHardLinkW(wide(dir / "level.bin").c_str(), wide(dir / "tz1").c_str(), nullptr));
  file_reader tz(dir / "tz1", "image");
  const stm2bmp::file_id keep[] = {tz.id()};
  EXPECT_EQ(failure_of([&] { file_writer w(dir / "level.bin", "level", 64, keep); }),
            std::make_pair(std::string("level"), text::same_file(dir / "level.bin", dir / "tz1")));
  EXPECT_EQ(test::read_file(dir / "tz1"), scan);
}

TEST(windows_files, a_file_being_written_is_written_by_nobody_else) {
  test::scratch_dir dir;
  {
    file_writer w(dir / "temp.bin", "temp");
    w.write(test::counting_bytes(10).data(), 10);
    w.flush();
    EXPECT_FALSE(others_may_write(dir / "temp.bin"));
    file_reader r(dir / "temp.bin", "read back");  // reading it is allowed
    EXPECT_EQ(r.size(), 10);
    w.close();
  }
  EXPECT_TRUE(others_may_write(dir / "temp.bin")) << "the share ends with the writer";
}

TEST(windows_files, written_files_are_cut_to_what_was_written) {
  test::scratch_dir dir;
  test::write_file(dir / "level.bin", test::bytes(100000, 0xFF));
  test::write_file(dir / "temp.bin", test::bytes(100000, 0xFF));
  {
    file_writer w(dir / "level.bin", "level", 4096);
    w.reserve(std::int64_t{8} << 20);  // blocks set aside far past what is written
    for (int i = 0; i < 3; ++i) w.write(test::counting_bytes(5000).data(), 5000);
    w.close();
  }
  {
    file_writer early(dir / "temp.bin", "temp", 4096);
    early.write(test::counting_bytes(7).data(), 7);
  }  // dropped without close(), as on an early end of the run
  test::bytes three;
  for (int i = 0; i < 3; ++i) {
    const test::bytes part = test::counting_bytes(5000);
    three.insert(three.end(), part.begin(), part.end());
  }
  EXPECT_EQ(test::read_file(dir / "level.bin"), three);
  EXPECT_EQ(test::read_file(dir / "temp.bin"), test::counting_bytes(7));
}

// Past MAX_PATH a plain name fails on Windows (wine takes it either way, so
// the forms are checked here, and a file at such a path is written and read
// back through them).
TEST(windows_files, a_path_past_max_path_goes_whole_and_with_the_long_prefix) {
  using stm2bmp::win32::path;
  const std::string part(100, 'p');
  const std::string long_name = part + "\\" + part + "/" + part + "\\scan.sxm";
  wchar_t here[MAX_PATH + 1];
  const DWORD n = ::GetCurrentDirectoryW(MAX_PATH + 1, here);
  ASSERT_GT(n, 0u);
  std::wstring cwd(here, n);
  if (cwd.back() != L'\\') cwd += L'\\';
  const std::wstring wpart = wide(part);
  struct path_case {
    std::string name;
    std::wstring want;
  };
  const path_case cases[] = {
      {"scan.sxm", L"scan.sxm"},
      {"C:\\x/scan.sxm", L"C:\\x/scan.sxm"},  // short: as given
      {long_name, L"\\\\?\\" + cwd + wpart + L"\\" + wpart + L"\\" + wpart + L"\\scan.sxm"},
      {"C:\\" + long_name, L"\\\\?\\C:\\" + wpart + L"\\" + wpart + L"\\" + wpart + L"\\scan.sxm"},
      {"\\\\server\\share\\" + long_name,
       L"\\\\?\\UNC\\server\\share\\" + wpart + L"\\" + wpart + L"\\" + wpart + L"\\scan.sxm"},
      {"\\\\?\\C:\\" + long_name, L"\\\\?\\C:\\" + wide(long_name)},  // taken as it is
      {"\u00e9", L"\u00e9"},
  };
  for (const path_case& c : cases) EXPECT_EQ(path(c.name), c.want) << c.name;

  test::scratch_dir dir;
  std::string folder = dir.path();
  for (int i = 0; i < 3; ++i) {
    folder += "\\" + part;
    ASSERT_TRUE(::CreateDirectoryW(path(folder).c_str(), nullptr)) << folder.size();
  }
  const std::string file = folder + "\\scan.bin";
  ASSERT_GT(file.size(), std::size_t{MAX_PATH});
  {
    file_writer w(file, "long", 4096);
    w.write(test::counting_bytes(5000).data(), 5000);
    w.close();
  }
  file_reader r(file, "long");
  EXPECT_EQ(r.size(), 5000);
  std::uint8_t back[5000];
  EXPECT_EQ(r.read_at(0, back), sizeof back);
  EXPECT_EQ(test::bytes(back, back + sizeof back), test::counting_bytes(5000));
  r.close();
  EXPECT_TRUE(::DeleteFileW(path(file).c_str()));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(::RemoveDirectoryW(path(folder).c_str()));
    folder.resize(folder.size() - part.size() - 1);
  }
}

// Left out: a symbolic link or a junction where the program writes. Wine 8
// makes none (CreateSymbolicLinkW there reports success and makes nothing,
// and it keeps no reparse points), so no test of them can run here; the
// writer opens with FILE_FLAG_OPEN_REPARSE_POINT and refuses what has
// FILE_ATTRIBUTE_REPARSE_POINT.

TEST(windows_files, a_folder_lock_is_held_against_every_other_taker) {
  test::scratch_dir dir;
  stm2bmp::folder_lock held(dir.path());
  ASSERT_TRUE(held.try_take());
  bool other_got_it = true;
  std::thread([&] {
    stm2bmp::folder_lock other(dir.path() + "/.");  // the same folder by another name
    other_got_it = other.try_take();
  }).join();
  EXPECT_FALSE(other_got_it);
  { stm2bmp::folder_lock gone = std::move(held); }
  std::thread([&] {
    stm2bmp::folder_lock other(dir.path());
    other_got_it = other.try_take();
  }).join();
  EXPECT_TRUE(other_got_it) << "released with its holder";
}

TEST(windows_files, an_unnamed_file_reads_back_and_leaves_nothing) {
  test::scratch_dir dir;
  const test::bytes written = test::counting_bytes(70000);
  {
    const int fd = stm2bmp::open_unnamed(dir.path(), "no scratch file");
    file_reader back(stm2bmp::descriptor{stm2bmp::another_descriptor(fd, "scratch")}, "scratch");
    file_writer out(stm2bmp::descriptor{fd}, "scratch");
    out.write(written.data(), written.size());
    out.flush();
    test::bytes read(written.size());
    EXPECT_EQ(back.read_at(0, read), written.size());
    EXPECT_EQ(read, written);
    out.close();
  }
  EXPECT_TRUE(test::snapshot(dir.path()).empty()) << "gone with its last handle";
  EXPECT_EQ(failure_of([&] { stm2bmp::open_unnamed(dir / "missing", "no scratch file"); }).first, "no scratch file");
}

TEST(windows_files, the_ctrl_c_cut_leaves_what_was_written_and_stops_every_write) {
  test::scratch_dir dir;
  test::write_file(dir / "level.bin", test::bytes(50000, 0xFF));
  file_writer w(dir / "level.bin", "level", 4096);
  w.write(test::counting_bytes(6000).data(), 6000);  // one buffer out, the rest held
  stm2bmp::cut_written_files();  // what the console's control handler does first
  const test::bytes written = test::counting_bytes(6000);
  EXPECT_EQ(test::read_file(dir / "level.bin"), test::bytes(written.begin(), written.begin() + 4096));
  EXPECT_THROW(w.flush(), stm2bmp::run_error) << "no further write";
  EXPECT_EQ(test::read_file(dir / "level.bin").size(), 4096u);
}
