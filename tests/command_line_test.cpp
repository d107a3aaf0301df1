// The command line: arguments that answer the dialogue, --help, --version,
// usage errors, and the progress line on a terminal.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "level.h"
#include "named.h"
#include "palette.h"
#include "png_writer.h"
#include "support.h"

namespace {

std::string clip_not_decimal(const std::string& percent) {
  return "--greys: the clip percentile '" + percent + "' is not a plain decimal number (digits and at most one point)";
}

void put_scan(const test::scratch_dir& dir, const std::string& number, std::int16_t points, std::int16_t lines) {
  test::put_scan(dir, number, points, lines, test::ramp_image(points, lines));
}

const std::string channel_without_scan_file =
    "--channel needs a scan file among the operands: an image number has no channels";

std::string bars_without_scan_file(const std::string& option) {
  return option + " needs a scan file among the operands: a scan pair has no physical scale";
}
std::string bars_on_heights(const std::string& option, const std::string& format) {
  return option + " draws on 8-bit pictures, not on --format " + format + ", which holds the heights themselves";
}

}  // namespace

// The arguments answer the two prompts: the same transcript, files and
// status as piping the same answers.
TEST(command_line, arguments_answer_the_dialogue_as_a_pipe_would) {
  struct same_case {
    std::vector<std::string> args;
    std::string piped;
    int status;
  };
  const same_case cases[] = {
      {{"12", "b"}, "12\nb", 0},
      {{"12", "f"}, "12\nf", 0},
      {{"7", "f"}, "7\nf", 1},           // no such scan: the parameter file fails to open
      {{"--", "-12", "b"}, "-12\nb", 0},  // a number that starts with '-'
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piped);
    test::scratch_dir with_args, with_pipe;
    for (const auto* dir : {&with_args, &with_pipe}) {
      put_scan(*dir, "12", 5, 3);
      put_scan(*dir, "-12", 4, 2);
    }
    test::run_options opts;
    opts.args = c.args;
    const auto a = test::run_program(with_args.path(), "", opts);
    const auto p = test::run_program(with_pipe.path(), c.piped);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.status, p.status);
    EXPECT_EQ(a.out, p.out);
    EXPECT_EQ(a.err, p.err);
    EXPECT_EQ(test::snapshot(with_args.path()), test::snapshot(with_pipe.path()));
  }
}

