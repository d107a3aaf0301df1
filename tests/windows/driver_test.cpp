// The driver on Windows, run in this process: names in UTF-16 at the system
// and UTF-8 inside, and image numbers that would leave the folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "console.h"
#include "driver.h"
#include "io/win32.h"
#include "messages.h"
#include "support.h"

namespace {

using stm2bmp::win32::wide;

// A run of the driver in `dir` with `input` piped in: its status and what
// it said on standard error.
std::pair<int, std::string> run_in(const test::scratch_dir& dir, const std::string& input) {
  HANDLE in_read, in_write, err_read, err_write, out_read, out_write;
  EXPECT_TRUE(::CreatePipe(&in_read, &in_write, nullptr, 1 << 16));
  EXPECT_TRUE(::CreatePipe(&out_read, &out_write, nullptr, 1 << 16));
  EXPECT_TRUE(::CreatePipe(&err_read, &err_write, nullptr, 1 << 16));
  DWORD n = 0;
  ::WriteFile(in_write, input.data(), static_cast<DWORD>(input.size()), &n, nullptr);
  ::CloseHandle(in_write);
  const int in = stm2bmp::win32::descriptor_of(in_read), out = stm2bmp::win32::descriptor_of(out_write),
            err = stm2bmp::win32::descriptor_of(err_write);
  int status;
  {
    const test::in_dir here(dir.path());
    stm2bmp::console con(in, out, err);
    status = stm2bmp::run(con);
  }
  for (const int fd : {in, out, err}) stm2bmp::win32::close_descriptor(fd);
  std::string said;
  char buf[4096];
  while (::ReadFile(err_read, buf, sizeof buf, &n, nullptr) && n > 0) said.append(buf, n);
  ::CloseHandle(err_read);
  ::CloseHandle(out_read);
  return {status, said};
}

}  // namespace

TEST(windows_driver, names_are_utf8_inside_and_utf16_on_disk) {
  test::scratch_dir dir;
  const std::string number = "\xc3\xa9\xe6\x97\xa5";  // é and 日
  // Made under a plain name, then given the UTF-16 one: the C++ streams of
  // the test take a name in the code page.
  test::put_scan(dir, "1", 5, 3, test::ramp_image(5, 3));
  for (const char* kind : {"tp", "tz"})
    ASSERT_TRUE(::MoveFileW(wide(dir / (kind + std::string("1"))).c_str(), wide(dir / (kind + number)).c_str()));
  const auto [status, said] = run_in(dir, number + "\nf");
  ASSERT_EQ(status, 0) << said;
  // The picture's name as Windows holds it: UTF-16, not the bytes as a code page reads them.
  const std::wstring picture = wide(dir.path()) + L"\\stm\u00e9\u65e5f.bmp";
  EXPECT_NE(::GetFileAttributesW(picture.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(windows_driver, an_image_number_that_leaves_the_folder_is_refused) {
  for (const char* number : {"..\\1", "1:stream", "C:1", "sub/1"}) {
    test::scratch_dir dir;
    ASSERT_TRUE(::CreateDirectoryW(wide(dir / "tp..").c_str(), nullptr));
    const auto before = test::snapshot(dir.path());
    const auto [status, said] = run_in(dir, std::string(number) + "\nf");
    EXPECT_EQ(status, 1) << number;
    EXPECT_EQ(said, "stm2bmp: " + std::string(stm2bmp::text::number_with_directory) + "\n") << number;
    EXPECT_EQ(test::snapshot(dir.path()), before) << number << ": nothing made";
  }
}
