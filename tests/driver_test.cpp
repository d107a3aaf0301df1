// The built converter, end to end: piped answers in a fresh folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "grey_map.h"
#include "support.h"

namespace {

const std::string banner = "STM to Windows conversion program Version 7\n\n";
const std::string number_prompt = "\nEnter STM image file number: ";
const std::string direction_prompt = "\nForwards or backwards image [f/b]: ";
const std::string levelling = "\n\nLevelling the image...\n";
const std::string done_levelling = "\nDone levelling\n";
const std::string complete = "\n\nConversion complete!";

// What the screen shows up to the "Saving image to" line, for the keys pressed.
std::string dialogue(const std::string& keys, const std::string& bitmap) {
  std::string s = banner + number_prompt;
  for (const char k : keys) s += direction_prompt + k;
  return s + "\n\n\nSaving image to " + bitmap + "\n";
}

std::string finished(const std::string& keys, const std::string& bitmap) {
  return dialogue(keys, bitmap) + levelling + done_levelling + complete;
}

// The worked levelling example, 4 points by 3 lines, forward then backward.
const std::vector<std::uint16_t> example = {10, 200, 150, 100, 150, 140, 130, 1, 180, 190, 200, 210};
const std::vector<std::uint16_t> example_levelled = {65520, 181, 139, 96, 97, 94, 92, 65506, 101, 118, 136, 153};
const test::bytes example_greys = {255, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0, 0};

using test::put_scan;
using test::ramp_image;

std::set<std::string> names(const std::map<std::string, test::bytes>& snap) {
  std::set<std::string> n;
  for (const auto& [name, content] : snap) n.insert(name);
  return n;
}

std::size_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

}  // namespace

