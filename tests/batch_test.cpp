// Batches end to end: many scans in one run, each converted as its own run
// would convert it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "support.h"

namespace {

using test::put_scan;
using test::ramp_image;

std::set<std::string> names(const std::map<std::string, test::bytes>& snap) {
  std::set<std::string> n;
  for (const auto& [name, content] : snap) n.insert(name);
  return n;
}

}  // namespace

// Batches: each picture is what a run of its own makes, a bad scan does not
// stop the others, and the summary says which were not converted and why.
TEST(batch, batches_go_on_past_a_bad_scan) {
  struct batch_case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> scans;       // tp<N> and tz<N> put in the folder
    std::function<void(const test::scratch_dir&)> spoil;
    std::string out;
    std::string err;
    int status;
    bool solo = true;  // the number can be answered at a prompt
  };
  const batch_case cases[] = {
      {"a missing scan image file in the middle", {"1", "2", "3", "f"}, {"1", "2", "3"},
       [](auto& d) { ::unlink((d / "tz2").c_str()); }, "stm1f.bmp\nscan 2: not converted\nstm3f.bmp\n",
       "stm2bmp: 2 of 3 scans converted; not converted:\n  scan 2: tz2 cannot be opened: No such file or directory\n", 1},
      {"a short parameter file", {"1", "2", "b"}, {"1", "2"},
       [](auto& d) { test::write_file(d / "tp1", test::bytes(20, 1)); }, "scan 1: not converted\nstm2b.bmp\n",
       "stm2bmp: 1 of 2 scans converted; not converted:\n  scan 1: Scan parameter file tp1 is 20 bytes long: it "
       "needs at least 36 to give the scan geometry\n",
       1},
      {"every scan in natural order", {"--all", "f"}, {"10", "2", "1"},
       [](auto& d) { test::write_file(d / "tp5", test::param_file(4, 3)); },  // no tz5: not a scan
       "stm1f.bmp\nstm2f.bmp\nstm10f.bmp\n", "stm2bmp: 3 of 3 scans converted\n", 0},
      {"a scan image file that is a FIFO", {"7", "8", "f"}, {"7", "8"},
       [](auto& d) {
         ::unlink((d / "tz7").c_str());
         ::mkfifo((d / "tz7").c_str(), 0644);
       },
       "scan 7: not converted\nstm8f.bmp\n",
       "stm2bmp: 1 of 2 scans converted; not converted:\n  scan 7: tz7 is a FIFO, not a regular file\n",
       1},
      {"a warning names its scan", {"1", "2", "f"}, {"1", "2"},
       [](auto& d) { test::write_file(d / "tz2", test::bytes(10, 7)); }, "stm1f.bmp\nstm2f.bmp\n",
       "stm2bmp: scan 2: warning: scan image file tz2 is 10 bytes long, but the forward image needs 32: the samples "
       "past its end repeat the last bytes read\nstm2bmp: 2 of 2 scans converted\n",
       0},
      {"every tp<N> with something named tz<N> is a scan", {"--all", "f"}, {"1", "2", "3", "4"},
       [](auto& d) {
         for (const char* n : {"tz2", "tz3", "tz4"}) ::unlink((d / n).c_str());
         ::mkdir((d / "tz2").c_str(), 0755);
         ::mkfifo((d / "tz3").c_str(), 0644);
         ::symlink("nowhere", (d / "tz4").c_str());
       },
       "stm1f.bmp\nscan 2: not converted\nscan 3: not converted\nscan 4: not converted\n",
       "stm2bmp: 1 of 4 scans converted; not converted:\n"
       "  scan 2: tz2 is a directory, not a regular file\n"
       "  scan 3: tz3 is a FIFO, not a regular file\n"
       "  scan 4: tz4 is a symbolic link to nothing\n",
       1},
      {"a name with a line break stays on its line", {"--all", "b"}, {"7\n8"}, [](auto&) {}, "stm7\\n8b.bmp\n",
       "stm2bmp: 1 of 1 scan converted\n", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir dir;
    int size = 3;  // each scan of its own width
    for (const auto& n : c.scans) {
      put_scan(dir, n, static_cast<std::int16_t>(size), 4, ramp_image(size, 4));
      ++size;
    }
    c.spoil(dir);
    test::run_options opts;
    opts.args = c.args;
    opts.timeout_seconds = 20;
    const auto r = test::run_program(dir.path(), "", opts);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    // Every picture as a run of its own makes it; the intermediate files are
    // the last converted scan's.
    for (const auto& n : c.scans) {
      const std::string picture = "stm" + n + c.args.back() + ".bmp";
      if (!c.solo || !test::exists(dir / picture)) continue;
      test::scratch_dir solo;
      for (const std::string prefix : {"tp", "tz"}) test::write_file(solo / (prefix + n), test::read_file(dir / (prefix + n)));
      ASSERT_EQ(test::run_program(solo.path(), n + "\n" + c.args.back()).status, 0);
      EXPECT_TRUE(test::read_file(dir / picture) == test::read_file(solo / picture)) << picture;
      if (r.out.ends_with(picture + "\n") && c.scans.back() == n) {
        EXPECT_TRUE(test::read_file(dir / "level.bin") == test::read_file(solo / "level.bin"));
        EXPECT_TRUE(test::read_file(dir / "temp.bin") == test::read_file(solo / "temp.bin"));
      }
    }
  }
}

