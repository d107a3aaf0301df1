// The README's table of messages on standard error, every example in it run
// against the built program. The table is read from README.md, so an example
// the program no longer gives, or a new one with no way here to make it
// happen, fails the test.
#include "messages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "io/folder.h"
#include "support.h"

namespace {

// Each example in a row is run on its own, and each must end with this one status, so examples
// with different statuses need separate rows.
struct table_row {
  std::vector<std::string> examples;  // the texts in backquotes
  int status;                         // the first number of the status column
};

// The rows of the table of messages on standard error in README.md.
std::vector<table_row> readme_messages() {
  std::ifstream readme(README_MD);
  // ASSERT_ macros need a function returning void, so this is EXPECT_. If the file did not open,
  // the loops below end at once and the row count at the end fails as well.
  EXPECT_TRUE(readme.good()) << README_MD;
  std::string line;
  // rfind with position 0 tests whether the line starts with the text. The loop stops having
  // consumed that sentence, or at the end of the file.
  while (std::getline(readme, line) && line.rfind("Everything else is one line on standard error", 0) != 0) {
  }
  // Passes over the column titles and consumes the rule under them, so the next line read is the
  // first row of data.
  while (std::getline(readme, line) && line.rfind("|---", 0) != 0) {
  }
  std::vector<table_row> rows;
  // The first line that does not start with "| ", such as a blank one, ends the table.
  while (std::getline(readme, line) && line.rfind("| ", 0) == 0) {
    // A row ends in " |" with no space after it, so the last " | " is the border before the
    // status. For "| `a` | 1 |" it lies at 5: the message is the 3 characters from 2, "`a`", and
    // the status text is "1 |".
    const std::size_t last = line.rfind(" | ");
    const std::string message = line.substr(2, last - 2), status = line.substr(last + 3);
    // stoi stops at the first character after the digits, so "1 |" gives 1. A status that does not
    // begin with a number throws, which fails the test.
    table_row row{{}, std::stoi(status)};
    // Steps from one pair of backquotes to the next, resuming just past the closing one. The
    // backquotes of a message must therefore come in pairs.
    for (std::size_t at = message.find('`'); at != std::string::npos; at = message.find('`', at)) {
      const std::size_t end = message.find('`', at + 1);
      row.examples.push_back(message.substr(at + 1, end - at - 1));
      at = end + 1;
    }
    rows.push_back(row);
  }
  // If the introductory sentence is reworded, no row is found. This names that cause ahead of the
  // stale-recipe failures that would follow.
  EXPECT_GT(rows.size(), 10u) << "the table of messages was not found in README.md";
  return rows;
}

// Texts in backquotes that are parts of a sentence, no whole message.
const std::set<std::string> parts = {"Cannot read", "Cannot write", "Cannot close", "ulimit -f", "--level plane",
                                     "rows",        "terraces",     "--all",        ".sxm",      ".dat",
                                     "fb",          "--format gwy"};
// Printed without the program's name in front, unlike the messages, and expected as the line right
// after one that ends with status 2. As an example in the README it is therefore not run by
// itself.
const std::string try_help = "Try 'stm2bmp --help' for more information.";

// How to make the program say one example. Each starts in a folder holding
// scan 12 (4 x 3 samples, both images).
struct recipe {
  // Left empty, the program asks for the image number and the direction, and `input` answers:
  // "12\nf" is scan 12, forward.
  std::vector<std::string> args = {};
  std::string input = {};
  std::vector<std::string> faults = {};  // FAULT_* settings of the fault shim
  // Called after scan 12 is in place, so it may replace, rename or remove that scan's files.
  std::function<void(const test::scratch_dir&)> setup = nullptr;
  // In bytes; -1 sets no limit.
  long file_size_limit = -1;
  std::string locked = {};  // a folder another conversion holds for a moment ("." the working one)
};

// The target is stored as plain text and need not exist. A relative one is looked up from the
// folder holding the link, so "level.bin" means the file in the scratch folder.
void link(const std::string& target, const std::string& name) {
  ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0) << name;
}

// Scan 12 as 12 x 10 samples: its backward image needs 480 bytes of tz12.
void scan_12_by_10(const test::scratch_dir& d, std::size_t bytes) {
  // At 2 bytes a sample each image takes 12 x 10 x 2 = 240 bytes, the forward one first. With
  // `bytes` at 240 the backward image lies wholly past the end; with 480 both are there.
  test::bytes image = test::ramp_image(12, 10, 2);
  image.resize(bytes);
  test::put_scan(d, "12", 12, 10, image);
}

