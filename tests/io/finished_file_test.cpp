// A file named only once whole: before finish() its name leads to the old
// file (or to nothing) and the pieces are in the passing file, flushed as
// they come; a writer gone without finish() leaves neither.
#include "io/finished_file.h"

#include <gtest/gtest.h>

#include <optional>

#include "io/errors.h"
#include "support.h"

TEST(finished_file, the_name_leads_to_the_whole_file_or_to_what_was_there) {
  const test::scratch_dir dir;
  const std::string name = dir / "t.csv", passing = dir / ".t.csv.partial";
  EXPECT_EQ(stm2bmp::finished_file::passing_name(name), passing);
  EXPECT_EQ(stm2bmp::finished_file::passing_name("t.csv"), ".t.csv.partial");
  test::write_file(name, test::of("old"));
  {
    stm2bmp::finished_file f(name, "cannot open");
    f.add("a,b\r\n");
    EXPECT_EQ(test::str(test::read_file(passing)), "a,b\r\n");  // flushed at once
    f.add("1,2\r\n");
    EXPECT_EQ(test::str(test::read_file(name)), "old");
    f.finish();
  }
  EXPECT_EQ(test::str(test::read_file(name)), "a,b\r\n1,2\r\n");
  EXPECT_FALSE(test::exists(passing));
}

TEST(finished_file, gone_without_finish_it_leaves_nothing_but_the_old_file) {
  const test::scratch_dir dir;
  const std::string name = dir / "t.csv";
  {
    stm2bmp::finished_file f(name, "cannot open");
    f.add("half");
  }
  EXPECT_FALSE(test::exists(name));
  EXPECT_FALSE(test::exists(dir / ".t.csv.partial"));
  EXPECT_THROW(stm2bmp::finished_file(dir / "no such folder/t.csv", "cannot open"), stm2bmp::open_failure);
}