TEST(driver, worked_example_converts_end_to_end) {
  test::scratch_dir dir;
  test::bytes both = test::sample_bytes(example);
  both.insert(both.begin(), 24, 0x33);  // a forward image in front: the backward run skips it
  for (const auto& [keys, image] : {std::pair{std::string("f"), test::sample_bytes(example)}, std::pair{std::string("b"), both}}) {
    SCOPED_TRACE(keys);
    put_scan(dir, "12", 4, 3, image);
    const auto r = test::run_program(dir.path(), "12\n" + keys);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, finished(keys, "stm12" + keys + ".bmp"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(test::samples_of(test::read_file(dir / "level.bin")), example_levelled);
    EXPECT_EQ(test::read_file(dir / "temp.bin"), example_greys);
    const test::bytes bmp = test::read_file(dir / ("stm12" + keys + ".bmp"));
    ASSERT_EQ(bmp.size(), 1078u + 12u);
    EXPECT_EQ(test::bytes(bmp.begin() + 1078, bmp.end()), example_greys);
    EXPECT_EQ(test::read_file(dir / "tz12"), image) << "the scan image file is only read";
  }
}

TEST(driver, dialogue_builds_the_names) {
  struct dialogue_case {
    std::string input;
    std::string number;  // as the files are named
    std::string keys;    // as echoed
    std::string bitmap;
  };
  const dialogue_case cases[] = {
      {"12\nb", "12", "b", "stm12b.bmp"},
      {"\nf", "", "f", "stmf.bmp"},
      {"\nb", "", "b", "stmb.bmp"},
      {"123456\nf", "123456", "f", "stm123456f.bmp"},
      {"1234567\nb", "1234567", "b", "stm1234567b.bmp"},
      {"12\r\nb", "12", "b", "stm12b.bmp"},
      {"7\nFB\nxf", "7", "FB\nxf", "stm7f.bmp"},
      {"a b\\..\nbf", "a b\\..", "b", "stma b\\..b.bmp"},
      {"1\nb trailing input is never read", "1", "b", "stm1b.bmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    test::scratch_dir dir;
    put_scan(dir, c.number, 4, 3, ramp_image(4, 3, 2));
    const auto before = test::snapshot(dir.path());
    const auto r = test::run_program(dir.path(), c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, finished(c.keys, c.bitmap));
    std::set<std::string> want = names(before);
    want.insert({"level.bin", "temp.bin", c.bitmap});
    EXPECT_EQ(names(test::snapshot(dir.path())), want);
  }
}

TEST(driver, refusals_in_the_dialogue_touch_no_file) {
  struct refusal_case {
    std::string input;
    std::string out;
    std::string err;
  };
  const std::string no_number = "stm2bmp: no image number given: input ended\n";
  const std::string no_direction = "stm2bmp: no direction given: input ended\n";
  const std::string directory = "stm2bmp: the image number may not contain '/' or a zero byte: every file stays in this directory\n";
  const refusal_case cases[] = {
      {"", banner + number_prompt + "\n", no_number},
      {"12\n", banner + number_prompt + direction_prompt + "\n", no_direction},
      {"12", banner + number_prompt + direction_prompt + "\n", no_direction},
      {"12\nxF\n", banner + number_prompt + direction_prompt + "x" + direction_prompt + "F" + direction_prompt + "\n" +
                       direction_prompt + "\n",
       no_direction},
      {"../1\nf", banner + number_prompt + direction_prompt + "f\n", directory},
      {"sub/1\nb", banner + number_prompt + direction_prompt + "b\n", directory},
      {std::string("1\0x\nf", 5), banner + number_prompt + direction_prompt + "f\n", directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    test::scratch_dir dir;
    ::mkdir((dir / "sub").c_str(), 0755);
    put_scan(dir, "12", 4, 3, ramp_image(4, 3, 2));
    put_scan(dir, "1", 4, 3, ramp_image(4, 3, 2));
    test::write_file(dir / "sub/tp1", test::param_file(4, 3));
    const auto before = test::snapshot(dir.path());
    const auto r = test::run_program(dir.path(), c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(test::snapshot(dir.path()), before);
  }
}

TEST(driver, missing_parameter_file_and_refused_geometry_create_nothing) {
  struct case_ {
    test::bytes param;  // empty: no file at all
    std::string out_tail;
    std::string err;
  };
  const case_ cases[] = {
      {{}, "Paramater file cannot be opened\n\nDOH!!!", "stm2bmp: tp12 cannot be opened: No such file or directory\n"},
      {test::bytes(20, 1), "", "stm2bmp: Scan parameter file tp12 is 20 bytes long: it needs at least 36 to give the scan geometry\n"},
      {test::param_file(0, 300), "", "stm2bmp: Scan parameter file tp12 gives 0 points by 300 lines: nothing to convert\n"},
      {test::param_file(400, 1), "", "stm2bmp: Scan parameter file tp12 gives 400 points by 1 line: nothing to convert\n"},
      {test::param_file(1, 1), "", "stm2bmp: Scan parameter file tp12 gives 1 point by 1 line: nothing to convert\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    test::scratch_dir dir;
    if (!c.param.empty()) test::write_file(dir / "tp12", c.param);
    test::write_file(dir / "tz12", ramp_image(4, 3, 2));
    const auto before = test::snapshot(dir.path());
    const auto r = test::run_program(dir.path(), "12\nb");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, dialogue("b", "stm12b.bmp") + c.out_tail);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(test::snapshot(dir.path()), before);
  }
}

// Each open of the run fails once; what stays on disk is what the run had
// finished writing by then.
TEST(driver, failed_opens_leave_exactly_what_was_written) {
  struct open_case {
    const char* what;
    std::string make_fail;  // a folder by this name, or "shim:<file>:<n>" for the n-th open
    std::string out_tail;
    std::map<std::string, std::size_t> left;  // new files and their sizes
    std::string err = "";
  };
  const std::string at_level = levelling;
  const std::string after_level = levelling + done_levelling;
  const open_case cases[] = {
      {"scan image file", "!tz12", at_level + "Image file cannot be opened\n\nDOH!!!", {},
       "stm2bmp: tz12 cannot be opened: No such file or directory\n"},
      {"level.bin for writing", "level.bin", at_level + "Levelling file cannot be opened\n\nDOH!!!", {},
       "stm2bmp: level.bin is a directory, not a regular file\n"},
      {"level.bin for reading", "shim:level.bin:2", after_level + "Levelling file cannot be re-opened\n\nDOH!!!",
       {{"level.bin", 24}}, "stm2bmp: level.bin cannot be opened: Permission denied\n"},
      {"bitmap", "stm12b.bmp", after_level + "Bitmap file cannot be opened\n\nDOH!!!", {{"level.bin", 24}},
       "stm2bmp: stm12b.bmp is a directory, not a regular file\n"},
      {"bitmap refused by the file system", "shim:stm12b.bmp:1", after_level + "Bitmap file cannot be opened\n\nDOH!!!",
       {{"level.bin", 24}}, "stm2bmp: stm12b.bmp cannot be created: Permission denied\n"},
      {"temp.bin for writing", "temp.bin", after_level + "Temporary file cannot be opened\n\nDOH!!!",
       {{"level.bin", 24}, {"stm12b.bmp", 0}}, "stm2bmp: temp.bin is a directory, not a regular file\n"},
      {"temp.bin for reading", "shim:temp.bin:2", after_level + "Whoops! I cannot re-open the temporary file",
       {{"level.bin", 24}, {"temp.bin", 12}, {"stm12b.bmp", 1078}},
       "stm2bmp: temp.bin cannot be opened: Permission denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir dir;
    put_scan(dir, "12", 4, 3, ramp_image(4, 3, 2));
    test::run_options opts;
    if (c.make_fail == "!tz12") {
      ::unlink((dir / "tz12").c_str());
    } else if (c.make_fail.rfind("shim:", 0) == 0) {
      const auto colon = c.make_fail.rfind(':');
      opts.env = test::fault_env(
          {"FAULT_FILE=" + c.make_fail.substr(5, colon - 5), "FAULT_OPEN=" + c.make_fail.substr(colon + 1)});
    } else {
      ::mkdir((dir / c.make_fail).c_str(), 0755);
    }
    const auto before = test::snapshot(dir.path());
    const auto r = test::run_program(dir.path(), "12\nb", opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, dialogue("b", "stm12b.bmp") + c.out_tail);
    EXPECT_EQ(r.err, c.err);
    auto after = test::snapshot(dir.path());
    for (const auto& [name, content] : before) {
      EXPECT_EQ(after[name], content) << name << " changed";
      after.erase(name);
    }
    std::map<std::string, std::size_t> left;
    for (const auto& [name, content] : after) left[name] = content.size();
    EXPECT_EQ(left, c.left);
    if (left.count("stm12b.bmp") && left["stm12b.bmp"] == 1078) {
      const test::bytes bmp = test::read_file(dir / "stm12b.bmp");
      EXPECT_EQ(bmp[0], 'B');
      EXPECT_EQ(bmp[1077], 0) << "ends with the reserved byte of palette entry 255";
    }
  }
}

// A file that cannot be opened says why on standard error, before the fixed
// message, which names no file.
TEST(driver, failed_opens_give_their_reason) {
  struct reason_case {
    const char* what;
    std::vector<std::string> faults;
    std::string out_tail;
    std::string err;
  };
  const std::string after_level = levelling + done_levelling;
  const reason_case cases[] = {
      {"tp12 unreadable", {"FAULT_FILE=tp12", "FAULT_OPEN=1"}, "Paramater file cannot be opened\n\nDOH!!!",
       "stm2bmp: tp12 cannot be opened: Permission denied\n"},
      {"tz12 unreadable", {"FAULT_FILE=tz12", "FAULT_OPEN=1"}, levelling + "Image file cannot be opened\n\nDOH!!!",
       "stm2bmp: tz12 cannot be opened: Permission denied\n"},
      {"too many open files", {"FAULT_FILE=tz12", "FAULT_OPEN=1", "FAULT_OPEN_ERRNO=24"},
       levelling + "Image file cannot be opened\n\nDOH!!!", "stm2bmp: tz12 cannot be opened: Too many open files\n"},
      {"tz12 cannot be examined", {"FAULT_FILE=tz12", "FAULT_FSTAT=1"},
       levelling + "Image file cannot be opened\n\nDOH!!!", "stm2bmp: tz12 cannot be opened: Input/output error\n"},
      {"level.bin cannot be examined", {"FAULT_FILE=level.bin", "FAULT_FSTAT=1"},
       levelling + "Levelling file cannot be opened\n\nDOH!!!",
       "stm2bmp: level.bin cannot be opened: Input/output error\n"},
      {"temp.bin cannot be emptied", {"FAULT_FILE=temp.bin", "FAULT_TRUNCATE=1"},
       after_level + "Temporary file cannot be opened\n\nDOH!!!",
       "stm2bmp: temp.bin cannot be emptied: Input/output error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir dir;
    put_scan(dir, "12", 4, 3, ramp_image(4, 3, 2));
    test::run_options opts;
    opts.env = test::fault_env(c.faults);
    const auto r = test::run_program(dir.path(), "12\nb", opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, dialogue("b", "stm12b.bmp") + c.out_tail);
    EXPECT_EQ(r.err, c.err);
  }
}

// A number longer than any path the system can open (4096 bytes) is
// refused, typed (before the rest of it is read) or given as an argument;
// up to that length, a name the file system refuses (each part of a path
// holds at most 255 bytes) is a failed open with its reason.
TEST(driver, numbers_too_long_for_any_name) {
  struct long_case {
    std::size_t length;
    int status;
    std::string out_tail;
    std::string err;
  };
  const std::string too_long = "stm2bmp: the image number is longer than 4096 bytes: no file can have such a name\n";
  const long_case cases[] = {
      {4096, 1, dialogue("f", "stm" + std::string(4096, '7') + "f.bmp") + "Paramater file cannot be opened\n\nDOH!!!",
       "stm2bmp: tp" + std::string(4096, '7') + " cannot be opened: File name too long\n"},
      {254, 1, dialogue("f", "stm" + std::string(254, '7') + "f.bmp") + "Paramater file cannot be opened\n\nDOH!!!",
       "stm2bmp: tp" + std::string(254, '7') + " cannot be opened: File name too long\n"},
      {4097, 1, banner + number_prompt + "\n", too_long},
      {100000, 1, banner + number_prompt + "\n", too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    test::scratch_dir dir;
    const auto r = test::run_program(dir.path(), std::string(c.length, '7') + "\r\nf");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out_tail);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(test::snapshot(dir.path()).empty());
  }
  // The same numbers as arguments: the same refusal, after the dialogue that
  // arguments show.
  for (const std::size_t length : {std::size_t{4097}, std::size_t{100000}}) {
    SCOPED_TRACE(length);
    test::scratch_dir dir;
    test::run_options opts;
    opts.args = {std::string(length, '7'), "f"};
    const auto r = test::run_program(dir.path(), "", opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner + number_prompt + direction_prompt + "f\n");
    EXPECT_EQ(r.err, too_long);
    EXPECT_TRUE(test::snapshot(dir.path()).empty());
  }
}

// Runs of several geometries: the files left and their exact sizes.
TEST(driver, every_geometry_leaves_files_of_the_sizes_it_gives) {
  struct size_case {
    std::int16_t points, lines;
    char bias;
  };
  constexpr size_case cases[] = {{1, 2, 'f'}, {1, 2, 'b'}, {5, 3, 'b'}, {253, 7, 'f'}, {254, 5, 'b'},
                                 {255, 4, 'f'}, {256, 256, 'b'}, {3000, 2, 'f'}, {2, 3000, 'b'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.points << " x " << c.lines << " " << c.bias);
    test::scratch_dir dir;
    put_scan(dir, "3", c.points, c.lines, ramp_image(c.points, c.lines, 2));
    // An earlier run's longer intermediate files must not leave bytes behind.
    test::write_file(dir / "level.bin", test::bytes(600000, 1));
    test::write_file(dir / "temp.bin", test::bytes(600000, 1));
    const auto r = test::run_program(dir.path(), std::string("3\n") + c.bias);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string bitmap = std::string("stm3") + c.bias + ".bmp";
    EXPECT_EQ(r.out, finished(std::string(1, c.bias), bitmap));
    const std::size_t pixels = static_cast<std::size_t>(c.points * c.lines);
    const std::size_t row = static_cast<std::size_t>((c.points + 3) / 4 * 4);
    EXPECT_EQ(size_of(dir / "level.bin"), 2 * pixels);
    EXPECT_EQ(size_of(dir / "temp.bin"), pixels);
    EXPECT_EQ(size_of(dir / bitmap), 1078 + row * static_cast<std::size_t>(c.lines));
    EXPECT_EQ(names(test::snapshot(dir.path())), (std::set<std::string>{"tp3", "tz3", "level.bin", "temp.bin", bitmap}));
  }
}

TEST(driver, short_scan_image_file_converts_with_a_warning) {
  struct short_case {
    std::size_t size;
    char bias;
    std::string warning;
  };
  const short_case cases[] = {
      {24, 'b',
       "stm2bmp: warning: scan image file tz5 is 24 bytes long, but the backward image needs 48: the samples past its "
       "end repeat the last bytes read\n"},
      {0, 'f',
       "stm2bmp: warning: scan image file tz5 is 0 bytes long, but the forward image needs 24: the samples past its end "
       "repeat the last bytes read\n"},
      {17, 'f',
       "stm2bmp: warning: scan image file tz5 is 17 bytes long, but the forward image needs 24: the samples past its "
       "end repeat the last bytes read\n"},
      {24, 'f', ""},  // the forward image alone serves a forward run
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " " << c.bias);
    test::scratch_dir dir;
    test::bytes image = ramp_image(4, 3, 2);
    image.resize(c.size);
    put_scan(dir, "5", 4, 3, image);
    const auto r = test::run_program(dir.path(), std::string("5\n") + c.bias);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, finished(std::string(1, c.bias), std::string("stm5") + c.bias + ".bmp"));
    EXPECT_EQ(r.err, c.warning);
    EXPECT_EQ(size_of(dir / "level.bin"), 24u);
    if (c.size == 0) {
      // Nothing was ever read: every byte is 0, and the plane is flat.
      EXPECT_EQ(test::read_file(dir / "level.bin"), test::bytes(24, 0));
    }
  }
}

// A full disk at each stage: the run says which file failed and never claims
// success.
TEST(driver, failed_writes_end_the_run_with_status_1) {
  struct write_case {
    const char* what;
    long file_size_limit;  // RLIMIT_FSIZE
    std::string shim_file;  // or a write fault in one file
    long shim_after;
    std::string err;
  };
  // 4 x 3 samples: level.bin 24 bytes, temp.bin 12, bitmap 1090.
  const write_case cases[] = {
      {"inside level.bin", 7, "", 0, "stm2bmp: Cannot write level.bin: File too large\n"},
      {"at the end of level.bin", 23, "", 0, "stm2bmp: Cannot write level.bin: File too large\n"},
      {"inside the bitmap headers", 30, "", 0, "stm2bmp: Cannot write stm12b.bmp: File too large\n"},
      {"inside the palette", 500, "", 0, "stm2bmp: Cannot write stm12b.bmp: File too large\n"},
      {"inside the rows", 1085, "", 0, "stm2bmp: Cannot write stm12b.bmp: File too large\n"},
      {"inside temp.bin", -1, "temp.bin", 5, "stm2bmp: Cannot write temp.bin: No space left on device\n"},
      {"at the end of temp.bin", -1, "temp.bin", 11, "stm2bmp: Cannot write temp.bin: No space left on device\n"},
      {"at the last byte of the bitmap", -1, "stm12b.bmp", 1089, "stm2bmp: Cannot write stm12b.bmp: No space left on device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir dir;
    put_scan(dir, "12", 4, 3, ramp_image(4, 3, 2));
    const auto inputs = test::snapshot(dir.path());
    test::run_options opts;
    opts.file_size_limit = c.file_size_limit;
    if (!c.shim_file.empty()) {
      opts.env = test::fault_env({"FAULT_FILE=" + c.shim_file, "FAULT_WRITE_AFTER=" + std::to_string(c.shim_after)});
    }
    const auto r = test::run_program(dir.path(), "12\nb", opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("Conversion complete!"), std::string::npos);
    auto after = test::snapshot(dir.path());
    for (const auto& [name, content] : inputs) EXPECT_EQ(after[name], content) << name << " changed";
  }
}

// Scans large enough for the writing threads, with rows that are "temp.bin"
// byte for byte and rows that need pad bytes: the bitmap is its headers, its
// palette and the rows of "temp.bin"; a disk that fills up in the middle of
// the bitmap or of "temp.bin" ends the run naming that file, and what was
// written of each stays.
TEST(driver, large_scans_write_every_row_by_their_threads) {
  for (const int points : {2048, 2046}) {
    SCOPED_TRACE(points);
    const int lines = 2048, offset = (4 - points % 4) % 4;
    test::scratch_dir dir;
    put_scan(dir, "1", points, lines, ramp_image(points, lines, 1));
    const auto r = test::run_program(dir.path(), "1\nf");
    ASSERT_EQ(r.status, 0) << r.err;
    const test::bytes temp = test::read_file(dir / "temp.bin"), bmp = test::read_file(dir / "stm1f.bmp");
    ASSERT_EQ(temp.size(), std::size_t{2048} * points);
    ASSERT_EQ(bmp.size(), 1078 + std::size_t{2048} * (points + offset));
    for (std::size_t row = 0; row < 2048; ++row) {
      const auto at = bmp.begin() + static_cast<long>(1078 + row * (points + offset));
      const auto greys = temp.begin() + static_cast<long>(row * points);
      ASSERT_TRUE(std::equal(greys, greys + points, at)) << "row " << row;
      ASSERT_TRUE(std::all_of(at + points, at + points + offset, [](std::uint8_t b) { return b == 255; }));
    }

    for (const char* failing : {"stm1f.bmp", "temp.bin"}) {
      SCOPED_TRACE(failing);
      test::scratch_dir full;
      put_scan(full, "1", points, lines, ramp_image(points, lines, 1));
      test::run_options opts;
      const std::size_t after = 3000000;
      opts.env = test::fault_env({std::string("FAULT_FILE=") + failing, "FAULT_WRITE_AFTER=" + std::to_string(after)});
      const auto f = test::run_program(full.path(), "1\nf", opts);
      EXPECT_EQ(f.status, 1);
      EXPECT_EQ(f.err, std::string("stm2bmp: Cannot write ") + failing + ": No space left on device\n");
      const test::bytes temp_left = test::read_file(full / "temp.bin"), bmp_left = test::read_file(full / "stm1f.bmp");
      EXPECT_LE((failing[0] == 't' ? temp_left : bmp_left).size(), after);
      ASSERT_LE(temp_left.size(), temp.size());
      ASSERT_LE(bmp_left.size(), bmp.size());
      EXPECT_TRUE(std::equal(temp_left.begin(), temp_left.end(), temp.begin()));
      EXPECT_TRUE(std::equal(bmp_left.begin(), bmp_left.end(), bmp.begin()));
    }
  }
}

// The bundled sample scan, converted and read back by a decoder of its own.
TEST(driver, sample_scan_decodes_to_the_grey_bytes) {
  ASSERT_TRUE(test::have_command("bmptopnm")) << "bmptopnm is missing: install the Debian package netpbm";
  test::scratch_dir dir;
  ASSERT_EQ(std::system((std::string(MAKE_SAMPLE_EXE) + " " + dir.path() + " >/dev/null").c_str()), 0);
  const auto r = test::run_program(dir.path(), "1\nf");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string command = "bmptopnm " + (dir / "stm1f.bmp") + " 2>/dev/null >" + (dir / "out.pgm");
  ASSERT_EQ(std::system(command.c_str()), 0);
  const test::bytes pgm = test::read_file(dir / "out.pgm");
  const std::string header = "P5\n512 400\n255\n";
  ASSERT_EQ(test::str(test::bytes(pgm.begin(), pgm.begin() + static_cast<long>(header.size()))), header);
  const test::bytes greys = test::read_file(dir / "temp.bin");
  ASSERT_EQ(pgm.size(), header.size() + greys.size());
  // The decoder gives the top row first; temp.bin holds the bottom row first.
  for (std::size_t row = 0; row < 400; ++row) {
    const auto shown = pgm.begin() + static_cast<long>(header.size() + row * 512);
    const auto stored = greys.begin() + static_cast<long>((399 - row) * 512);
    ASSERT_TRUE(std::equal(shown, shown + 512, stored)) << "row " << row;
  }
  std::set<std::uint8_t> used(greys.begin(), greys.end());
  EXPECT_GT(used.size(), 200u) << "the levelled sample spans the grey scale";
}

// A full disk at every byte of the run: each limit ends the run with a clear
// message and status 1, or, once every file fits, finishes it.
TEST(driver, full_disk_at_every_byte) {
  // 5 x 3 samples, backward: level.bin 30 bytes, temp.bin 15, bitmap 1102.
  test::scratch_dir dir;
  put_scan(dir, "9", 5, 3, ramp_image(5, 3, 2));
  const auto inputs = test::snapshot(dir.path());
  const auto check = [&](const test::run_result& r, const std::string& failing, const std::string& reason) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "stm2bmp: Cannot write " + failing + ": " + reason + "\n");
    EXPECT_EQ(r.out.find("Conversion complete!"), std::string::npos);
    auto after = test::snapshot(dir.path());
    for (const auto& [name, content] : inputs) EXPECT_EQ(after[name], content) << name << " changed";
  };
  for (long limit = 0; limit <= 1102; ++limit) {
    SCOPED_TRACE(limit);
    test::run_options opts;
    opts.file_size_limit = limit;
    const auto r = test::run_program(dir.path(), "9\nb", opts);
    if (limit == 1102) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, finished("b", "stm9b.bmp"));
    } else {
      // level.bin is written first and is the largest until the bitmap.
      check(r, limit < 30 ? "level.bin" : "stm9b.bmp", "File too large");
    }
  }
  // temp.bin is never the first to pass a size limit: a device that fills up.
  for (long after = 0; after < 15; ++after) {
    SCOPED_TRACE(after);
    test::run_options opts;
    opts.env = test::fault_env({"FAULT_FILE=temp.bin", "FAULT_WRITE_AFTER=" + std::to_string(after)});
    check(test::run_program(dir.path(), "9\nb", opts), "temp.bin", "No space left on device");
  }
}

// A working folder on a read-only file system: the first file the run
// creates cannot be opened.
TEST(driver, read_only_folder_fails_at_level_bin) {
  test::scratch_dir dir;
  const std::string ro = dir / "ro", out = dir / "out";
  ::mkdir(ro.c_str(), 0755);
  ::mkdir(out.c_str(), 0755);
  test::write_file(ro + "/tp4", test::param_file(4, 3));
  test::write_file(ro + "/tz4", ramp_image(4, 3, 2));
  // The converter runs in a mount namespace of its own, where the folder is
  // bound read-only over itself; unshare makes one without root.
  ASSERT_TRUE(test::have_command("unshare")) << "unshare is missing: install the Debian package util-linux";
  test::run_options opts;
  opts.wrapper = {"unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                  "d=\"$1\"; shift; mount --bind \"$d\" \"$d\" && mount -o remount,bind,ro \"$d\" && cd \"$d\" && "
                  "exec \"$0\" \"$@\""};
  opts.args = {ro};  // to the script as $1; the converter itself is $0 and gets the rest
  const auto r = test::run_program(ro, "4\nf", opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, dialogue("f", "stm4f.bmp") + levelling + "Levelling file cannot be opened\n\nDOH!!!");
  EXPECT_EQ(names(test::snapshot(ro)), (std::set<std::string>{"tp4", "tz4"}));
  // With an output folder, everything the run writes goes there.
  opts.args = {ro, "--output-dir", out, "4", "f"};
  const auto elsewhere = test::run_program(ro, "", opts);
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
  EXPECT_EQ(names(test::snapshot(out)), (std::set<std::string>{"stm4f.bmp", "level.bin", "temp.bin"}));
}

// Image numbers of every awkward length and byte. Names up to the file
// system's limit convert; past it, the first name that is too long fails to
// open: tp<number> from 254 characters, stm<number>f.bmp from 248.
TEST(driver, hostile_image_numbers) {
  struct number_case {
    std::string number;
    std::string tail;  // after the dialogue; "" for a finished conversion
  };
  const std::string param_fails = "Paramater file cannot be opened\n\nDOH!!!";
  const std::string bitmap_fails = levelling + done_levelling + "Bitmap file cannot be opened\n\nDOH!!!";
  const number_case cases[] = {
      {"", ""},
      {"123456", ""},
      {"1234567", ""},
      {std::string(247, '5'), ""},
      {std::string(248, '5'), bitmap_fails},
      {std::string(253, '5'), bitmap_fails},
      {std::string(254, '5'), param_fails},
      {std::string(255, '5'), param_fails},
      {std::string(256, '5'), param_fails},
      {"\x1b[2J", ""},
      {"\x7f\xff", ""},
      {"back\\slash", ""},
      {"..", ""},
      {" 12 ", ""},
      {"-h", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number.size() > 20 ? std::to_string(c.number.size()) + " characters" : c.number);
    test::scratch_dir dir;
    if (c.tail != param_fails) put_scan(dir, c.number, 4, 3, ramp_image(4, 3, 2));
    const auto before = test::snapshot(dir.path());
    const auto r = test::run_program(dir.path(), c.number + "\r\nf");
    const std::string bitmap = "stm" + c.number + "f.bmp";
    if (c.tail.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, finished("f", bitmap));
      EXPECT_TRUE(test::exists(dir / bitmap));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, dialogue("f", bitmap) + c.tail);
    }
    auto after = test::snapshot(dir.path());
    for (const auto& [name, content] : before) EXPECT_EQ(after[name], content);
  }
}