// A Nanonis scan of 3 x 4 samples, both directions, whose last two lines
// were never scanned and whose first sample is no number.
test::bytes unfinished_sxm() {
  std::string file = ":NANONIS_VERSION:\n2\n:SCAN_PIXELS:\n3 4\n:SCAN_RANGE:\n3E-9 4E-9\n:SCAN_DIR:\ndown\n"
                     ":DATA_INFO:\n\tChannel\tName\tUnit\tDirection\n\t14\tZ\tm\tboth\n:SCANIT_END:\n\x1A\x04";
  // Big-endian floats: a NaN and 1.0. The length is given because both hold zero bytes, at which a
  // string built from the bare literal would stop.
  const std::string no_number("\x7F\xC0\x00\x00", 4), one("\x3F\x80\x00\x00", 4);
  // With 3 samples a line, i from 6 to 11 is the last two lines, all NaN: 2 of 4 lines scanned.
  // The NaN at i = 0 lies in a scanned line and is the 1 height that became 0. Both planes get the
  // same samples, so either direction shows either warning.
  for (int plane = 0; plane < 2; ++plane)
    for (int i = 0; i < 12; ++i) file += i == 0 || i >= 6 ? no_number : i % 2 == 0 ? one : std::string(4, '\0');
  return test::of(file);
}

// A compressed Createc scan of 512 x 512 samples whose zlib stream (one
// stored block) holds the float before the planes and 1312 samples.
test::bytes short_createc() {
  std::string file = "[Paramco32]\r\nNum.X=512\r\nNum.Y=512\r\nLength x[A]=10\r\nLength y[A]=10\r\nDATA\x78\x01";
  // 4 + 5248 = 5252 bytes, while one channel of 512 x 512 floats needs 1048576. A stored block
  // holds at most 65535 bytes, so n must stay below that.
  const std::size_t n = 4 + 1312 * 4;
  file += std::string(1, '\0');  // a stored block, not the last
  // The block's length, low byte first, then its complement, which inflating checks against it.
  // For 5252 (0x1484) the bytes are 84 14 7B EB.
  file += std::string{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8),
                      static_cast<char>(~n & 0xFF), static_cast<char>(~n >> 8 & 0xFF)};
  return test::of(file + std::string(n, '\0'));
}

// A Nanonis scan of 3 x 2 whose forward plane holds two heights that are not
// a number and one that is infinite.
test::bytes infinite_sxm() {
  std::string file = ":NANONIS_VERSION:\n2\n:SCAN_PIXELS:\n3 2\n:SCAN_RANGE:\n3E-9 2E-9\n:SCAN_DIR:\ndown\n"
                     ":DATA_INFO:\n\tChannel\tName\tUnit\tDirection\n\t14\tZ\tm\tboth\n:SCANIT_END:\n\x1A\x04";
  const std::string no_number("\x7F\xC0\x00\x00", 4), infinite("\x7F\x80\x00\x00", 4), one("\x3F\x80\x00\x00", 4);
  const std::string zero(4, '\0');
  for (int plane = 0; plane < 2; ++plane) file += no_number + infinite + no_number + one + zero + one;
  return test::of(file);
}

// A Nanonis scan of 3 x 2 zeros, with `more` in its header and its
// SCAN_RANGE.
test::bytes small_sxm(const std::string& more, const std::string& range) {
  return test::of(":NANONIS_VERSION:\n2\n" + more + ":SCAN_PIXELS:\n3 2\n:SCAN_RANGE:\n" + range +
                  "\n:SCAN_DIR:\ndown\n:DATA_INFO:\n\tChannel\tName\tUnit\tDirection\n\t14\tZ\tm\tboth\n"
                  ":SCANIT_END:\n\x1A\x04" + std::string(48, '\0'));
}

// Rows whose medians lie far apart: one levelled height passes 65535.
const test::bytes clamped_rows = test::sample_bytes({0, 0, 65535, 65535, 65535, 0});