TEST(command_line, arguments_it_cannot_take_touch_no_file) {
  struct usage_case {
    std::vector<std::string> args;
    std::string reason;
  };
  const usage_case cases[] = {
      {{"12", "x"}, "the direction must be f, b or fb, not 'x'"},
      {{"12", "F"}, "the direction must be f, b or fb, not 'F'"},
      {{"12", "bf"}, "the direction must be f, b or fb, not 'bf'"},
      {{"12", "b", "extra"}, "the direction must be f, b or fb, not 'extra'"},  // a batch of 12 and b
      {{"12", "", "b"}, "the image number is empty: an empty number can only be typed at the prompt"},
      {{"--all", "12", "b"}, "--all takes no image numbers: give only f, b or fb"},
      {{"--all"}, "--all needs a direction: give f, b or fb"},
      {{"--format", "gif", "12", "b"}, "--format: gif not in {bmp,png,png16,gwy}"},
      {{"--output-dir", "missing", "12", "b"}, "--output-dir: missing does not exist"},
      {{"--output-dir=tp12", "12", "b"}, "--output-dir: tp12 is not a folder"},
      // values an option cannot take
      {{"--level", "tilt", "12", "b"}, "--level: tilt not in {edges,plane,rows,none,terraces,poly,auto}"},
      {{"--level", "poly:6", "12", "b"}, "--level: the degree '6' of 'poly:6' is not one of 1 to 5"},
      {{"--level", "poly:0", "12", "b"}, "--level: the degree '0' of 'poly:0' is not one of 1 to 5"},
      {{"--level=poly:", "12", "b"}, "--level: the degree '' of 'poly:' is not one of 1 to 5"},
      {{"--level", "poly:33", "12", "b"}, "--level: the degree '33' of 'poly:33' is not one of 1 to 5"},
      {{"--level", "plane:2", "12", "b"}, "--level: plane:2 not in {edges,plane,rows,none,terraces,poly,auto}"},
      {{"--palette=pink", "12", "b"}, "--palette: pink not in {grey,inverted,gold,viridis}"},
      {{"--greys", "wide", "12", "b"}, "--greys: 'wide' is not legacy, full, clip, clip:P or LO:HI"},
      {{"--greys", "clip:50", "12", "b"}, "--greys: the clip percentile '50' is not a number from 0 to below 50"},
      {{"--greys", "300:200", "12", "b"}, "--greys: the range '300:200' needs heights 0 <= LO < HI <= 65535"},
      {{"--greys", "0:65536", "12", "b"}, "--greys: the range '0:65536' needs heights 0 <= LO < HI <= 65535"},
      {{"--greys", "-1:5", "12", "b"}, "--greys: the height '-1' of '-1:5' is not a whole number (digits only)"},
      {{"--greys", "5: 9", "12", "b"}, "--greys: the height ' 9' of '5: 9' is not a whole number (digits only)"},
      // plain decimals only, refused alike at either end of the number
      {{"--greys", "clip:x", "12", "b"}, clip_not_decimal("x")},
      {{"--greys", "clip:0x10", "12", "b"}, clip_not_decimal("0x10")},
      {{"--greys", "clip: 5", "12", "b"}, clip_not_decimal(" 5")},
      {{"--greys", "clip:5 ", "12", "b"}, clip_not_decimal("5 ")},
      {{"--greys", "clip:1e-400", "12", "b"}, clip_not_decimal("1e-400")},
      {{"--greys", "clip:1.2.3", "12", "b"}, clip_not_decimal("1.2.3")},
      // empty and missing values name their option
      {{"--level=", "plane", "1", "f"}, "--level: the value '' is empty"},
      {{"--level=", "1", "f"}, "--level: the value '' is empty"},
      {{"--palette", "", "1", "f"}, "--palette: the value '' is empty"},
      {{"12", "b", "--format"}, "--format needs a value"},
      {{"--output-dir", "", "12", "b"}, "--output-dir: the value '' is empty"},
      {{"12"}, "expected an image number and f, b or fb, not 1 argument"},
      {{"", "f"}, "the image number is empty: an empty number can only be typed at the prompt"},
      {{"1\n2", "f"}, "the image number may not hold a line break"},
      // --channel with no operand that can be a scan file
      {{"--channel", "Current", "12", "b"}, channel_without_scan_file},
      {{"--channel=z", "12", "12", "b"}, channel_without_scan_file},
      {{"--channel", "Current"}, channel_without_scan_file},  // the dialogue takes numbers only
      // the bars with no scan file's scale, or on the 16-bit picture; named
      // as given first
      {{"--scale-bar", "12", "b"}, bars_without_scan_file("--scale-bar")},
      {{"--color-bar", "--scale-bar", "12", "13", "b"}, bars_without_scan_file("--color-bar")},
      {{"--colour-bar"}, bars_without_scan_file("--colour-bar")},  // the dialogue takes numbers only
      {{"--colour-bar", "--format", "png16", "x.sxm", "f"}, bars_on_heights("--colour-bar", "png16")},
      {{"--format=png16", "--scale-bar", "--all", "f"}, bars_on_heights("--scale-bar", "png16")},
      {{"--scale-bar", "--format", "gwy", "x.sxm", "f"}, bars_on_heights("--scale-bar", "gwy")},
      {{"--format=gwy", "--color-bar", "--all", "fb"}, bars_on_heights("--color-bar", "gwy")},
      {{"--format", "gwy", "--scale-bar", "12", "b"}, bars_on_heights("--scale-bar", "gwy")},
      {{"-x"}, "unknown option '-x'"},
      {{"--verbose", "12", "b"}, "unknown option '--verbose'"},
      // the number of jobs side by side: a whole number, 1 or more, named as given
      {{"-j", "0", "12", "13", "b"}, "-j: the number of jobs '0' is not a whole number of 1 or more (digits only)"},
      {{"--jobs", "000", "--all", "f"}, "--jobs: the number of jobs '000' is not a whole number of 1 or more (digits only)"},
      {{"-j", "-3", "12", "13", "b"}, "-j: the number of jobs '-3' is not a whole number of 1 or more (digits only)"},
      {{"--jobs=+4", "12", "13", "b"}, "--jobs: the number of jobs '+4' is not a whole number of 1 or more (digits only)"},
      {{"-jfour", "12", "13", "b"}, "-j: the number of jobs 'four' is not a whole number of 1 or more (digits only)"},
      {{"--jobs", "2.5", "12", "b"}, "--jobs: the number of jobs '2.5' is not a whole number of 1 or more (digits only)"},
      {{"--jobs", "4", "-j", " 4", "12", "b"}, "-j: the number of jobs ' 4' is not a whole number of 1 or more (digits only)"},
      {{"--jobs=", "12", "13", "b"}, "--jobs: the value '' is empty"},
      {{"-j", "", "12", "13", "b"}, "-j: the value '' is empty"},
      {{"12", "13", "b", "-j"}, "-j needs a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    test::scratch_dir dir;
    put_scan(dir, "12", 5, 3);
    const auto before = test::snapshot(dir.path());
    test::run_options opts;
    opts.args = c.args;
    const auto r = test::run_program(dir.path(), "12\nb", opts);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "stm2bmp: " + c.reason + "\nTry 'stm2bmp --help' for more information.\n");
    EXPECT_EQ(test::snapshot(dir.path()), before);
  }
}