TEST(driver, ten_thousand_refused_keys_then_f) {
  test::scratch_dir dir;
  put_scan(dir, "8", 4, 3, ramp_image(4, 3, 2));
  std::string keys;
  for (int i = 0; i < 10000; ++i) keys.push_back("xFB\n\r\x1b\x7f\xff "[i % 9]);
  const auto r = test::run_program(dir.path(), "8\n" + keys + "f");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, finished(keys + "f", "stm8f.bmp"));
}

// Input that ends at every point of the dialogue.
TEST(driver, input_ending_at_every_point_of_the_dialogue) {
  const std::string whole = "12\r\nxb";
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    test::scratch_dir dir;
    put_scan(dir, "12", 4, 3, ramp_image(4, 3, 2));
    const auto before = test::snapshot(dir.path());
    const auto r = test::run_program(dir.path(), whole.substr(0, cut));
    if (cut == whole.size()) {
      EXPECT_EQ(r.status, 0);
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, cut == 0 ? "stm2bmp: no image number given: input ended\n"
                              : "stm2bmp: no direction given: input ended\n");
    EXPECT_EQ(test::snapshot(dir.path()), before);
  }
}

// The largest rows and the most rows a scan may have, end to end.
TEST(driver, geometry_at_the_bounds) {
  struct bound_case {
    std::int16_t points, lines;
  };
  constexpr bound_case cases[] = {{1, 32767}, {32767, 2}, {1, 2}, {2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.points << " x " << c.lines);
    test::scratch_dir dir;
    put_scan(dir, "6", c.points, c.lines, ramp_image(c.points, c.lines, 2));
    const auto r = test::run_program(dir.path(), "6\nb");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::size_t pixels = static_cast<std::size_t>(c.points) * static_cast<std::size_t>(c.lines);
    const std::size_t row = (static_cast<std::size_t>(c.points) + 3) / 4 * 4;
    EXPECT_EQ(size_of(dir / "level.bin"), 2 * pixels);
    const test::bytes bmp = test::read_file(dir / "stm6b.bmp");
    ASSERT_EQ(bmp.size(), 1078 + row * static_cast<std::size_t>(c.lines));
    const std::int32_t width = bmp[18] | bmp[19] << 8 | bmp[20] << 16 | bmp[21] << 24;
    EXPECT_EQ(width, static_cast<std::int32_t>(row)) << "biWidth stays positive";
  }
}