// A batch writes each picture once: a scan whose picture an earlier scan of
// the batch has is refused before it writes anything, so the earlier one's
// stays; one given twice is converted once. level.bin and temp.bin, which
// every pair (and a scan file whose intermediates are kept) writes by those
// names, count for neither.
TEST(batch, a_batch_writes_no_picture_twice) {
  struct clash_case {
    const char* what;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    std::set<std::string> written;  // what the batch leaves besides its scans
    std::vector<std::string> solo;  // the run of its own that makes `picture`
    std::string picture;
    std::function<void(const test::scratch_dir&)> prepare = nullptr;  // before the batch
  };
  // The line of a picture made of the 6 x 4 scan file.
  const auto made = [](const std::string& file, char bias, const std::string& picture) {
    return file + ": Z " + (bias == 'f' ? "forward" : "backward") +
           ", 6 x 4 samples, 100 x 100 nm, levelled by plane (auto) -> " + picture + "\n";
  };
  const std::string sxm_first = "scanf.png is ./scan.sxm's in this batch",
                    pair_first = "out/stm1b.png is scan 1's in this batch",
                    dat_first = "stm1f.bmp is sub/stm1.dat's in this batch";
  const clash_case cases[] = {
      {"two scan files of one name", {"./scan.sxm", "./scan.dat", "f"},
       made("./scan.sxm", 'f', "scanf.png") + "./scan.dat: not converted\n",
       "stm2bmp: ./scan.dat: " + sxm_first + "; not converted\n"
       "stm2bmp: 1 of 2 scans converted; not converted:\n  ./scan.dat: " + sxm_first + "\n",
       1, {"scanf.png"}, {"./scan.sxm", "f"}, "scanf.png"},
      {"a pair, then a scan file, into an output folder",
       {"--output-dir", "out", "--format", "png", "1", "stm1.sxm", "b"},
       "out/stm1b.png\nstm1.sxm: not converted\n",
       "stm2bmp: stm1.sxm: " + pair_first + "; not converted\n"
       "stm2bmp: 1 of 2 scans converted; not converted:\n  stm1.sxm: " + pair_first + "\n",
       1, {"out/level.bin", "out/temp.bin", "out/stm1b.png"}, {"--output-dir", "out", "--format", "png", "1", "b"},
       "out/stm1b.png"},
      {"a scan file, then a pair, which writes nothing", {"--format", "bmp", "sub/stm1.dat", "1", "f"},
       made("sub/stm1.dat", 'f', "stm1f.bmp") + "scan 1: not converted\n",
       "stm2bmp: scan 1: " + dat_first + "; not converted\n"
       "stm2bmp: 1 of 2 scans converted; not converted:\n  scan 1: " + dat_first + "\n",
       1, {"stm1f.bmp"}, {"--format", "bmp", "sub/stm1.dat", "f"}, "stm1f.bmp"},
      {"a number given twice", {"1", "2", "1", "1", "f"}, "stm1f.bmp\nstm2f.bmp\n",
       "stm2bmp: warning: scan 1 is given more than once: converted once\nstm2bmp: 2 of 2 scans converted\n", 0,
       {"level.bin", "temp.bin", "stm1f.bmp", "stm2f.bmp"}, {"1", "f"}, "stm1f.bmp"},
      {"a scan file given twice, and under another name", {"scan.sxm", "./scan.sxm", "scan.sxm", "b"},
       made("scan.sxm", 'b', "scanb.png"),
       "stm2bmp: warning: scan ./scan.sxm is the same file as scan.sxm: converted once\n"
       "stm2bmp: warning: scan scan.sxm is given more than once: converted once\nstm2bmp: 1 of 1 scan converted\n",
       0, {"scanb.png"}, {"scan.sxm", "b"}, "scanb.png"},
      {"intermediates kept by their fixed names", {"--keep-intermediates", "1", "scan.dat", "f"},
       "stm1f.bmp\n" + made("scan.dat", 'f', "scanf.png"), "stm2bmp: 2 of 2 scans converted\n", 0,
       {"level.bin", "temp.bin", "stm1f.bmp", "scanf.png"}, {"--keep-intermediates", "scan.dat", "f"}, "scanf.png"},
      {"two names of one file", {"1", "2", "f"}, "stm1f.bmp\nscan 2: not converted\n",
       "stm2bmp: scan 2: stm2f.bmp is scan 1's in this batch; not converted\n"
       "stm2bmp: 1 of 2 scans converted; not converted:\n  scan 2: stm2f.bmp is scan 1's in this batch\n",
       1, {"level.bin", "temp.bin"}, {"1", "f"}, "stm1f.bmp", [](auto& d) {
         test::write_file(d / "stm1f.bmp", {});
         ASSERT_EQ(::link((d / "stm1f.bmp").c_str(), (d / "stm2f.bmp").c_str()), 0);
       }},
  };
  // Scans 1 and 2, scan 1 again as scan.sxm, stm1.sxm, scan.dat and
  // sub/stm1.dat, and an output folder.
  const auto scans = [](const test::scratch_dir& d) {
    put_scan(d, "1", 6, 4, ramp_image(6, 4));
    put_scan(d, "2", 5, 3, ramp_image(5, 3));
    ASSERT_EQ(std::system((std::string(MAKE_SCAN_FILES_EXE) + " " + d.path() + " >/dev/null").c_str()), 0);
    for (const char* folder : {"out", "sub"}) ::mkdir((d / folder).c_str(), 0755);
    test::write_file(d / "stm1.sxm", test::read_file(d / "scan.sxm"));
    test::write_file(d / "sub/stm1.dat", test::read_file(d / "scan.dat"));
  };
  const auto files_of = [](const test::scratch_dir& d) {
    std::set<std::string> all = names(test::snapshot(d.path()));
    for (const std::string& f : names(test::snapshot(d / "out"))) all.insert("out/" + f);
    return all;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir dir, solo;
    scans(dir);
    scans(solo);
    if (c.prepare) c.prepare(dir);
    const std::set<std::string> before = files_of(dir);
    test::run_options opts;
    opts.args = c.args;
    const auto r = test::run_program(dir.path(), "", opts);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    std::set<std::string> written;
    for (const std::string& f : files_of(dir))
      if (before.count(f) == 0) written.insert(f);
    EXPECT_EQ(written, c.written);
    opts.args = c.solo;
    ASSERT_EQ(test::run_program(solo.path(), "", opts).status, 0);
    EXPECT_TRUE(test::read_file(dir / c.picture) == test::read_file(solo / c.picture)) << c.picture;
  }
}