const std::map<std::string, recipe>& recipes() {
  static const std::map<std::string, recipe> all = {
      {"no image number given: input ended", {{}, ""}},
      {"no direction given: input ended", {{}, "12\n"}},
      {"the image number may not contain '/' or a zero byte: every file stays in this directory", {{}, "a/b\nf"}},
      {"Scan parameter file tp12 is 20 bytes long: it needs at least 36 to give the scan geometry",
       {{}, "12\nf", {}, [](auto& d) { test::write_file(d / "tp12", test::bytes(20, 0)); }}},
      {"Scan parameter file tp12 gives 0 points by 300 lines: nothing to convert",
       {{}, "12\nf", {}, [](auto& d) { test::write_file(d / "tp12", test::param_file(0, 300)); }}},
      {"Scan parameter file tp12 gives 65535 points (read as -1) by 300 lines: nothing to convert",
       {{}, "12\nf", {}, [](auto& d) { test::write_file(d / "tp12", test::param_file(-1, 300)); }}},
      {"Cannot write level.bin: No space left on device",
       {{}, "12\nf", {"FAULT_FILE=level.bin", "FAULT_WRITE_AFTER=0"}}},
      {"Cannot write stm12f.bmp: File too large", {{}, "12\nf", {}, nullptr, 1080}},
      {"Cannot write temp.bin: Input/output error", {{}, "12\nf", {"FAULT_FILE=temp.bin", "FAULT_TRUNCATE=2"}}},
      {"level.bin is a symbolic link: not followed",
       {{}, "12\nf", {}, [](auto& d) { link("elsewhere", d / "level.bin"); }}},
      {"tz12 is a FIFO, not a regular file", {{}, "12\nf", {}, [](auto& d) {
                                                 ::unlink((d / "tz12").c_str());
                                                 ASSERT_EQ(::mkfifo((d / "tz12").c_str(), 0644), 0);
                                               }}},
      {"tz12 is a symbolic link to nothing", {{}, "12\nf", {}, [](auto& d) {
                                                 ::unlink((d / "tz12").c_str());
                                                 link("nothing", d / "tz12");
                                               }}},
      {"tz12 is a symbolic link loop", {{}, "12\nf", {}, [](auto& d) {
                                           ::unlink((d / "tz12").c_str());
                                           link("tz12", d / "tz12");
                                         }}},
      {"stm12f.bmp cannot be created: Permission denied", {{}, "12\nf", {"FAULT_FILE=stm12f.bmp", "FAULT_OPEN=1"}}},
      {"tz12 cannot be opened: Permission denied", {{}, "12\nf", {"FAULT_FILE=tz12", "FAULT_OPEN=1"}}},
      {"tp12 cannot be opened: No such file or directory",
       {{}, "12\nf", {}, [](auto& d) { ::unlink((d / "tp12").c_str()); }}},
      {"nosuch.sxm cannot be opened: No such file or directory", {{"nosuch.sxm", "f"}}},
      {"A1.dat: recorded no scan line (0 of 512 lines scanned)",
       {{"A1.dat", "f"}, "", {}, [](auto& d) {
          test::write_file(d / "A1.dat", test::of("[Paramco32]\r\nNum.X=512\r\nNum.Y=512\r\nLength x[A]=10\r\n"
                                                  "Length y[A]=10\r\nImageYPosMax=1\r\nDATA\x78\x01"));
        }}},
      {"x.sxm: the header gives the scanned area as 0 x 2e-09 m: each side must be a length above 0",
       {{"x.sxm", "f"}, "", {}, [](auto& d) { test::write_file(d / "x.sxm", small_sxm("", "0 2E-9")); }}},
      {"y.sxm: SCANIT_TYPE is 'INT MSBFIRST': integer samples are not read (the header gives neither their width nor "
       "their worth in the channel's unit)",
       {{"y.sxm", "f"}, "", {}, [](auto& d) {
          test::write_file(d / "y.sxm", small_sxm(":SCANIT_TYPE:\nINT MSBFIRST\n", "3E-9 2E-9"));
        }}},
      {"z.sxm: its conversion needs 30 bytes of scratch space in the working folder, which has 0 bytes free",
       {{"z.sxm", "f"}, "", {"FAULT_FREE_SPACE=0"}, [](auto& d) {
          test::write_file(d / "z.sxm", small_sxm("", "3E-9 2E-9"));
        }}},
      {"nanonis_spectrum.dat: a Nanonis spectrum, not a scan image",
       {{"nanonis_spectrum.dat", "f"}, "", {}, [](auto& d) {
          test::write_file(d / "nanonis_spectrum.dat", test::of("Experiment\tbias spectroscopy\t\r\n"));
        }}},
      {"skipped spectrum.dat: a Nanonis spectrum, not a scan image",
       {{"--all", "f"}, "", {}, [](auto& d) {
          test::write_file(d / "spectrum.dat", test::of("Experiment\tbias spectroscopy\t\r\n"));
        }}},
      {"skipped zz.dat: not a scan file this program reads",
       {{"--all", "f"}, "", {}, [](auto& d) { test::write_file(d / "zz.dat", test::of("x y z\n1 2 3\n")); }}},
      {"skipped xf.gwy: named as the .gwy picture of x.sxm",
       {{"--all", "f"}, "", {}, [](auto& d) {
          test::write_file(d / "x.sxm", small_sxm("", "3E-9 2E-9"));
          test::write_file(d / "xf.gwy", test::of("GWYP"));
        }}},
      {"a .gwy file cannot hold 23171 x 23171 heights: its objects count their bytes in 32 bits, up to 4 GiB",
       {{"--format", "gwy", "1", "f"}, "", {}, [](auto& d) {
          test::write_file(d / "tp1", test::param_file(23171, 23171));
          test::write_file(d / "tz1", {});
          ASSERT_EQ(::truncate((d / "tz1").c_str(), off_t{4} * 23171 * 23171), 0);
        }}},
      {"warning: this folder cannot be locked (No locks available): a second conversion writing there now would not "
       "wait for this one",
       {{"12", "f"}, "", {"FAULT_FILE=.", "FAULT_FLOCK=37"}}},
      {"note: --level terraces told no steps apart and levelled as --level plane does",
       {{"--level", "terraces", "12", "f"}}},
      {"4 of 4 pictures made",
       {{"12", "13", "fb"}, "", {}, [](auto& d) { test::put_scan(d, "13", 4, 3, test::ramp_image(4, 3)); }}},
      {"u.sxm: warning: 2 heights in the scanned lines were not a number and 1 was infinite; they became 0",
       {{"u.sxm", "f"}, "", {}, [](auto& d) { test::write_file(d / "u.sxm", infinite_sxm()); }}},
      {"tp12 cannot be opened: Too many open files",
       {{}, "12\nf", {"FAULT_FILE=tp12", "FAULT_OPEN=1", "FAULT_OPEN_ERRNO=24"}}},
      {"tz12 cannot be opened: Input/output error", {{}, "12\nf", {"FAULT_FILE=tz12", "FAULT_FSTAT=1"}}},
      {"level.bin cannot be emptied: Input/output error",
       {{}, "12\nf", {"FAULT_FILE=level.bin", "FAULT_TRUNCATE=1"}}},
      {"level.bin is the same file as tz12: it is not emptied, so tz12 stays as it is",
       {{}, "12\nf", {}, [](auto& d) {
          ASSERT_EQ(::rename((d / "tz12").c_str(), (d / "level.bin").c_str()), 0);
          link("level.bin", d / "tz12");
        }}},
      {"level.bin reads back 10 bytes long, but this run wrote 24: another process changed it",
       {{}, "12\nf", {"FAULT_FILE=level.bin", "FAULT_RESIZE=2:10"}}},
      {"the image number is longer than 4096 bytes: no file can have such a name",
       {{}, std::string(4097, '7') + "\nf"}},
      {"waiting for another conversion in this folder to finish", {{"12", "f"}, "", {}, nullptr, -1, "."}},
      {"waiting for another conversion writing into pictures to finish",
       {{"--output-dir", "pictures", "12", "f"}, "", {},
        [](auto& d) { ASSERT_EQ(::mkdir((d / "pictures").c_str(), 0755), 0); }, -1, "pictures"}},
      {"warning: 1 levelled height passed 65535 and was clamped",
       {{"--level", "rows", "12", "f"}, "", {}, [](auto& d) { test::put_scan(d, "12", 3, 2, clamped_rows); }}},
      {"x.sxm: SCAN_PIXELS missing from the header",
       {{"x.sxm", "f"}, "", {}, [](auto& d) {
          test::write_file(d / "x.sxm", test::of(":NANONIS_VERSION:\n2\n:SCANIT_END:\n\x1A\x04"));
        }}},
      {"A1.dat: compressed data ends after 1312 of 512 x 512 samples of channel 1",
       {{"A1.dat", "f"}, "", {}, [](auto& d) { test::write_file(d / "A1.dat", short_createc()); }}},
      {"u.sxm: warning: 2 of 4 lines were scanned; the others are left out",
       {{"u.sxm", "f"}, "", {}, [](auto& d) { test::write_file(d / "u.sxm", unfinished_sxm()); }}},
      {"u.sxm: warning: 1 height in the scanned lines was not a number and became 0",
       {{"u.sxm", "b"}, "", {}, [](auto& d) { test::write_file(d / "u.sxm", unfinished_sxm()); }}},
      {"scan 2: warning: ...", {{"--level", "rows", "12", "2", "f"}, "", {}, [](auto& d) {
                                  test::put_scan(d, "2", 3, 2, clamped_rows);
                                }}},
      {"2 of 3 scans converted; not converted:", {{"1", "2", "12", "f"}, "", {}, [](auto& d) {
                                                    test::put_scan(d, "1", 4, 3, test::ramp_image(4, 3));
                                                    test::write_file(d / "tp2", test::param_file(4, 3));
                                                  }}},
      {"./scan.dat: scanf.png is ./scan.sxm's in this batch; not converted",
       {{"./scan.sxm", "./scan.dat", "f"}, "", {}, [](auto& d) {
          test::write_file(d / "scan.sxm", unfinished_sxm());
          test::write_file(d / "scan.dat", short_createc());  // refused before it is read
        }}},
      {"warning: scan 12 is given more than once: converted once", {{"12", "12", "f"}}},
      {"warning: scan ./u.sxm is the same file as u.sxm: converted once",
       {{"u.sxm", "./u.sxm", "f"}, "", {}, [](auto& d) { test::write_file(d / "u.sxm", unfinished_sxm()); }}},
      {"no scans here: no tp<N> with its tz<N>, and no scan file in this folder", {{"--all", "f"}, "", {}, [](auto& d) {
                                                                    ::unlink((d / "tp12").c_str());
                                                                    ::unlink((d / "tz12").c_str());
                                                                  }}},
      {"warning: scan image file tz12 is 240 bytes long, but the backward image needs 480: the samples past its end "
       "repeat the last bytes read",
       {{}, "12\nb", {}, [](auto& d) { scan_12_by_10(d, 240); }}},
      {"warning: scan image file tz12 changed while it was read, from 480 bytes long to 240: the picture mixes what "
       "it held before and after",
       {{}, "12\nb", {"FAULT_FILE=tz12", "FAULT_CUT_READ=1:240"}, [](auto& d) { scan_12_by_10(d, 480); }}},
      {"--level: tilt not in {edges,plane,rows,none,terraces,poly,auto}", {{"--level", "tilt", "12", "f"}}},
      {"--level: the degree '6' of 'poly:6' is not one of 1 to 5", {{"--level", "poly:6", "12", "f"}}},
      {"--level: the value '' is empty", {{"--level=", "12", "f"}}},
      {"--format needs a value", {{"--format"}}},
      {"--greys: the clip percentile '0x10' is not a plain decimal number (digits and at most one point)",
       {{"--greys", "clip:0x10", "12", "f"}}},
      {"--greys: the height '-1' of '-1:5' is not a whole number (digits only)", {{"--greys=-1:5", "12", "f"}}},
      {"--greys: the range '0:65536' needs heights 0 <= LO < HI <= 65535", {{"--greys", "0:65536", "12", "f"}}},
      {"--output-dir: pictures does not exist", {{"--output-dir", "pictures", "12", "f"}}},
      {"--output-dir: tp12 is not a folder", {{"--output-dir", "tp12", "12", "f"}}},
      {"--output-dir: pictures cannot be written into: Permission denied",
       {{"--output-dir", "pictures", "12", "f"}, "", {"FAULT_FILE=pictures", "FAULT_ACCESS=1"},
        [](auto& d) { ASSERT_EQ(::mkdir((d / "pictures").c_str(), 0755), 0); }}},
      {"unknown option '-x'", {{"-x"}}},
      {"expected an image number and f, b or fb, not 1 argument", {{"12"}}},
      {"--all needs a direction: give f, b or fb", {{"--all"}}},
      {"the direction must be f, b or fb, not 'x'", {{"12", "x"}}},
      {"the image number is empty: an empty number can only be typed at the prompt", {{"", "f"}}},
      {"the image number may not hold a line break", {{"1\n2", "f"}}},
      {"--jobs: the number of jobs '0' is not a whole number of 1 or more (digits only)", {{"--jobs", "0", "1", "2", "f"}}},
      {"--scale-bar needs a scan file among the operands: a scan pair has no physical scale",
       {{"--scale-bar", "12", "f"}}},
      {"--colour-bar draws on 8-bit pictures, not on --format png16, which holds the heights themselves",
       {{"--colour-bar", "--format", "png16", "x.sxm", "f"}}},
      {"--channel needs a scan file among the operands: an image number has no channels",
       {{"--channel", "Current", "12", "f"}}},
  };
  return all;
}