// The whole run under valgrind: no invalid access, no leak. A sanitized
// build is checked by its sanitizers instead.
#ifndef STM2BMP_SANITIZED
TEST(driver, runs_clean_under_valgrind) {
  ASSERT_TRUE(test::have_command("valgrind")) << "valgrind is missing: install the Debian package valgrind";
  struct valgrind_case {
    const char* what;
    std::string input;
    int status;
  };
  const valgrind_case cases[] = {
      {"a conversion", "3\nb", 0},
      {"a failed open", "4\nf", 1},
      {"a refusal", "a/b\nf", 1},
      {"no input", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir dir;
    put_scan(dir, "3", 7, 5, ramp_image(7, 5, 2));
    test::run_options opts;
    opts.wrapper = {"valgrind", "-q", "--error-exitcode=99", "--leak-check=full", "--errors-for-leak-kinds=all",
                    std::string("--suppressions=") + VALGRIND_SUPPRESSIONS};
    const auto r = test::run_program(dir.path(), c.input, opts);
    EXPECT_EQ(r.status, c.status) << r.err;
  }
}
#endif

// Files that are not what they seem, planted where the run reads or writes:
// each is a failed open of that file, says what is there, writes nothing
// through it and never hangs.
TEST(driver, planted_files_are_refused) {
  struct planted_case {
    const char* what;
    std::function<void(const test::scratch_dir&, const std::string& victim)> plant;
    std::string out_tail;
    std::string err;
  };
  const std::string at_level = levelling;
  const std::string after_level = levelling + done_levelling;
  const auto link = [](const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0) << name;
  };
  const auto fifo = [](const std::string& name) { ASSERT_EQ(::mkfifo(name.c_str(), 0644), 0) << name; };
  const planted_case cases[] = {
      {"level.bin linked to a file outside", [&](auto& d, auto& victim) { link(victim, d / "level.bin"); },
       at_level + "Levelling file cannot be opened\n\nDOH!!!", "stm2bmp: level.bin is a symbolic link: not followed\n"},
      {"level.bin a dangling link", [&](auto& d, auto& victim) { link(victim + ".new", d / "level.bin"); },
       at_level + "Levelling file cannot be opened\n\nDOH!!!", "stm2bmp: level.bin is a symbolic link: not followed\n"},
      {"level.bin a FIFO", [&](auto& d, auto&) { fifo(d / "level.bin"); },
       at_level + "Levelling file cannot be opened\n\nDOH!!!", "stm2bmp: level.bin is a FIFO, not a regular file\n"},
      {"temp.bin linked to /dev/null", [&](auto& d, auto&) { link("/dev/null", d / "temp.bin"); },
       after_level + "Temporary file cannot be opened\n\nDOH!!!", "stm2bmp: temp.bin is a symbolic link: not followed\n"},
      {"the bitmap linked to a file outside", [&](auto& d, auto& victim) { link(victim, d / "stm1b.bmp"); },
       after_level + "Bitmap file cannot be opened\n\nDOH!!!", "stm2bmp: stm1b.bmp is a symbolic link: not followed\n"},
      {"the bitmap a FIFO", [&](auto& d, auto&) { fifo(d / "stm1b.bmp"); },
       after_level + "Bitmap file cannot be opened\n\nDOH!!!", "stm2bmp: stm1b.bmp is a FIFO, not a regular file\n"},
      {"the bitmap a second name of the scan image file",
       [&](auto& d, auto&) { ASSERT_EQ(::link((d / "tz1").c_str(), (d / "stm1b.bmp").c_str()), 0); },
       after_level + "Bitmap file cannot be opened\n\nDOH!!!",
       "stm2bmp: stm1b.bmp is the same file as tz1: it is not emptied, so tz1 stays as it is\n"},
      {"the scan image file linked as level.bin",
       [&](auto& d, auto&) {
         ASSERT_EQ(::rename((d / "tz1").c_str(), (d / "level.bin").c_str()), 0);
         link("level.bin", d / "tz1");
       },
       at_level + "Levelling file cannot be opened\n\nDOH!!!",
       "stm2bmp: level.bin is the same file as tz1: it is not emptied, so tz1 stays as it is\n"},
      {"the scan parameter file linked as temp.bin",
       [&](auto& d, auto&) {
         ASSERT_EQ(::rename((d / "tp1").c_str(), (d / "temp.bin").c_str()), 0);
         link("temp.bin", d / "tp1");
       },
       after_level + "Temporary file cannot be opened\n\nDOH!!!",
       "stm2bmp: temp.bin is the same file as tp1: it is not emptied, so tp1 stays as it is\n"},
      {"the scan image file linked to /dev/zero",
       [&](auto& d, auto&) {
         ::unlink((d / "tz1").c_str());
         link("/dev/zero", d / "tz1");
       },
       at_level + "Image file cannot be opened\n\nDOH!!!", "stm2bmp: tz1 is a character device, not a regular file\n"},
      {"the scan image file a symbolic link loop",
       [&](auto& d, auto&) {
         ::unlink((d / "tz1").c_str());
         link("tz1", d / "tz1");
       },
       at_level + "Image file cannot be opened\n\nDOH!!!", "stm2bmp: tz1 is a symbolic link loop\n"},
      {"the scan parameter file a FIFO",
       [&](auto& d, auto&) {
         ::unlink((d / "tp1").c_str());
         fifo(d / "tp1");
       },
       "Paramater file cannot be opened\n\nDOH!!!", "stm2bmp: tp1 is a FIFO, not a regular file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir outside;
    const std::string victim = outside / "victim";
    test::write_file(victim, test::of("precious"));
    test::scratch_dir dir;
    put_scan(dir, "1", 4, 3, ramp_image(4, 3));
    c.plant(dir, victim);
    struct stat st {};
    const bool regular = ::stat((dir / "tz1").c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const auto scan = regular ? test::read_file(dir / "tz1") : test::bytes();  // through any link
    test::run_options opts;
    opts.timeout_seconds = 10;
    const auto r = test::run_program(dir.path(), "1\nb", opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, dialogue("b", "stm1b.bmp") + c.out_tail);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(test::snapshot(outside.path()), (std::map<std::string, test::bytes>{{"victim", test::of("precious")}}))
        << "nothing outside the folder is written or created";
    if (regular) {
      EXPECT_EQ(test::read_file(dir / "tz1"), scan) << "the scan stays intact";
    }
  }
}

// "level.bin" or "temp.bin" changed by another process between the write
// and the read-back: the run stops and says so, never "Conversion complete!".
TEST(driver, files_that_read_back_at_another_length_end_the_run) {
  struct resize_case {
    std::string file;
    int open;  // resized just before this open of it
    long size;
    std::string err;
  };
  // 4 x 3 samples: level.bin 24 bytes, temp.bin 12.
  const resize_case cases[] = {
      {"level.bin", 2, 10, "stm2bmp: level.bin reads back 10 bytes long, but this run wrote 24: another process changed it\n"},
      {"level.bin", 2, 30, "stm2bmp: level.bin reads back 30 bytes long, but this run wrote 24: another process changed it\n"},
      {"temp.bin", 2, 0, "stm2bmp: temp.bin reads back 0 bytes long, but this run wrote 12: another process changed it\n"},
      {"temp.bin", 2, 13, "stm2bmp: temp.bin reads back 13 bytes long, but this run wrote 12: another process changed it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    test::scratch_dir dir;
    put_scan(dir, "12", 4, 3, ramp_image(4, 3));
    test::run_options opts;
    opts.env = test::fault_env({"FAULT_FILE=" + c.file, "FAULT_RESIZE=" + std::to_string(c.open) + ":" + std::to_string(c.size)});
    const auto r = test::run_program(dir.path(), "12\nb", opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("Conversion complete!"), std::string::npos);
  }
}

// Two conversions started together in one folder: the second waits for the
// first, and both bitmaps are what each makes alone.
TEST(driver, two_runs_in_one_folder_take_turns) {
  test::scratch_dir solo1, solo2, shared;
  for (const auto* d : {&solo1, &solo2, &shared}) {
    put_scan(*d, "1", 1024, 1024, ramp_image(1024, 1024));
    std::vector<std::uint16_t> other(2 * 1024 * 1024);
    for (std::size_t i = 0; i < other.size(); ++i) other[i] = static_cast<std::uint16_t>(20000 + i % 3001 * 3);
    put_scan(*d, "2", 1024, 1024, test::sample_bytes(other));
  }
  ASSERT_EQ(test::run_program(solo1.path(), "1\nf").status, 0);
  ASSERT_EQ(test::run_program(solo2.path(), "2\nb").status, 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    test::run_result first{}, second{};
    std::thread a([&] { first = test::run_program(shared.path(), "1\nf"); });
    std::thread b([&] { second = test::run_program(shared.path(), "2\nb"); });
    a.join();
    b.join();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 0) << second.err;
    for (const auto* r : {&first, &second})
      EXPECT_TRUE(r->err.empty() || r->err == "stm2bmp: waiting for another conversion in this folder to finish\n")
          << r->err;
    EXPECT_TRUE(test::read_file(shared / "stm1f.bmp") == test::read_file(solo1 / "stm1f.bmp"));
    EXPECT_TRUE(test::read_file(shared / "stm2b.bmp") == test::read_file(solo2 / "stm2b.bmp"));
  }
}

// A folder that cannot be locked (it cannot be opened, or its file system
// keeps no locks) is said on standard error; the run goes on unlocked.
TEST(driver, a_folder_that_cannot_be_locked_is_said) {
  struct lock_case {
    std::vector<std::string> args, faults;
    std::string err;
  };
  const std::string risk = "a second conversion writing there now would not wait for this one\n";
  const lock_case cases[] = {
      {{"1", "f"}, {"FAULT_FILE=.", "FAULT_FLOCK=37"},
       "stm2bmp: warning: this folder cannot be locked (No locks available): " + risk},
      {{"1", "f"}, {"FAULT_FILE=.", "FAULT_OPEN=1"},
       "stm2bmp: warning: this folder cannot be locked (Permission denied): " + risk},
      {{"--output-dir", "out", "1", "f"}, {"FAULT_FILE=out", "FAULT_FLOCK=37"},
       "stm2bmp: warning: out cannot be locked (No locks available): " + risk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    test::scratch_dir dir;
    put_scan(dir, "1", 5, 3, ramp_image(5, 3));
    ::mkdir((dir / "out").c_str(), 0755);
    test::run_options opts;
    opts.args = c.args;
    opts.env = test::fault_env(c.faults);
    const auto r = test::run_program(dir.path(), "", opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.out.ends_with(complete));
  }
}

// Standard output that nobody reads, or that is full: the conversion goes on
// and ends as it would.
TEST(driver, an_unwritable_transcript_does_not_stop_the_conversion) {
  test::scratch_dir dir, reference;
  for (const auto* d : {&dir, &reference}) put_scan(*d, "3", 300, 200, ramp_image(300, 200));
  ASSERT_EQ(test::run_program(reference.path(), "3\nb").status, 0);
  test::run_options closed;
  closed.close_stdout = true;
  const auto r = test::run_program(dir.path(), "3\nb", closed);
  EXPECT_EQ(r.status, 0) << "no SIGPIPE";
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::snapshot(dir.path()), test::snapshot(reference.path()));
  ::unlink((dir / "stm3b.bmp").c_str());
  test::run_options full;
  full.wrapper = {"sh", "-c", "exec \"$0\" >/dev/full"};
  EXPECT_EQ(test::run_program(dir.path(), "3\nb", full).status, 0);
  EXPECT_EQ(test::snapshot(dir.path()), test::snapshot(reference.path()));
}

// Endless input without a line feed is refused after 4096 bytes, in bounded
// memory.
TEST(driver, endless_number_line_is_refused_in_bounded_memory) {
  test::scratch_dir dir;
  test::run_options opts;
  opts.stdin_file = "/dev/zero";
  opts.timeout_seconds = 20;
#ifndef STM2BMP_SANITIZED  // the sanitizers reserve far more address space
  opts.memory_limit = 256L << 20;
#endif
  const auto r = test::run_program(dir.path(), "", opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "stm2bmp: the image number is longer than 4096 bytes: no file can have such a name\n");
  EXPECT_TRUE(test::snapshot(dir.path()).empty());
}

// Names holding terminal control bytes: escaped on standard error always,
// on standard output only where it is a terminal.
TEST(driver, control_bytes_of_names_are_escaped_on_the_screen) {
  const std::string number = "\x1b[2J\x1b[31mX\r\x7f\xc3\xa9\xff";
  const std::string shown = "\\e[2J\\e[31mX\\r\\x7f\xc3\xa9\\xff";  // é is a character and stays
  test::scratch_dir dir;
  test::write_file(dir / ("tp" + number), test::bytes(20, 1));  // too short: a message naming it
  const auto piped = test::run_program(dir.path(), number + "\nf");
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.out, dialogue("f", "stm" + number + "f.bmp")) << "a script reads the name as it is";
  EXPECT_EQ(piped.err, "stm2bmp: Scan parameter file tp" + shown +
                           " is 20 bytes long: it needs at least 36 to give the scan geometry\n");

  test::terminal_session t(dir.path(), {number, "f"});
  ASSERT_TRUE(t.wait_for("at least 36")) << t.screen();
  EXPECT_EQ(t.wait_status(), 1);
  EXPECT_NE(t.screen().find("Saving image to stm" + shown + "f.bmp"), std::string::npos) << t.screen();
  EXPECT_EQ(t.screen().find('\x1b'), std::string::npos) << "no escape byte reaches the terminal";
}

// Runs in two working folders that write into one output folder take turns
// there too, whichever folders they name in whichever order, and a run whose
// output folder is its working folder locks it once.
TEST(driver, runs_sharing_an_output_folder_take_turns) {
  test::scratch_dir root;
  for (const char* d : {"w1", "w2", "out"}) ::mkdir((root / d).c_str(), 0755);
  std::vector<std::uint16_t> other(2 * 2048 * 2048);
  for (std::size_t i = 0; i < other.size(); ++i) other[i] = static_cast<std::uint16_t>(20000 + i % 3001 * 3);
  for (const char* d : {"w1", "w2"}) {
    test::write_file(root / d + "/tp1", test::param_file(2048, 2048));
    test::write_file(root / d + "/tz1", d[1] == '1' ? ramp_image(2048, 2048) : test::sample_bytes(other));
  }
  std::map<std::string, test::bytes> solo;
  for (const char* d : {"w1", "w2"}) {
    test::run_options opts;
    opts.args = {"--output-dir", ".", "1", "f"};
    ASSERT_EQ(test::run_program(root / d, "", opts).status, 0);
    solo[d] = test::read_file(root / d + "/stm1f.bmp");
  }
  // Into one output folder, and each into the other's working folder.
  const std::pair<std::string, std::string> into[][2] = {{{"w1", "../out"}, {"w2", "../out"}},
                                                         {{"w1", "../w2"}, {"w2", "../w1"}}};
  for (const auto& pair : into) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(pair[0].second + ", round " + std::to_string(round));
      test::run_result r[2];
      std::thread runs[2];
      for (int k = 0; k < 2; ++k)
        runs[k] = std::thread([&, k] {
          test::run_options opts;
          opts.args = {"--output-dir", pair[k].second, "1", "f"};
          r[k] = test::run_program(root / pair[k].first, "", opts);
        });
      for (auto& t : runs) t.join();
      for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(r[k].status, 0) << r[k].err;
        EXPECT_TRUE(r[k].err.empty() || r[k].err.find("stm2bmp: waiting for another conversion") == 0) << r[k].err;
        // Each picture is one whole run's, never a mixture.
        const test::bytes picture = test::read_file(root / pair[k].first + "/" + pair[k].second + "/stm1f.bmp");
        EXPECT_TRUE(picture == solo["w1"] || picture == solo["w2"]);
      }
    }
  }
}

