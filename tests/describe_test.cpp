// --info of scan pairs, end to end: what each holds, nothing written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

// A pair says its samples and how many of its two images the scan image
// file holds; a pair that cannot be read says why, and the others go on.
TEST(describe, info_describes_a_pair) {
  test::scratch_dir dir;
  test::put_scan(dir, "1", 5, 3, test::ramp_image(5, 3, 2));
  test::put_scan(dir, "2", 4, 3, test::ramp_image(4, 3, 1));
  test::put_scan(dir, "3", 4, 3, test::bytes(10, 0));
  test::write_file(dir / "tp4", test::bytes(20, 0));
  const auto before = test::snapshot(dir.path());
  test::run_options opts;
  opts.args = {"--info", "1", "2", "3", "4", "5"};
  const auto r = test::run_program(dir.path(), "", opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "scan 1: tp1 and tz1\n  5 x 3 samples, no physical scale\n"
            "  tz1 holds 60 bytes: the forward and the backward image\n"
            "scan 2: tp2 and tz2\n  4 x 3 samples, no physical scale\n"
            "  tz2 holds 24 bytes: the forward image; the backward one needs 48\n"
            "scan 3: tp3 and tz3\n  4 x 3 samples, no physical scale\n"
            "  tz3 holds 10 bytes: the forward image needs 24\n");
  EXPECT_EQ(r.err,
            "stm2bmp: Scan parameter file tp4 is 20 bytes long: it needs at least 36 to give the scan geometry\n"
            "stm2bmp: tp5 cannot be opened: No such file or directory\n");
  EXPECT_EQ(test::snapshot(dir.path()), before);
}