// --channel and the bars are a scan file's: with --all, which may find scan
// files, or beside a scan file, they are taken, and the pairs convert as
// without them.
TEST(command_line, scan_file_options_beside_scan_files_leave_the_pairs_as_they_are) {
  const std::vector<std::string> cases[] = {{"--all", "f"}, {"12", "./missing.sxm", "b"}};
  const std::vector<std::string> options[] = {{"--channel", "Current"}, {"--scale-bar", "--colour-bar"}};
  for (const auto& args : cases)
    for (const auto& option : options) {
      SCOPED_TRACE(testing::PrintToString(option) + testing::PrintToString(args));
      test::scratch_dir with, without;
      for (const auto* d : {&with, &without}) put_scan(*d, "12", 5, 3);
      test::run_options opts;
      opts.args = args;
      const auto plain = test::run_program(without.path(), "", opts);
      opts.args.insert(opts.args.begin(), option.begin(), option.end());
      const auto r = test::run_program(with.path(), "", opts);
      EXPECT_NE(r.status, 2) << r.err;
      EXPECT_EQ(r.status, plain.status);
      EXPECT_EQ(r.out, plain.out);
      EXPECT_EQ(r.err, plain.err);
      EXPECT_EQ(test::snapshot(with.path()), test::snapshot(without.path()));
    }
}

// GNU's habit: an option given twice takes its last value, so a script may
// put its defaults first.
TEST(command_line, a_repeated_option_takes_its_last_value) {
  test::scratch_dir dir, solo;
  for (const auto* d : {&dir, &solo}) put_scan(*d, "12", 7, 5);
  test::run_options twice, once;
  twice.args = {"--level", "tilt", "--level=plane", "--palette", "gold", "--greys", "clip:x", "--greys", "full",
                "--palette", "viridis", "--format", "png", "--format", "bmp", "12", "b"};
  once.args = {"--level", "plane", "--greys", "full", "--palette", "viridis", "12", "b"};
  const auto r = test::run_program(dir.path(), "", twice);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::run_program(solo.path(), "", once).status, 0);
  EXPECT_EQ(test::snapshot(dir.path()), test::snapshot(solo.path()));
}