// --output-dir: the pictures there, and the intermediate files the run
// leaves, so that a folder of scans that cannot be written into serves.
TEST(driver, pictures_go_to_the_output_folder) {
  test::scratch_dir dir;
  put_scan(dir, "1", 5, 3, ramp_image(5, 3));
  ::mkdir((dir / "out").c_str(), 0755);
  test::run_options opts;
  opts.args = {"--output-dir", "out", "1", "f"};
  const auto r = test::run_program(dir.path(), "", opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Saving image to out/stm1f.bmp\n"), std::string::npos);
  const std::set<std::string> out = names(test::snapshot(dir / "out"));
  EXPECT_EQ(out, (std::set<std::string>{"stm1f.bmp", "level.bin", "temp.bin"}));
  EXPECT_EQ(names(test::snapshot(dir.path())), (std::set<std::string>{"out", "tp1", "tz1"}));
}

// The written files are emptied on open and cut to what was written on
// every way out: a signal in the middle of a run leaves each file as it was
// or a prefix of what a finished run writes, never a byte of the last run's
// longer files, whatever the method, the picture and the kind of scan file.
TEST(driver, a_signal_mid_run_leaves_only_what_was_written) {
  constexpr int points = 1024, lines = 1024;
  // The arguments of each way, and the files it writes in the folder: a
  // scan file's intermediates only where they are kept.
  struct way {
    std::vector<std::string> args;
    std::vector<std::string> files;
  };
  const std::vector<std::string> pair = {"level.bin", "temp.bin"};
  const auto with = [](std::vector<std::string> files, const std::string& picture) {
    files.push_back(picture);
    return files;
  };
  const way ways[] = {
      {{"1", "f"}, with(pair, "stm1f.bmp")},
      {{"--level", "plane", "1", "f"}, with(pair, "stm1f.bmp")},
      {{"--level", "rows", "1", "f"}, with(pair, "stm1f.bmp")},
      {{"--level", "none", "1", "f"}, with(pair, "stm1f.bmp")},
      {{"--level", "terraces", "--greys", "clip", "1", "f"}, with(pair, "stm1f.bmp")},
      {{"--format", "png", "1", "f"}, with(pair, "stm1f.png")},
      {{"--format", "png16", "--level", "plane", "1", "f"}, with(pair, "stm1f-16.png")},
      {{"--level", "plane", "scan.sxm", "f"}, {"scanf.png"}},
      {{"--format", "png16", "--keep-intermediates", "scan.dat", "b"}, with(pair, "scanb-16.png")},
      {{"--format", "gwy", "--keep-intermediates", "scan.sxm", "f"}, with(pair, "scanf.gwy")},
  };
  int cut_mid_write = 0;
  for (const auto& [args, files] : ways) {
    SCOPED_TRACE(testing::PrintToString(args));
    test::scratch_dir dir, solo;
    for (const auto* d : {&dir, &solo}) {
      put_scan(*d, "1", points, lines, ramp_image(points, lines, 1));
      ASSERT_EQ(std::system((std::string(MAKE_SCAN_FILES_EXE) + " " + d->path() + " >/dev/null").c_str()), 0);
    }
    test::run_options opts;
    opts.args = args;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(test::run_program(solo.path(), "", opts).status, 0);
    const double run_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::map<std::string, test::bytes> full;
    for (const std::string& name : files) full[name] = test::read_file(solo / name);
    // Signals spread over the length of a whole run.
    for (int step = 1; step <= 12; ++step) {
      const double delay_ms = run_ms * step / 12;
      SCOPED_TRACE(delay_ms);
      // Each old file is longer than the finished one, so any tail of it
      // left behind shows in the length; its marked head shows a file the
      // run never opened. The rest is a hole: cheap to make and to read.
      for (const auto& [name, content] : full) {
        test::write_file(dir / name, test::bytes(4096, 0xEE));
        ASSERT_EQ(::truncate((dir / name).c_str(), static_cast<off_t>(content.size() + 4096)), 0);
      }
      opts.wrapper = {"sh", "-c", "\"$0\" \"$@\" & sleep " + std::to_string(delay_ms / 1000.0) + "; kill -TERM $!; wait $!"};
      test::run_program(dir.path(), "", opts);
      // A file not opened yet is as it was; one opened holds what was written.
      for (const auto& [name, content] : full) {
        const test::bytes left = test::read_file(dir / name);
        if (left.size() == content.size() + 4096 && left[0] == 0xEE) continue;
        ASSERT_LE(left.size(), content.size()) << name;
        EXPECT_TRUE(std::equal(left.begin(), left.end(), content.begin())) << name << " is no prefix of the finished one";
        if (name == "level.bin" && left.size() > 0 && left.size() < content.size()) ++cut_mid_write;
      }
    }
  }
  EXPECT_GT(cut_mid_write, 0) << "no signal landed while level.bin was being written";
}

// `left` is `old`, as before the run, or a prefix of one of `finished`.
::testing::AssertionResult old_or_prefix(const test::bytes& left, const test::bytes& old,
                                         const std::vector<const test::bytes*>& finished) {
  if (left == old) return ::testing::AssertionSuccess();
  for (const test::bytes* f : finished)
    if (left.size() <= f->size() && std::equal(left.begin(), left.end(), f->begin())) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << left.size() << " bytes, neither as before nor a prefix of a finished file";
}

// SIGKILL gives the program no last words: whenever it lands, over older
// and longer files, each file is as it was, or holds a prefix of what the run
// writes, and never a new start over an old tail, whether new files take the
// old ones' names or the old files (with a second name each) are written
// where they are. In a batch a file may hold
// the first scan's finished file or a prefix of the second's.
TEST(driver, a_kill_at_any_moment_leaves_no_old_tail) {
#ifdef STM2BMP_SANITIZED
  constexpr int points = 512, lines = 1024;
#else
  constexpr int points = 1024, lines = 2048;
#endif
  const std::vector<std::string> ways[] = {{"1", "f"}, {"--format", "png", "1", "f"}, {"1", "2", "f"}};
  std::mt19937 random(std::random_device{}());
  const unsigned seed = random();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  random.seed(seed);
  int landed_mid_run = 0;
  for (const auto& args : ways) {
    SCOPED_TRACE(testing::PrintToString(args));
    const bool png = args[0] == "--format";
    const bool batch = args.size() == 3;
    test::scratch_dir dir, solo1, solo2;
    const test::bytes image1 = ramp_image(points, lines, 1);
    test::bytes image2 = image1;
    std::reverse(image2.begin(), image2.end());
    for (const auto* d : {&dir, &solo1, &solo2}) {
      put_scan(*d, "1", points, lines, image1);
      put_scan(*d, "2", points, lines, image2);
    }
    // Each scan converted alone, as a batch converts it.
    test::run_options opts;
    opts.args = args;
    if (batch) opts.args = {"1", "f"};
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(test::run_program(solo1.path(), "", opts).status, 0);
    const double run_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    test::run_options second = opts;
    second.args = {"2", "f"};
    ASSERT_EQ(test::run_program(solo2.path(), "", second).status, 0);
    opts.args = args;
    // What a finished run leaves in each file: for level.bin and temp.bin in
    // a batch, either scan's.
    const std::string picture = png ? "stm1f.png" : "stm1f.bmp";
    std::map<std::string, std::vector<const test::bytes*>> finished;
    std::map<std::string, test::bytes> solo_files;
    for (const std::string name : {"level.bin", "temp.bin"}) {
      solo_files[name + "1"] = test::read_file(solo1 / name);
      solo_files[name + "2"] = test::read_file(solo2 / name);
      finished[name] = {&solo_files[name + "1"]};
      if (batch) finished[name].push_back(&solo_files[name + "2"]);
    }
    solo_files[picture] = test::read_file(solo1 / picture);
    finished[picture] = {&solo_files[picture]};
    if (batch) {
      solo_files["stm2f.bmp"] = test::read_file(solo2 / "stm2f.bmp");
      finished["stm2f.bmp"] = {&solo_files["stm2f.bmp"]};
    }
    const test::bytes old(3 * static_cast<std::size_t>(points) * lines, 0xEE);  // longer than any of them
    std::uniform_real_distribution<double> moment(0, run_ms * (batch ? 2.2 : 1.1));
    for (int kill = 0; kill < 12; ++kill) {
      const double delay_ms = moment(random);
      // Every other time the old files have a second name each, and are
      // written where they are; else new files take their names.
      const bool second_name = kill % 2 == 1;
      SCOPED_TRACE(testing::Message() << delay_ms << (second_name ? " ms, in place" : " ms, replaced"));
      for (const auto& [name, content] : finished) {
        ::unlink((dir / (name + ".also")).c_str());
        ::unlink((dir / name).c_str());
        test::write_file(dir / name, old);
        if (second_name) {
          ASSERT_EQ(::link((dir / name).c_str(), (dir / (name + ".also")).c_str()), 0);
        }
      }
      opts.wrapper = {"sh", "-c", "\"$0\" \"$@\" & sleep " + std::to_string(delay_ms / 1000.0) + "; kill -KILL $!; wait $!"};
      const int status = test::run_program(dir.path(), "", opts).status;
      if (status == 128 + SIGKILL) ++landed_mid_run;
      for (const auto& [name, candidates] : finished) {
        const test::bytes left = test::read_file(dir / name);
        EXPECT_TRUE(old_or_prefix(left, old, candidates)) << name;
        if (second_name) {
          EXPECT_TRUE(test::read_file(dir / (name + ".also")) == left) << name << " under its second name";
        }
      }
    }
  }
  EXPECT_GT(landed_mid_run, 0) << "no kill landed while a run went on";
}

// The cut to length at the end (which gives back the blocks set aside) or
// the emptying at the open fails, as a failing disk makes it: the run ends
// with status 1 and the reason, and the file is as it was, or whole. An old
// file with a second name is emptied where it is; one with a single name is
// replaced by a new file, whose only cut is the one at the close.
TEST(driver, a_failed_cut_leaves_the_file_as_it_was_or_whole) {
  struct cut_case {
    std::string file;
    bool second_name;  // the old files have a second name each
    int cut;  // which ftruncate of that file fails: in place, 1 empties it at the open and 2 cuts it at the close
    std::string out_tail;
    std::string err;
  };
  const std::string after_level = levelling + done_levelling;
  const cut_case cases[] = {
      {"level.bin", true, 1, levelling + "Levelling file cannot be opened\n\nDOH!!!",
       "stm2bmp: level.bin cannot be emptied: Input/output error\n"},
      {"level.bin", true, 2, levelling, "stm2bmp: Cannot write level.bin: Input/output error\n"},
      {"stm1f.bmp", true, 1, after_level + "Bitmap file cannot be opened\n\nDOH!!!",
       "stm2bmp: stm1f.bmp cannot be emptied: Input/output error\n"},
      {"stm1f.bmp", true, 2, after_level, "stm2bmp: Cannot write stm1f.bmp: Input/output error\n"},
      {"temp.bin", true, 1, after_level + "Temporary file cannot be opened\n\nDOH!!!",
       "stm2bmp: temp.bin cannot be emptied: Input/output error\n"},
      {"temp.bin", true, 2, after_level, "stm2bmp: Cannot write temp.bin: Input/output error\n"},
      {"level.bin", false, 1, levelling, "stm2bmp: Cannot write level.bin: Input/output error\n"},
      {"stm1f.bmp", false, 1, after_level, "stm2bmp: Cannot write stm1f.bmp: Input/output error\n"},
      {"temp.bin", false, 1, after_level, "stm2bmp: Cannot write temp.bin: Input/output error\n"},
  };
  constexpr int points = 301, lines = 203;  // pad bytes, and more than one buffer of level.bin
  test::scratch_dir solo;
  put_scan(solo, "1", points, lines, ramp_image(points, lines, 1));
  ASSERT_EQ(test::run_program(solo.path(), "1\nf").status, 0);
  const test::bytes old(4 * points * lines, 0xEE);
  const std::vector<std::string> written = {"level.bin", "temp.bin", "stm1f.bmp"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.second_name ? " in place, cut " : " replaced, cut ") + std::to_string(c.cut));
    test::scratch_dir dir;
    put_scan(dir, "1", points, lines, ramp_image(points, lines, 1));
    for (const std::string& name : written) {
      test::write_file(dir / name, old);
      if (c.second_name) {
        ASSERT_EQ(::link((dir / name).c_str(), (dir / (name + ".also")).c_str()), 0);
      }
    }
    test::run_options opts;
    opts.env = test::fault_env({"FAULT_FILE=" + c.file, "FAULT_TRUNCATE=" + std::to_string(c.cut)});
    const auto r = test::run_program(dir.path(), "1\nf", opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, dialogue("f", "stm1f.bmp") + c.out_tail);
    EXPECT_EQ(r.err, c.err);
    const test::bytes whole = test::read_file(solo / c.file);
    const bool emptying_failed = c.second_name && c.cut == 1;
    EXPECT_TRUE(test::read_file(dir / c.file) == (emptying_failed ? old : whole)) << c.file;
    for (const std::string& name : written) {
      const test::bytes finished = test::read_file(solo / name);
      EXPECT_TRUE(old_or_prefix(test::read_file(dir / name), old, {&finished})) << name;
      if (c.second_name) {
        EXPECT_TRUE(test::read_file(dir / (name + ".also")) == test::read_file(dir / name)) << name;
      }
    }
  }
}

