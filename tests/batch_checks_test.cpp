// The look at a batch's files before it goes side by side: which folders
// keep one job at a time, and the names as a folder that folds case takes
// them.
#include "batch_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "support.h"

TEST(batch_checks, names_fold_as_a_folder_that_folds_case_might) {
  struct fold_case {
    std::string a, b;
    bool same;
  };
  const fold_case cases[] = {
      {"stm1f.bmp", "STM1F.BMP", true},  {"stm1f.bmp", "stm1b.bmp", false}, {"A1f.png", "a1f.png", true},
      {"Straßef.png", "STRAẞEF.png", true},  // a run with a byte past ASCII is one mark, whatever its letters
      {"測定1f.png", "測定2f.png", false},     {"é1f.png", "e\xcc\x81" "1f.png", true},
      {"scan_1f.png", "scan-1f.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(stm2bmp::folded(c.a) == stm2bmp::folded(c.b), c.same) << c.a << " " << c.b;
}

TEST(batch_checks, where_files_might_be_one_another_s_one_job_at_a_time) {
  using stm2bmp::job_files;
  struct check_case {
    const char* what;
    std::vector<job_files> jobs;
    std::function<void(const test::scratch_dir&)> prepare;
    bool alike;
  };
  const job_files pair1{{"tz1", "tp1"}, "stm1f.bmp", true}, pair2{{"tz2", "tp2"}, "stm2f.bmp", true};
  const job_files scan{{"sub/a.sxm"}, "af.png", false}, refused{};
  const auto none = [](const test::scratch_dir&) {};
  const check_case cases[] = {
      {"pairs and a scan file", {pair1, pair2, scan, refused}, none, true},
      {"older files in the way", {pair1, pair2}, [](auto& d) {
         for (const char* f : {"level.bin", "temp.bin", "stm1f.bmp", "stm2f.bmp"}) test::write_file(d / f, {1});
       }, true},
      {"level.bin a link", {pair1}, [](auto& d) { ::symlink("tz1", (d / "level.bin").c_str()); }, false},
      {"temp.bin a folder", {pair1}, [](auto& d) { ::mkdir((d / "temp.bin").c_str(), 0755); }, false},
      {"a link to nothing read", {pair1, pair2}, [](auto& d) {
         ::unlink((d / "tz2").c_str());
         ::symlink("nowhere", (d / "tz2").c_str());
       }, false},
      {"a picture a hard link of a scan", {pair1, pair2}, [](auto& d) {
         ASSERT_EQ(::link((d / "tz1").c_str(), (d / "stm2f.bmp").c_str()), 0);
       }, false},
      {"two pictures one file", {pair1, pair2}, [](auto& d) {
         test::write_file(d / "stm1f.bmp", {1});
         ASSERT_EQ(::link((d / "stm1f.bmp").c_str(), (d / "stm2f.bmp").c_str()), 0);
       }, false},
      {"a scan read by a picture's name", {pair1, job_files{{"sub/stm1F.BMP"}, "x.png", false}}, none, false},
      {"pictures that differ in case", {job_files{{"A.sxm"}, "Af.png", false}, job_files{{"a.sxm"}, "af.png", false}},
       none, false},
      {"scan files only: level.bin may be anything", {scan}, [](auto& d) { ::mkdir((d / "level.bin").c_str(), 0755); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir dir;
    for (const char* n : {"1", "2"}) test::put_scan(dir, n, 4, 3, test::ramp_image(4, 3));
    ::mkdir((dir / "sub").c_str(), 0755);
    test::write_file(dir / "sub/a.sxm", {1, 2});
    c.prepare(dir);
    const test::in_dir here(dir.path());
    const auto read = stm2bmp::side_by_side_alike(c.jobs, "level.bin", "temp.bin", "");
    EXPECT_EQ(read.has_value(), c.alike);
    if (read && c.what == std::string("pairs and a scan file")) {
      EXPECT_EQ(read->size(), 5u) << "every file read";
    }
  }
}