// -j and --jobs in every form, the last one given counting, past any
// number of processors too; with one scan (the dialogue) there is nothing
// to run side by side, and the run is the one without it.
TEST(command_line, jobs_are_taken_in_every_form) {
  const std::vector<std::string> forms[] = {
      {"-j4"}, {"-j", "2"}, {"--jobs=3"}, {"--jobs", "16"}, {"-j", "0", "--jobs", "007"}, {"-j", "99999999999999999999"}};
  for (const std::vector<std::string>& operands : {std::vector<std::string>{"12", "13", "fb"}, {"12", "b"}}) {
    test::scratch_dir plain;
    for (const char* n : {"12", "13"}) put_scan(plain, n, 7, 5);
    test::run_options opts;
    opts.args = operands;
    const auto without = test::run_program(plain.path(), "", opts);
    ASSERT_EQ(without.status, 0) << without.err;
    for (const auto& form : forms) {
      SCOPED_TRACE(testing::PrintToString(form) + testing::PrintToString(operands));
      test::scratch_dir dir;
      for (const char* n : {"12", "13"}) put_scan(dir, n, 7, 5);
      opts.args = form;
      opts.args.insert(opts.args.end(), operands.begin(), operands.end());
      const auto r = test::run_program(dir.path(), "", opts);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, without.out);
      EXPECT_EQ(r.err, without.err);
      EXPECT_EQ(test::snapshot(dir.path()), test::snapshot(plain.path()));
    }
  }
}

// An output folder the run could not write into is refused before anything
// is written: here one bound read-only over itself, in a mount namespace of
// the converter's own (so even root cannot write there).
TEST(command_line, an_output_folder_that_cannot_be_written_is_refused) {
  ASSERT_TRUE(test::have_command("unshare")) << "unshare is missing: install the Debian package util-linux";
  test::scratch_dir dir;
  put_scan(dir, "12", 5, 3);
  ::mkdir((dir / "ro").c_str(), 0755);
  const auto before = test::snapshot(dir.path());
  test::run_options opts;
  opts.wrapper = {"unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                  "mount --bind ro ro && mount -o remount,bind,ro ro && exec \"$0\" \"$@\""};
  opts.args = {"--output-dir", "ro", "12", "b"};
  const auto r = test::run_program(dir.path(), "", opts);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "stm2bmp: --output-dir: ro cannot be written into: Read-only file system\n"
                   "Try 'stm2bmp --help' for more information.\n");
  EXPECT_EQ(test::snapshot(dir.path()), before);
}