// A rerun over the files of an earlier run, longer and shorter ones: every
// file, name and line as a run in a fresh folder leaves them, nothing beside
// them, and a viewer that holds an old picture open still reads all of it.
TEST(driver, a_rerun_over_old_files_leaves_what_a_fresh_run_leaves) {
  constexpr int points = 600, lines = 500;
  const std::vector<std::string> ways[] = {{"1", "f"},
                                           {"--format", "png", "1", "f"},
                                           {"--format", "png16", "--level", "plane", "1", "f"},
                                           {"--level", "plane", "scan.sxm", "f"}};
  for (const auto& args : ways) {
    SCOPED_TRACE(testing::PrintToString(args));
    test::scratch_dir solo, dir;
    for (const auto* d : {&solo, &dir}) {
      put_scan(*d, "1", points, lines, ramp_image(points, lines, 1));
      ASSERT_EQ(std::system((std::string(MAKE_SCAN_FILES_EXE) + " " + d->path() + " >/dev/null").c_str()), 0);
    }
    const auto inputs = test::snapshot(solo.path());
    test::run_options opts;
    opts.args = args;
    const auto fresh = test::run_program(solo.path(), "", opts);
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    const auto left = test::snapshot(solo.path());
    struct old_file {
      test::bytes bytes;
      int viewer;
      ino_t inode;
    };
    std::map<std::string, old_file> old;
    bool longer = false;
    for (const auto& [name, content] : left) {
      if (inputs.count(name)) continue;
      longer = !longer;
      const test::bytes bytes(longer ? content.size() + 5000 : content.size() / 2 + 1, 0xEE);
      test::write_file(dir / name, bytes);
      struct stat st {};
      ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
      old[name] = {bytes, ::open((dir / name).c_str(), O_RDONLY), st.st_ino};
    }
    ASSERT_FALSE(old.empty());
    const auto again = test::run_program(dir.path(), "", opts);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, fresh.out);
    EXPECT_EQ(again.err, fresh.err);
    EXPECT_TRUE(test::snapshot(dir.path()) == left) << "the files and names of a fresh run, and nothing more";
    for (const auto& [name, file] : old) {
      test::bytes seen(file.bytes.size() + 1);
      EXPECT_EQ(::pread(file.viewer, seen.data(), seen.size(), 0), static_cast<ssize_t>(file.bytes.size())) << name;
      seen.resize(file.bytes.size());
      EXPECT_TRUE(seen == file.bytes) << name << ": a viewer's old picture changed under it";
      ::close(file.viewer);
      struct stat st {};
      ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
      EXPECT_NE(st.st_ino, file.inode) << name << " is a new file";
    }
  }
}