// Some process waits for the lock on `folder`: the kernel's table of locks
// shows a waiter ("->") on its inode.
bool someone_waits_for(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  // In the table the inode follows a colon and is followed by a space. With both in the pattern,
  // inode 678 is not found inside 5678 or 6780.
  std::string inode = ":";
  inode.append(std::to_string(st.st_ino)).push_back(' ');
  // The table is opened anew on each call, so polling sees its present state.
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

// Runs `r` in a fresh folder: its status and standard error.
test::run_result run(const recipe& r) {
  test::scratch_dir dir;
  test::put_scan(dir, "12", 4, 3, test::ramp_image(4, 3));
  // Must follow put_scan, which would otherwise write over what the recipe prepared.
  if (r.setup) r.setup(dir);
  test::run_options opts;
  opts.args = r.args;
  opts.file_size_limit = r.file_size_limit;
  if (!r.faults.empty()) opts.env = test::fault_env(r.faults);
  if (r.locked.empty()) return test::run_program(dir.path(), r.input, opts);
  // Another conversion holds the folder until the run waits for it (it has
  // said so by then); then the run goes on.
  const std::string folder = r.locked == "." ? dir.path() : dir / r.locked;
  // Optional, so that the thread below can let go of the lock at a moment it picks, by destroying
  // it.
  std::optional<stm2bmp::folder_lock> other;
  other.emplace(folder);
  // Taken before the program starts; otherwise the program could get the lock first and never say
  // that it waits.
  EXPECT_TRUE(other->try_take());
  std::thread release([&] {
    // Gives up after 3000 waits of 10 ms, about 30 seconds, and releases the lock anyway. A
    // program that never waits then shows up as a missing message, not as a test that hangs.
    for (int waited = 0; !someone_waits_for(folder) && waited < 3000; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    other.reset();
  });
  // Returns when the program has ended, which it cannot do while the lock is held, so the release
  // has to come from another thread.
  const test::run_result result = test::run_program(dir.path(), r.input, opts);
  // The thread uses `other` and `folder` by reference, so it must end before they do. Destroying a
  // thread not yet joined would also terminate the tests.
  release.join();
  return result;
}

// The lines of `text`.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the line break, and a final one adds no empty line: "a\n" gives just "a".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(messages, every_example_of_the_readme_is_what_the_program_says) {
  // Filled as the README's examples are met, then compared with the recipes at the end, so the
  // README and recipes() must match in both directions.
  std::set<std::string> shown;
  for (const table_row& row : readme_messages()) {
    for (const std::string& example : row.examples) {
      if (parts.count(example) != 0 || example == try_help) continue;
      SCOPED_TRACE(example);
      shown.insert(example);
      const auto found = recipes().find(example);
      if (found == recipes().end()) {
        ADD_FAILURE() << "no way to make this README example happen: add it to recipes()";
        // Goes on with the next example, so that one run lists all those without a recipe.
        continue;
      }
      const test::run_result r = run(found->second);
      EXPECT_EQ(r.status, row.status) << r.err;
      // The example as a whole line, or the start of one where it ends in "...".
      const bool start_only = example.ends_with("...");
      // For "scan 2: warning: ..." the three dots are cut and the line has to start with the
      // program's name and "scan 2: warning: ".
      const std::string want = std::string(stm2bmp::text::program) + example.substr(0, example.size() - (start_only ? 3 : 0));
      const std::vector<std::string> lines = lines_of(r.err);
      // Searches all the lines, since a run may print other messages before the one wanted.
      std::size_t at = 0;
      while (at < lines.size() && (start_only ? lines[at].rfind(want, 0) != 0 : lines[at] != want)) ++at;
      // Also guards the index used below. A failure here ends the whole test, so later examples
      // and the check for stale recipes are not reached.
      ASSERT_LT(at, lines.size()) << "not on standard error, which holds:\n" << r.err;
      // Status 2 is a mistake in the command line, and the hint must be the very next line, with
      // nothing in between.
      if (row.status == 2) {
        ASSERT_LT(at + 1, lines.size()) << r.err;
        EXPECT_EQ(lines[at + 1], try_help);
      }
    }
  }
  // A way to make an example that the README no longer shows is stale.
  for (const auto& [example, r] : recipes()) EXPECT_EQ(shown.count(example), 1u) << "not in README.md: " << example;
}