TEST(command_line, help_and_version_print_on_standard_output) {
  for (const std::string option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    test::scratch_dir dir;
    put_scan(dir, "12", 5, 3);
    const auto before = test::snapshot(dir.path());
    test::run_options opts;
    opts.args = {option};
    const auto r = test::run_program(dir.path(), "12\nb", opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    if (option == "--help") {
      EXPECT_EQ(r.out.rfind("usage: stm2bmp [OPTIONS] [NUMBER f|b]\n", 0), 0u) << r.out;
      // Every choice of the tables, in their order.
      const auto choices = [](const auto& table) {
        std::string all;
        for (const std::string& name : stm2bmp::names(table)) all += (all.empty() ? "" : "|") + name;
        return all;
      };
      std::string level = choices(stm2bmp::level_names);
      level.insert(level.find("|poly|") + 5, "|poly:N");
      for (const std::string& option :
           {"--level " + level, std::string("--greys legacy|full|clip|clip:P|LO:HI"),
            "--palette " + choices(stm2bmp::palette_names), "--format " + choices(stm2bmp::format_names)})
        EXPECT_NE(r.out.find(option + "\n"), std::string::npos) << option;
      EXPECT_NE(r.out.find("An empty image number can\nonly be typed at the prompt"), std::string::npos);
    } else {
      EXPECT_EQ(r.out, "stm2bmp " STM2BMP_VERSION "\n");
    }
    EXPECT_EQ(test::snapshot(dir.path()), before);
  }
}

// A long conversion watched on a terminal shows its stages on standard error
// and erases them; standard output is what it would be without them.
TEST(command_line, progress_shows_on_a_terminal_and_leaves_the_transcript_alone) {
  test::scratch_dir dir;
  put_scan(dir, "2", 2048, 2048);
  const test::terminal_run watched = test::run_with_terminal_stderr(dir.path(), "2\nb");
  EXPECT_EQ(watched.status, 0);
  for (const char* stage : {"\rlevelling 0%", "\rmapping 0%"})  // the bitmap is written while mapping
    EXPECT_NE(watched.screen.find(stage), std::string::npos) << stage << " in " << watched.screen;
  EXPECT_NE(watched.screen.find("\r\033[K"), std::string::npos) << "each line is erased";
  const std::size_t last = watched.screen.rfind('\r');
  EXPECT_EQ(watched.screen.substr(last), "\r\033[K") << "nothing is left on the screen";

  const auto piped = test::run_program(dir.path(), "2\nb");
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(watched.out, piped.out);
  EXPECT_EQ(piped.err, "") << "no progress where standard error is not a terminal";

  // Below four million samples the wait is too short for a progress line.
  put_scan(dir, "3", 2048, 2047);
  EXPECT_EQ(test::run_with_terminal_stderr(dir.path(), "3\nb").screen, "");
}

// A failure in the middle of a watched stage: the progress line is erased
// before the message, and on a narrow terminal it never wraps.
TEST(command_line, progress_line_is_erased_before_a_message_and_fits_the_width) {
  test::scratch_dir dir;
  put_scan(dir, "2", 2048, 2048);
  constexpr int columns = 12;
  const test::terminal_run r = test::run_with_terminal_stderr(dir.path(), "2\nb", columns, 4 << 20);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.screen.find("\r\033[Kstm2bmp: Cannot write level.bin: File too large\r\n"), std::string::npos)
      << r.screen;
  std::size_t drawn = 0;
  for (std::size_t at = r.screen.find('\r'); at != std::string::npos; at = r.screen.find('\r', at + 1)) {
    const std::size_t end = r.screen.find("\033[K", at);
    const std::string line = r.screen.substr(at + 1, end - at - 1);
    if (end == std::string::npos || line.find('\n') != std::string::npos) continue;
    ++drawn;
    EXPECT_LE(line.size(), static_cast<std::size_t>(columns - 1)) << line;
  }
  EXPECT_GT(drawn, 0u) << "the progress line was drawn: " << r.screen;
}

// Arguments are taken exactly as given: a carriage return is part of the
// number, as the shell passed it.
TEST(command_line, a_number_argument_keeps_every_byte) {
  test::scratch_dir dir;
  put_scan(dir, "1", 4, 3);
  put_scan(dir, "1\r", 5, 3);
  test::run_options opts;
  opts.args = {"1\r", "f"};
  const auto r = test::run_program(dir.path(), "", opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(test::exists(dir / "stm1\rf.bmp"));
  EXPECT_FALSE(test::exists(dir / "stm1f.bmp"));
}

// The picture options end to end, with the dialogue as always: "level.bin",
// "temp.bin" and the palette are what the options ask for.
TEST(command_line, picture_options_shape_the_files) {
  test::scratch_dir dir;
  // The rows example whose highest height is clamped, forward image only.
  test::put_scan(dir, "4", 3, 2, test::sample_bytes({0, 0, 65535, 65535, 65535, 0}));
  test::run_options opts;
  opts.args = {"--level=rows", "--greys", "full", "--palette", "inverted"};
  const auto r = test::run_program(dir.path(), "4\nf", opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "stm2bmp: warning: 1 levelled height passed 65535 and was clamped\n");
  EXPECT_NE(r.out.find("Saving image to stm4f.bmp"), std::string::npos);
  EXPECT_EQ(test::samples_of(test::read_file(dir / "level.bin")),
            (std::vector<std::uint16_t>{65535, 65535, 65535, 65535, 65535, 0}));
  EXPECT_EQ(test::read_file(dir / "temp.bin"), (test::bytes{255, 255, 255, 255, 255, 0}));
  const test::bytes bmp = test::read_file(dir / "stm4f.bmp");
  EXPECT_EQ(test::bytes(bmp.begin() + 54, bmp.begin() + 58), (test::bytes{255, 255, 255, 0})) << "inverted";
}

// --level poly:N levels by the degree it names, and the PNG's text names it;
// plain poly is poly:3.
TEST(command_line, poly_takes_its_degree) {
  struct degree_case {
    std::vector<std::string> args;
    const char* named;
  };
  const degree_case cases[] = {{{"--level", "poly:2"}, "poly:2"}, {{"--level=poly"}, "poly:3"}, {{"--level", "poly:3"}, "poly:3"}};
  std::vector<test::bytes> levelled;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    test::scratch_dir dir;
    test::put_scan(dir, "1", 9, 7, test::ramp_image(9, 7));
    test::run_options opts;
    opts.args = c.args;
    for (const char* more : {"--format", "png", "1", "f"}) opts.args.push_back(more);
    ASSERT_EQ(test::run_program(dir.path(), "", opts).status, 0);
    const std::string png = test::str(test::read_file(dir / "stm1f.png"));
    EXPECT_NE(png.find(std::string("tEXtLevelling") + '\0' + c.named), std::string::npos);
    levelled.push_back(test::read_file(dir / "level.bin"));
  }
  EXPECT_EQ(levelled[1], levelled[2]);
}

