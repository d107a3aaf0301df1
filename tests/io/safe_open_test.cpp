// Safe opens: only regular files, and the failed open's own text.
#include "io/safe_open.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "io/errors.h"
#include "io/file_reader.h"
#include "io/file_writer.h"
#include "support.h"

using stm2bmp::file_reader;
using stm2bmp::file_writer;
using stm2bmp::open_failure;

TEST(safe_open, failed_opens_throw_the_given_text) {
  test::scratch_dir dir;
  ::mkdir((dir / "folder").c_str(), 0755);
  const auto open_text = [](auto open) -> std::string {
    try {
      open();
    } catch (const open_failure& e) {
      return e.what();
    }
    return "opened";
  };
  EXPECT_EQ(open_text([&] { file_reader r(dir / "missing", "no such"); }), "no such");
  EXPECT_EQ(open_text([&] { file_reader r(dir / "folder", "a folder"); }), "a folder");
  EXPECT_EQ(open_text([&] { file_writer w(dir / "folder", "a folder"); }), "a folder");
  EXPECT_EQ(open_text([&] { file_writer w(dir / "no/such/dir", "no dir"); }), "no dir");
  EXPECT_FALSE(test::exists(dir / "missing"));
}