// Files that a new file cannot replace for this user, who may write them:
// in a folder that only they may be written in, and (made by root) another
// user's files in a folder anyone may write. Each is written where it is,
// and keeps its owner. Root runs the converter as "nobody" for it, from a
// copy that any user may run.
TEST(driver, files_a_user_may_not_replace_are_written_where_they_are) {
  ASSERT_TRUE(test::have_command("setpriv")) << "setpriv is missing: install the Debian package util-linux";
  const bool root = ::geteuid() == 0;
  constexpr int points = 300, lines = 200;
  test::scratch_dir solo, program;
  put_scan(solo, "1", points, lines, ramp_image(points, lines, 1));
  ASSERT_EQ(test::run_program(solo.path(), "1\nf").status, 0);
  const std::string copy = program / "stm2bmp";
  std::filesystem::copy_file(STM2BMP_EXE, copy);
  ASSERT_EQ(::chmod(program.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
  const struct {
    const char* what;
    mode_t folder;
    uid_t owner;  // of the old files; 0: whoever made them
  } cases[] = {{"a folder only its files may be written in", 0555, 0},
               {"another user's files in a folder anyone may write in", 0777, 1234}};
  for (const auto& c : cases) {
    if (c.owner != 0 && !root) continue;  // only root can make another user's file
    SCOPED_TRACE(c.what);
    test::scratch_dir dir;
    put_scan(dir, "1", points, lines, ramp_image(points, lines, 1));
    std::map<std::string, ino_t> inodes;
    for (const std::string name : {"tp1", "tz1"}) ASSERT_EQ(::chmod((dir / name).c_str(), 0644), 0);
    for (const std::string name : {"level.bin", "temp.bin", "stm1f.bmp"}) {
      test::write_file(dir / name, test::bytes(70000, 0xEE));
      ASSERT_EQ(::chmod((dir / name).c_str(), 0666), 0);
      if (c.owner != 0) {
        ASSERT_EQ(::chown((dir / name).c_str(), c.owner, c.owner), 0);
      }
      struct stat st {};
      ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
      inodes[name] = st.st_ino;
    }
    ASSERT_EQ(::chmod(dir.path().c_str(), c.folder), 0);
    test::run_options opts;
    opts.args = {"1", "f"};
    // "$0" is the converter the harness names; the copy runs in its place.
    if (root) opts.wrapper = {"sh", "-c", "exec setpriv --reuid=65534 --regid=65534 --clear-groups '" + copy + "' \"$@\""};
    const auto r = test::run_program(dir.path(), "", opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const auto& [name, inode] : inodes) {
      struct stat st {};
      ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_ino, inode) << name << " is the same file";
      if (c.owner != 0) {
        EXPECT_EQ(st.st_uid, c.owner) << name;
      }
      EXPECT_TRUE(test::read_file(dir / name) == test::read_file(solo / name)) << name;
    }
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  }
}

// Another process cuts or extends the scan image file while it is levelled:
// the run goes on as over a short scan (status 0), and a warning says which
// file changed and how.
TEST(driver, a_scan_changed_under_the_run_is_reported) {
  constexpr int points = 400, lines = 400;
  constexpr long image = 2L * points * lines;
  const struct {
    const char* what;
    long size;  // what the other process makes of tz1
  } cases[] = {{"cut", image / 2}, {"extended", image * 2}, {"emptied", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir dir;
    put_scan(dir, "1", points, lines, ramp_image(points, lines, 1));
    test::run_options opts;
    opts.args = {"1", "f"};
    // The edges are read first, about one image; then halfway through the pass.
    opts.env = test::fault_env(
        {"FAULT_FILE=tz1", "FAULT_CUT_READ=" + std::to_string(image * 3 / 2) + ":" + std::to_string(c.size)});
    const auto r = test::run_program(dir.path(), "", opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, finished("f", "stm1f.bmp"));
    EXPECT_EQ(r.err, "stm2bmp: warning: scan image file tz1 changed while it was read, from " + std::to_string(image) +
                         " bytes long to " + std::to_string(c.size) + ": the picture mixes what it held before and after\n");
    EXPECT_EQ(std::filesystem::file_size(dir / "tz1"), static_cast<std::uintmax_t>(c.size)) << "the change was made";
  }
  // Unchanged, the same run says nothing.
  test::scratch_dir dir;
  put_scan(dir, "1", points, lines, ramp_image(points, lines, 1));
  EXPECT_EQ(test::run_program(dir.path(), "1\nf").err, "");
}

// A scan cut by another process while a large image is levelled: the
// percentile clip takes its ends from the heights "level.bin" holds, as the
// mapping reads them, whatever the threads that count beside levelling saw.
TEST(driver, a_scan_cut_under_levelling_is_clipped_by_what_level_bin_holds) {
  constexpr int points = 1500, lines = 1500;  // above the size counted beside the pass
  constexpr long image = 2L * points * lines;
  test::scratch_dir dir;
  put_scan(dir, "1", points, lines, ramp_image(points, lines, 1));
  test::run_options opts;
  opts.args = {"--greys", "clip", "1", "f"};
  // The edges are read first, about one image; then halfway through the pass.
  opts.env = test::fault_env({"FAULT_FILE=tz1", "FAULT_CUT_READ=" + std::to_string(image * 3 / 2) + ":" +
                                                    std::to_string(image / 2)});
  const auto r = test::run_program(dir.path(), "", opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::filesystem::file_size(dir / "tz1"), static_cast<std::uintmax_t>(image / 2)) << "the cut was made";
  const auto samples = test::samples_of(test::read_file(dir / "level.bin"));
  stm2bmp::histogram counts(65536, 0);
  for (const std::uint16_t v : samples) ++counts[v];
  const auto table = stm2bmp::make_grey_table({}, {stm2bmp::grey_scale::kind::clip, 0.5, 0, 0}, &counts);
  test::bytes want;
  for (const std::uint16_t v : samples) want.push_back(table[v]);
  EXPECT_TRUE(test::read_file(dir / "temp.bin") == want);
}

// Where no thread can be had (too many processes), the threads that write,
// read, count and deflate leave their work to the main thread: the same
// files, every byte, whether none, one or two threads could be made.
TEST(driver, without_threads_the_run_makes_the_same_files) {
  constexpr int points = 1500, lines = 1500;  // files large enough for threads
  const std::vector<std::vector<std::string>> option_sets = {
      {},
      {"--level", "plane"},
      {"--level", "rows", "--greys", "clip"},
      {"--format", "png"},
      {"--format", "png16"},
      {"--format", "gwy"}};
  for (const auto& options : option_sets) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"1", "b"});
    std::vector<std::vector<test::bytes>> outputs;
    for (const int threads : {-1, 0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << testing::PrintToString(options) << ", threads " << threads);
      test::scratch_dir dir;
      put_scan(dir, "1", points, lines, ramp_image(points, lines));
      test::run_options opts;
      opts.args = args;
      if (threads >= 0) opts.env = test::fault_env({"FAULT_THREADS=" + std::to_string(threads)});
      const auto r = test::run_program(dir.path(), "", opts);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const std::string picture = options.empty() || options[0] != "--format" ? "stm1b.bmp"
                                  : options[1] == "png16"                   ? "stm1b-16.png"
                                  : options[1] == "gwy"                     ? "stm1b.gwy"
                                                                            : "stm1b.png";
      outputs.push_back({test::read_file(dir / "level.bin"), test::read_file(dir / "temp.bin"),
                         test::read_file(dir / picture)});
      EXPECT_TRUE(outputs.back() == outputs.front());
    }
  }
}