// In a batch the progress line says which scan of how many it is on: one
// job at a time, every stage of each scan.
TEST(command_line, batch_progress_names_the_scan) {
  test::scratch_dir dir;
  put_scan(dir, "1", 2048, 2048);
  put_scan(dir, "2", 2048, 2048);
  const test::terminal_run r = test::run_with_terminal_stderr(dir.path(), "", 0, -1, {"-j", "1", "1", "2", "f"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "stm1f.bmp\nstm2f.bmp\n");
  for (const char* stage : {"\rscan 1 of 2: levelling 0%", "\rscan 2 of 2: mapping 0%"})
    EXPECT_NE(r.screen.find(stage), std::string::npos) << stage;
  EXPECT_NE(r.screen.find("\r\033[Kstm2bmp: 2 of 2 scans converted\r\n"), std::string::npos) << r.screen;
}

// Side by side, the progress line is the earliest scan's not yet done: the
// first scan's from its start, a later one's only once every scan before
// it is done; each line names its scan, and the summary stands on a line of
// its own.
TEST(command_line, batch_progress_side_by_side_is_the_earliest_scans) {
  test::scratch_dir dir;
  for (const char* n : {"1", "2", "3"}) put_scan(dir, n, 2048, 2048);
  const test::terminal_run r =
      test::run_with_terminal_stderr(dir.path(), "", 0, -1, {"--jobs", "3", "1", "2", "3", "f"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "stm1f.bmp\nstm2f.bmp\nstm3f.bmp\n");
  EXPECT_EQ(r.screen.find("\rscan 1 of 3: levelling 0%"), r.screen.find('\r')) << "the first line drawn";
  std::size_t last_of_earlier = 0;
  for (const char* scan : {"scan 1 of 3: ", "scan 2 of 3: ", "scan 3 of 3: "}) {
    const std::size_t first = r.screen.find(scan), last = r.screen.rfind(scan);
    if (first == std::string::npos) continue;
    EXPECT_GT(first, last_of_earlier) << scan << "shown before an earlier scan was done";
    last_of_earlier = last;
  }
  for (std::size_t at = r.screen.find('\r'); at != std::string::npos; at = r.screen.find('\r', at + 1)) {
    const std::string line = r.screen.substr(at + 1, r.screen.find_first_of("\r\n\033", at + 1) - at - 1);
    if (line.empty()) continue;
    EXPECT_TRUE(line.rfind("scan ", 0) == 0 && line.find(" of 3: ") == 6 && line.back() == '%') << line;
  }
  EXPECT_NE(r.screen.find("\r\033[Kstm2bmp: 3 of 3 scans converted\r\n"), std::string::npos) << r.screen;
}