TEST(batch, all_in_a_folder_without_scans_says_so) {
  test::scratch_dir dir;
  test::write_file(dir / "tp3", test::param_file(4, 3));
  test::run_options opts;
  opts.args = {"--all", "b"};
  const auto r = test::run_program(dir.path(), "", opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "stm2bmp: no scans here: no tp<N> with its tz<N>, and no scan file in this folder\n");
  EXPECT_EQ(test::snapshot(dir.path()).size(), 1u);
}

// A scan file's run, and a scan in both directions, speak for themselves: a
// line for each picture on standard output, reasons on standard error, no
// dialogue; a summary only where several operands make a batch.
TEST(batch, scan_file_runs_speak_for_themselves) {
  const auto made = [](const std::string& file, char bias, const std::string& picture) {
    return file + ": Z " + (bias == 'f' ? "forward" : "backward") +
           ", 6 x 4 samples, 100 x 100 nm, levelled by plane (auto) -> " + picture + "\n";
  };
  struct run_case {
    const char* what;
    std::vector<std::string> args;
    std::string out, err;
    int status;
    std::set<std::string> written;
    std::function<void(const test::scratch_dir&)> prepare = nullptr;
  };
  const run_case cases[] = {
      {"one scan file", {"scan.sxm", "f"}, made("scan.sxm", 'f', "scanf.png"), "", 0, {"scanf.png"}},
      {"both directions of one", {"scan.dat", "fb"}, made("scan.dat", 'f', "scanf.png") + made("scan.dat", 'b', "scanb.png"),
       "", 0, {"scanf.png", "scanb.png"}},
      {"a missing one", {"nosuch.sxm", "b"}, "", "stm2bmp: nosuch.sxm cannot be opened: No such file or directory\n", 1,
       {}},
      {"a missing one in both directions", {"nosuch.dat", "fb"}, "",
       "stm2bmp: nosuch.dat f: nosuch.dat cannot be opened: No such file or directory\n"
       "stm2bmp: nosuch.dat b: nosuch.dat cannot be opened: No such file or directory\n",
       1, {}},
      {"a pair in both directions", {"1", "fb"}, "stm1f.bmp\nstm1b.bmp\n", "", 0,
       {"stm1f.bmp", "stm1b.bmp", "level.bin", "temp.bin"}},
      {"a missing pair in both directions", {"3", "fb"}, "",
       "stm2bmp: scan 3 f: tp3 cannot be opened: No such file or directory\n"
       "stm2bmp: scan 3 b: tp3 cannot be opened: No such file or directory\n",
       1, {}},
      {"a batch in both directions", {"1", "scan.sxm", "fb"},
       "stm1f.bmp\nstm1b.bmp\n" + made("scan.sxm", 'f', "scanf.png") + made("scan.sxm", 'b', "scanb.png"),
       "stm2bmp: 4 of 4 pictures made\n", 0, {"stm1f.bmp", "stm1b.bmp", "scanf.png", "scanb.png", "level.bin", "temp.bin"}},
      {"every scan, beside a spectrum and a file of some other program", {"--all", "f"},
       "stm1f.bmp\n" + made("scan.dat", 'f', "scanf.png"),
       "stm2bmp: skipped spectrum.dat: a Nanonis spectrum, not a scan image\n"
       "stm2bmp: skipped zz.dat: not a scan file this program reads\n"
       "stm2bmp: 2 of 2 scans converted\n",
       0, {"stm1f.bmp", "scanf.png", "level.bin", "temp.bin"},
       [](const test::scratch_dir& d) {
         test::write_file(d / "spectrum.dat", test::of("Experiment\tbias spectroscopy\t\r\nDate\t02.01.2027\r\n"));
         test::write_file(d / "zz.dat", test::of("x y z\n1 2 3\n"));
         ::unlink((d / "scan.sxm").c_str());  // its picture would be scan.dat's
       }},
      // A .gwy file is a scan file too: those named as the pictures of the
      // folder's scans (and of those pictures) are an earlier run's, and
      // would otherwise be converted again at every run.
      {"every scan again, beside the .gwy pictures of earlier runs", {"--all", "--format", "gwy", "f"},
       "stm1f.gwy\n" + made("scan.dat", 'f', "scanf.gwy"),
       "stm2bmp: skipped scanb.gwy: named as the .gwy picture of scan.dat\n"
       "stm2bmp: skipped scanf.gwy: named as the .gwy picture of scan.dat\n"
       "stm2bmp: skipped scanff.gwy: named as the .gwy picture of scanf.gwy\n"
       "stm2bmp: skipped stm1b.gwy: named as the .gwy picture of scan 1\n"
       "stm2bmp: skipped stm1f.gwy: named as the .gwy picture of scan 1\n"
       "stm2bmp: 2 of 2 scans converted\n",
       0, {},
       [](const test::scratch_dir& d) {
         ::unlink((d / "scan.sxm").c_str());
         test::run_options earlier;
         earlier.args = {"--all", "--format", "gwy", "fb"};
         ASSERT_EQ(test::run_program(d.path(), "", earlier).status, 0);
         test::write_file(d / "scanff.gwy", test::read_file(d / "scanf.gwy"));
       }},
      {"a batch with a missing scan file", {"scan.sxm", "nosuch.sxm", "f"},
       made("scan.sxm", 'f', "scanf.png") + "nosuch.sxm: not converted\n",
       "stm2bmp: 1 of 2 scans converted; not converted:\n"
       "  nosuch.sxm cannot be opened: No such file or directory\n",
       1, {"scanf.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir dir;
    put_scan(dir, "1", 6, 4, ramp_image(6, 4));
    ASSERT_EQ(std::system((std::string(MAKE_SCAN_FILES_EXE) + " " + dir.path() + " >/dev/null").c_str()), 0);
    if (c.prepare) c.prepare(dir);
    const std::set<std::string> before = names(test::snapshot(dir.path()));
    test::run_options opts;
    opts.args = c.args;
    const auto r = test::run_program(dir.path(), "", opts);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    std::set<std::string> written;
    for (const std::string& f : names(test::snapshot(dir.path())))
      if (before.count(f) == 0) written.insert(f);
    EXPECT_EQ(written, c.written);
  }
}

namespace {

// A folder of every kind of scan a batch meets: pairs 1 to 4 of their own
// sizes, scan 1 again as scan.sxm and scan.dat (whose pictures clash) and as
// other.sxm and other.dat, a scan file that is none, and whatever `spoil`
// makes of it.
void mixed_folder(const test::scratch_dir& d, const std::function<void(const test::scratch_dir&)>& spoil) {
  for (int n = 1; n <= 4; ++n)
    put_scan(d, std::to_string(n), static_cast<std::int16_t>(60 + 7 * n), static_cast<std::int16_t>(40 + n),
             ramp_image(60 + 7 * n, 40 + n));
  ASSERT_EQ(std::system((std::string(MAKE_SCAN_FILES_EXE) + " " + d.path() + " >/dev/null").c_str()), 0);
  test::write_file(d / "other.sxm", test::read_file(d / "scan.sxm"));
  test::write_file(d / "other.dat", test::read_file(d / "scan.dat"));
  test::write_file(d / "broken.sxm", test::of(":NANONIS_VERSION:\n2\n:SCANIT_END:\n"));
  ::mkdir((d / "out").c_str(), 0755);
  if (spoil) spoil(d);
}

// Scans 5 and 6 of 2048 x 2048, the sample's surface and a vicinal one.
void large_scans(const test::scratch_dir& d) {
  for (const auto& [n, kind] : {std::pair{"5", ""}, std::pair{"6", " bunched"}}) {
    const std::string made = d / (std::string("made") + n);
    ASSERT_EQ(std::system((std::string(MAKE_SAMPLE_EXE) + " " + made + " 2048 2048" + kind + " >/dev/null").c_str()), 0);
    for (const std::string f : {"tp", "tz"})
      ASSERT_EQ(::rename((made + "/" + f + "1").c_str(), (d / (f + n)).c_str()), 0);
    ::rmdir(made.c_str());
  }
}

// Every file of a folder and of its "out", by name; a link as where it
// leads, a folder as such.
std::map<std::string, test::bytes> everything(const test::scratch_dir& d) {
  std::map<std::string, test::bytes> all;
  for (const std::string folder : {"", "out/"}) {
    for (const auto& entry : std::filesystem::directory_iterator(d / folder)) {
      const std::string name = folder + entry.path().filename().string();
      if (entry.is_symlink()) {
        all[name] = test::of("<link to " + std::filesystem::read_symlink(entry.path()).string() + ">");
      } else if (entry.is_directory()) {
        all[name] = test::of("<dir>");
      } else {
        all[name] = test::read_file(entry.path().string());
      }
    }
  }
  return all;
}

}  // namespace

// Side by side, a batch prints, writes and leaves what it does one job at a
// time: its lines in the scans' order, every picture, level.bin and temp.bin
// as the last scan to open each left it, the summary and the status; on a
// mixed folder of pairs, scan files, a refused picture and failing scans,
// whatever the options, and where the last scans fail before or after
// levelling.
TEST(batch, side_by_side_is_one_job_at_a_time) {
  struct case_ {
    const char* what;
    std::vector<std::string> args;
    std::function<void(const test::scratch_dir&)> spoil = nullptr;
  };
  const case_ cases[] = {
      {"every scan of the folder", {"--all", "f"}},
      {"both directions", {"--all", "fb"}},
      {"a scan that fails in the middle", {"--all", "b"}, [](auto& d) { test::write_file(d / "tp2", test::bytes(20, 1)); }},
      {"scan files' intermediates kept", {"--keep-intermediates", "--all", "b"}},
      {"into an output folder, as PNGs", {"--output-dir", "out", "--format", "png", "--all", "f"}},
      {"the options of a scan file", {"--level", "terraces", "--greys", "clip", "--palette", "gold", "--scale-bar",
                                       "--colour-bar", "other.sxm", "scan.dat", "1", "f"}},
      {"the last scan fails after levelling: its level.bin beside the temp.bin before it", {"1", "2", "3", "b"},
       [](auto& d) { ::mkdir((d / "stm3b.bmp").c_str(), 0755); }},
      {"the last scan fails before levelling", {"1", "2", "4", "f"}, [](auto& d) { ::unlink((d / "tz4").c_str()); }},
      {"the last scan's picture cannot be written", {"2", "1", "f"},
       [](auto& d) { test::write_file(d / "stm1f.bmp", test::bytes(5000, 0xEE)); ::chmod((d / "stm1f.bmp").c_str(), 0444); }},
      {"a scan given twice, and a missing one", {"3", "nosuch.dat", "3", "other.dat", "f"}},
      {"one operand, both directions", {"scan.sxm", "fb"}},
      // Large enough for the passes' own threads, of which each job side by
      // side has fewer: the same bytes all the same.
      {"large scans, terraces", {"--level", "terraces", "5", "6", "f"}, large_scans},
      {"large scans, clipped greys, as PNGs", {"--greys", "clip", "--format", "png", "5", "6", "b"}, large_scans},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir one, four;
    mixed_folder(one, c.spoil);
    mixed_folder(four, c.spoil);
    // level.bin and temp.bin of an earlier run, longer than any of this one.
    for (const auto* d : {&one, &four})
      for (const char* f : {"level.bin", "temp.bin", "out/level.bin", "out/temp.bin"})
        test::write_file(*d / f, test::bytes(70000, 0xEE));
    test::run_options opts;
    opts.args = c.args;
    opts.args.insert(opts.args.begin(), {"-j", "1"});
    const auto r1 = test::run_program(one.path(), "", opts);
    // The threads it makes show that it went side by side: up to three
    // beside the main one, one fewer than its jobs, each of which has a line
    // on standard output.
    opts.args[1] = "4";
    const std::string made = four / ".threads";
    opts.env = test::fault_env({"FAULT_THREADS_MADE=" + made});
    const auto r4 = test::run_program(four.path(), "", opts);
    const auto jobs = static_cast<int>(test::count(r1.out, "\n"));
    EXPECT_GE(std::stoi(test::str(test::read_file(made))), std::min(4, jobs) - 1) << "one job at a time";
    ::unlink(made.c_str());
    EXPECT_EQ(r4.out, r1.out);
    EXPECT_EQ(r4.err, r1.err);
    EXPECT_EQ(r4.status, r1.status);
    const auto left1 = everything(one), left4 = everything(four);
    ASSERT_EQ(names(left4), names(left1));
    for (const auto& [name, content] : left1) EXPECT_TRUE(left4.at(name) == content) << name;
  }
}

// Where the conversions' files might be one another's, side by side could
// differ from one at a time, so the batch runs one at a time, as it always
// has: the same lines, files and status as -j 1, and no thread of its own.
TEST(batch, odd_folders_run_one_job_at_a_time) {
  struct case_ {
    const char* what;
    std::vector<std::string> args;
    std::function<void(const test::scratch_dir&)> spoil;
  };
  const case_ cases[] = {
      {"level.bin is a link", {"1", "2", "3", "f"}, [](auto& d) { ::symlink("tz1", (d / "level.bin").c_str()); }},
      {"temp.bin is a folder", {"1", "2", "f"}, [](auto& d) { ::mkdir((d / "temp.bin").c_str(), 0755); }},
      {"level.bin is a scan image file under a second name", {"1", "2", "3", "f"},
       [](auto& d) { ASSERT_EQ(::link((d / "tz3").c_str(), (d / "level.bin").c_str()), 0); }},
      {"a picture is another scan's file", {"1", "2", "f"},
       [](auto& d) { ASSERT_EQ(::link((d / "tz1").c_str(), (d / "stm2f.bmp").c_str()), 0); }},
      {"a scan file where a picture goes", {"--format", "png", "1", "./stm1f.png", "2", "f"},
       [](auto& d) { test::write_file(d / "stm1f.png", test::read_file(d / "other.sxm")); }},
      {"a scan image file that leads nowhere", {"--all", "f"},
       [](auto& d) {
         ::unlink((d / "tz3").c_str());
         ::symlink("stm3f.bmp", (d / "tz3").c_str());
       }},
      {"pictures whose names differ in case", {"Other.sxm", "other.sxm", "scan.dat", "f"},
       [](auto& d) { test::write_file(d / "Other.sxm", test::read_file(d / "other.sxm")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir one, four;
    mixed_folder(one, c.spoil);
    mixed_folder(four, c.spoil);
    std::vector<int> threads;
    std::vector<test::run_result> runs;
    for (const auto* d : {&one, &four}) {
      test::run_options opts;
      opts.args = c.args;
      opts.args.insert(opts.args.begin(), {"-j", d == &one ? "1" : "4"});
      const std::string made = *d / "out/.threads";
      opts.env = test::fault_env({"FAULT_THREADS_MADE=" + made});
      runs.push_back(test::run_program(d->path(), "", opts));
      threads.push_back(std::stoi(test::str(test::read_file(made))));
      ::unlink(made.c_str());
    }
    EXPECT_EQ(runs[1].out, runs[0].out);
    EXPECT_EQ(runs[1].err, runs[0].err);
    EXPECT_EQ(runs[1].status, runs[0].status);
    EXPECT_EQ(threads[1], threads[0]) << "side by side";
    const auto left1 = everything(one), left4 = everything(four);
    ASSERT_EQ(names(left4), names(left1));
    for (const auto& [name, content] : left1) EXPECT_TRUE(left4.at(name) == content) << name;
  }
}

// A fatal signal in the middle of a batch side by side ends it at once, and
// every file is left as it was or holding a prefix of what the whole batch
// writes there: the pictures of the scans in hand as a failed run leaves
// them, level.bin and temp.bin as they were until the end, when the last
// scan's are written under their names.
TEST(batch, a_signal_side_by_side_leaves_each_file_as_it_was_or_a_prefix) {
  const auto fill = [](const test::scratch_dir& d) {
    for (int n = 1; n <= 8; ++n)
      put_scan(d, std::to_string(n), static_cast<std::int16_t>(500 + 3 * n), 400, ramp_image(500 + 3 * n, 400));
    ASSERT_EQ(std::system((std::string(MAKE_SCAN_FILES_EXE) + " " + d.path() + " >/dev/null").c_str()), 0);
    ASSERT_EQ(::rename((d / "scan.dat").c_str(), (d / "other.dat").c_str()), 0);
  };
  test::scratch_dir solo;
  fill(solo);
  test::run_options opts;
  opts.args = {"-j", "1", "--all", "f"};
  ASSERT_EQ(test::run_program(solo.path(), "", opts).status, 0);
  std::map<std::string, test::bytes> finished;
  for (const auto& [name, content] : test::snapshot(solo.path()))
    if (name.ends_with(".bmp") || name.ends_with(".png") || name.ends_with(".bin")) finished[name] = content;
  ASSERT_EQ(finished.size(), 12u);
  opts.args[1] = "4";
  double run_ms = 0;
  {
    test::scratch_dir timed;
    fill(timed);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(test::run_program(timed.path(), "", opts).status, 0);
    run_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  }
  int cut_short = 0;
  for (int step = 1; step <= 12; ++step) {
    const double delay_ms = run_ms * step / 12;
    SCOPED_TRACE(delay_ms);
    test::scratch_dir dir;
    fill(dir);
    // Each old file is longer than the finished one, and its head is marked.
    for (const auto& [name, content] : finished) {
      test::write_file(dir / name, test::bytes(4096, 0xEE));
      ASSERT_EQ(::truncate((dir / name).c_str(), static_cast<off_t>(content.size() + 4096)), 0);
    }
    opts.wrapper = {"sh", "-c", "\"$0\" \"$@\" & sleep " + std::to_string(delay_ms / 1000.0) + "; kill -TERM $!; wait $!"};
    if (test::run_program(dir.path(), "", opts).status == 128 + SIGTERM) ++cut_short;
    for (const auto& [name, content] : finished) {
      const test::bytes left = test::read_file(dir / name);
      if (left.size() == content.size() + 4096 && left[0] == 0xEE) continue;
      ASSERT_LE(left.size(), content.size()) << name;
      EXPECT_TRUE(std::equal(left.begin(), left.end(), content.begin())) << name << " is no prefix of the finished one";
    }
  }
  EXPECT_GT(cut_short, 0) << "no signal landed while the batch ran";
}
