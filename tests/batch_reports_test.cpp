// --table and --gallery end to end: the table's rows of the shared samples
// against what --info says of them and against the heights of level.bin
// counted here; a pair's row in counts; the rows of a mixed batch on four
// jobs as on one; what the options refuse. (The contact sheet in a browser:
// tests/report/test_gallery_browser.py.)
#include "batch_reports.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "report/table.h"
#include "support.h"

namespace {

using test::bytes;

// A CSV table as RFC 4180 has it, every line ended by CRLF: its rows by
// their column names.
std::vector<std::map<std::string, std::string>> read_csv(const std::string& text) {
  std::vector<std::vector<std::string>> lines(1);
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      lines.back().push_back(field);
      field.clear();
    } else if (c == '\r') {
      EXPECT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "a CR without its LF";
      lines.back().push_back(field);
      field.clear();
      lines.emplace_back();
      ++i;
    } else {
      EXPECT_NE(c, '\n') << "a line feed without its carriage return";
      field += c;
    }
  }
  EXPECT_TRUE(lines.back().empty() && field.empty()) << "the last line has no CRLF";
  lines.pop_back();
  std::vector<std::map<std::string, std::string>> rows;
  if (lines.empty()) return rows;
  EXPECT_EQ(lines[0], stm2bmp::table_columns());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].size(), lines[0].size()) << "row " << i;
    std::map<std::string, std::string> row;
    for (std::size_t k = 0; k < lines[0].size() && k < lines[i].size(); ++k) row[lines[0][k]] = lines[i][k];
    rows.push_back(row);
  }
  return rows;
}

test::run_result run(const test::scratch_dir& dir, const std::vector<std::string>& args) {
  test::run_options o;
  o.args = args;
  return test::run_program(dir.path(), "", o);
}

// The heights of level.bin: their range, Sq and Sa, in its steps.
struct direct_survey {
  double range = 0, sq = 0, sa = 0;
};
direct_survey survey_of(const bytes& level) {
  const std::vector<std::uint16_t> z = test::samples_of(level);
  double sum = 0;
  std::uint16_t lo = 65535, hi = 0;
  for (const std::uint16_t v : z) {
    sum += v;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const double mean = sum / static_cast<double>(z.size());
  double squares = 0, sizes = 0;
  for (const std::uint16_t v : z) {
    squares += (v - mean) * (v - mean);
    sizes += std::fabs(v - mean);
  }
  return {static_cast<double>(hi - lo), std::sqrt(squares / static_cast<double>(z.size())),
          sizes / static_cast<double>(z.size())};
}

// What 0..65535 of a 16-bit PNG's samples span, from its pCAL chunk (the
// last of its fields), and its text "Levelling".
struct png16_facts {
  double z_span = 0;
  std::string levelling;
};
png16_facts facts_of(const std::string& path) {
  const std::string all = test::str(test::read_file(path));
  png16_facts f;
  const std::size_t at = all.find("pCAL");
  EXPECT_NE(at, std::string::npos);
  std::size_t length = 0;
  for (std::size_t i = at - 4; i < at; ++i) length = length << 8 | static_cast<unsigned char>(all[i]);
  const std::string pcal = all.substr(at + 4, length);
  f.z_span = std::stod(pcal.substr(pcal.find_last_of('\0') + 1));
  // The text chunk "Levelling": its keyword, a zero byte, its text, to the
  // end of the chunk that its length gives.
  const std::string key = std::string("Levelling") + '\0';
  const std::size_t text = all.find(key);
  EXPECT_NE(text, std::string::npos);
  std::size_t chunk_length = 0;
  for (std::size_t i = text - 8; i < text - 4; ++i) chunk_length = chunk_length << 8 | static_cast<unsigned char>(all[i]);
  const std::size_t start = text + key.size();
  f.levelling = all.substr(start, text + chunk_length - start);
  return f;
}

// Near `want` to the seven digits the table writes.
void expect_near(const std::string& got, double want, const std::string& what) {
  ASSERT_FALSE(got.empty()) << what;
  EXPECT_NEAR(std::stod(got), want, std::fabs(want) * 1e-6 + 1e-300) << what;
}

}  // namespace

// Each shared sample's row: its sizes as --info gives them, its heights'
// range and roughness as level.bin holds them, each step worth what the
// 16-bit PNG's pCAL says, its levelling as the PNG's labels say it, and
// what its header says of the bias, the set-point and the date.
TEST(batch_reports, a_row_of_each_shared_sample_says_what_info_and_level_bin_say) {
  struct sample {
    const char* file;
    const char* channel, *unit;
    const char* bias, *setpoint, *setpoint_unit, *date;
  };
  const sample samples[] = {
      {"nanonis_160.sxm", "Z", "m", "0.2688", "3e-11", "A", "2000-01-01 00:00:00"},
      {"createc_11nm.dat", "Z", "m", "-0.55", "3e-10", "A", ""},
      {"rhk_graphite_128.sm4", "Topography", "m", "", "", "", ""},
      {"wsxm_600nm.stp", "Topography", "m", "", "", "", ""},
      {"gwy_test_128.gwy", "Test", "", "", "", "", ""},
  };
  for (const sample& s : samples) {
    SCOPED_TRACE(s.file);
    const test::scratch_dir dir;
    std::filesystem::copy_file(std::string(TEST_DATA) + "/" + s.file, dir / s.file);
    const test::run_result info = run(dir, {"--info", s.file});
    ASSERT_EQ(info.status, 0) << info.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info.out, m, std::regex(": (.*)\n  (\\d+) x (\\d+) samples, ([^ ]+) x ([^ ]+) (\\S+)")));
    const std::string format = m[1], samples_per_line = m[2], lines = m[3], unit_of_size = m[6];
    const double width = std::stod(m[4]), height = std::stod(m[5]);
    ASSERT_TRUE(std::regex_search(info.out, m, std::regex("(\\d+) of (\\d+) lines scanned")));
    const std::string scanned = m[1], planned = m[2];

    const test::run_result r =
        run(dir, {"--format", "png16", "--keep-intermediates", "--table", "t.csv", s.file, "f"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = read_csv(test::str(test::read_file(dir / "t.csv")));
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[0];
    EXPECT_EQ(row.at("source"), s.file);
    EXPECT_EQ(row.at("format"), format);
    EXPECT_EQ(row.at("channel"), s.channel);
    EXPECT_EQ(row.at("direction"), "forward");
    EXPECT_EQ(row.at("samples"), samples_per_line);
    EXPECT_EQ(row.at("lines"), scanned);
    EXPECT_EQ(row.at("lines_planned"), planned);
    EXPECT_EQ(lines, planned);
    if (unit_of_size == "nm") {
      EXPECT_NEAR(std::stod(row.at("width_nm")), width, width * 1e-5);
      EXPECT_NEAR(std::stod(row.at("height_nm")), height, height * 1e-5);
    } else {
      EXPECT_EQ(row.at("width_nm"), "");
      EXPECT_EQ(row.at("height_nm"), "");
    }
    const std::string stem = std::string(s.file).substr(0, std::string(s.file).find('.'));
    const png16_facts png = facts_of(dir / (stem + "f-16.png"));
    const direct_survey z = survey_of(test::read_file(dir / "level.bin"));
    const double step = png.z_span / 65535;
    expect_near(row.at("z_range"), z.range * step, "z_range");
    expect_near(row.at("Sq"), z.sq * step, "Sq");
    expect_near(row.at("Sa"), z.sa * step, "Sa");
    EXPECT_GT(z.sq, 0);
    EXPECT_EQ(row.at("z_unit"), s.unit);
    EXPECT_EQ(row.at("levelling"), png.levelling);
    EXPECT_EQ(row.at("bias_V"), s.bias);
    EXPECT_EQ(row.at("setpoint"), s.setpoint);
    EXPECT_EQ(row.at("setpoint_unit"), s.setpoint_unit);
    EXPECT_EQ(row.at("date"), s.date);
    EXPECT_EQ(row.at("picture"), stem + "f-16.png");
    EXPECT_EQ(row.at("warnings"), "");
    // Named once whole: no passing file is left.
    EXPECT_FALSE(test::exists(dir / ".t.csv.partial"));
  }
}

// A pair's row: its heights in counts, exactly as level.bin holds them, its
// sizes in samples alone; and as JSON lines, the same row as one object.
TEST(batch_reports, a_pairs_row_is_in_counts_and_samples) {
  const test::scratch_dir dir;
  test::put_scan(dir, "5", 40, 30, test::ramp_image(40, 30));
  ASSERT_EQ(run(dir, {"--keep-intermediates", "--level", "plane", "--table", "t.csv", "5", "b"}).status, 0);
  const auto rows = read_csv(test::str(test::read_file(dir / "t.csv")));
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  const direct_survey z = survey_of(test::read_file(dir / "level.bin"));
  EXPECT_EQ(row.at("source"), "5");
  EXPECT_EQ(row.at("format"), "scan pair");
  EXPECT_EQ(row.at("channel"), "");
  EXPECT_EQ(row.at("direction"), "backward");
  EXPECT_EQ(row.at("samples"), "40");
  EXPECT_EQ(row.at("lines"), "30");
  EXPECT_EQ(row.at("lines_planned"), "30");
  EXPECT_EQ(row.at("width_nm"), "");
  EXPECT_EQ(row.at("z_unit"), "counts");
  EXPECT_EQ(row.at("z_range"), stm2bmp::table_number(z.range));
  expect_near(row.at("Sq"), z.sq, "Sq");
  expect_near(row.at("Sa"), z.sa, "Sa");
  EXPECT_EQ(row.at("levelling"), "plane");
  EXPECT_EQ(row.at("picture"), "stm5b.bmp");

  ASSERT_EQ(run(dir, {"--level", "plane", "--table", "t.jsonl", "5", "b"}).status, 0);
  const std::string json = test::str(test::read_file(dir / "t.jsonl"));
  EXPECT_EQ(test::count(json, "\n"), 1u);
  EXPECT_EQ(json.rfind("{\"source\": \"5\", \"format\": \"scan pair\", \"channel\": \"\", \"direction\": "
                       "\"backward\", \"samples\": 40, \"lines\": 30, \"lines_planned\": 30, \"width_nm\": null, ",
                       0),
            0u)
      << json;
  EXPECT_NE(json.find("\"z_range\": " + row.at("z_range") + ", \"Sq\": " + row.at("Sq")), std::string::npos);
  EXPECT_NE(json.find("\"picture\": \"stm5b.bmp\", \"warnings\": \"\"}\n"), std::string::npos);
}

// A mixed batch (pairs, scan files, a scan that fails) on four jobs writes
// the table, the contact sheet and the thumbnails one job writes, its rows
// in the scans' order; the failing scan has no row, and a warning goes into
// its scan's row as it goes to standard error.
TEST(batch_reports, four_jobs_write_what_one_job_writes) {
  std::map<std::string, bytes> made[2];
  for (const int jobs : {1, 4}) {
    const test::scratch_dir dir;
    for (const char* n : {"1", "2", "3"}) test::put_scan(dir, n, 24, 20, test::ramp_image(24, 20));
    test::write_file(dir / "tz3", bytes(24 * 20 * 2 - 7, 1));  // short: a warning
    test::put_scan(dir, "4", 24, 20, test::ramp_image(24, 20));
    test::write_file(dir / "tp4", bytes(20, 1));  // too short to be read: not converted
    for (const char* f : {"nanonis_160.sxm", "createc_11nm.dat"})
      std::filesystem::copy_file(std::string(TEST_DATA) + "/" + f, dir / f);
    const test::run_result r =
        run(dir, {"-j", std::to_string(jobs), "--table", "t.csv", "--gallery", "g.html", "--all", "fb"});
    EXPECT_EQ(r.status, 1);
    const auto rows = read_csv(test::str(test::read_file(dir / "t.csv")));
    std::vector<std::string> pictures;
    for (const auto& row : rows) pictures.push_back(row.at("picture"));
    EXPECT_EQ(pictures, (std::vector<std::string>{"stm1f.bmp", "stm1b.bmp", "stm2f.bmp", "stm2b.bmp", "stm3f.bmp",
                                                  "stm3b.bmp", "createc_11nmf.png", "createc_11nmb.png",
                                                  "nanonis_160f.png", "nanonis_160b.png"}));
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_NE(rows[4].at("warnings").find("warning: scan image file tz3 is"), std::string::npos);
    EXPECT_EQ(rows[4].at("warnings").rfind("scan 3", 0), std::string::npos);  // without its label
    EXPECT_EQ(rows[0].at("warnings"), "");
    EXPECT_NE(r.err.find("warning: scan image file tz3 is"), std::string::npos);
    for (const auto& [name, content] : test::snapshot(dir.path()))
      if (name == "t.csv" || name == "g.html") made[jobs == 4][name] = content;
    for (const auto& [name, content] : test::snapshot(dir / "g.thumbs")) made[jobs == 4]["g.thumbs/" + name] = content;
  }
  EXPECT_EQ(made[0].size(), 2u + 10u);
  EXPECT_EQ(made[0], made[1]);
}

// A thumbnail is the picture's greys (temp.bin) in box means, a square of 3
// x 3 for a picture of 600 samples a line, the short squares at the edges
// too; in the picture's palette; and its card links it and the picture from
// the page's own folder.
TEST(batch_reports, a_thumbnail_is_the_box_means_of_the_pictures_greys) {
  const test::scratch_dir dir;
  std::filesystem::create_directory(dir / "out");
  std::filesystem::create_directory(dir / "sheet");
  const int points = 600, lines = 7;
  test::put_scan(dir, "3", points, lines, test::ramp_image(points, lines));
  const test::run_result r =
      run(dir, {"--output-dir", "out", "--palette", "gold", "--gallery", "sheet/g.html", "3", "f"});
  ASSERT_EQ(r.status, 0) << r.err;
  const test::bytes greys = test::read_file(dir / "out/temp.bin");
  ASSERT_EQ(greys.size(), std::size_t{points * lines});
  const test::bytes file = test::read_file(dir / "sheet/g.thumbs/stm3f.png");
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, file.data(), file.size());
  spng_ihdr ihdr{};
  ASSERT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  EXPECT_EQ(ihdr.width, 200u);
  EXPECT_EQ(ihdr.height, 3u);
  EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_INDEXED);  // in the gold palette, as the picture
  std::vector<std::uint8_t> small(200 * 3);
  ASSERT_EQ(spng_decode_image(ctx, small.data(), small.size(), SPNG_FMT_RAW, 0), 0);
  spng_ctx_free(ctx);
  for (int row = 0; row < 3; ++row)  // the PNG's top row first, temp.bin's bottom row first
    for (int col = 0; col < 200; ++col) {
      unsigned sum = 0, n = 0;
      for (int y = 3 * (2 - row); y < std::min(lines, 3 * (3 - row)); ++y)
        for (int x = 3 * col; x < 3 * col + 3; ++x, ++n) sum += greys[static_cast<std::size_t>(y * points + x)];
      ASSERT_EQ(small[static_cast<std::size_t>(row * 200 + col)], (sum + n / 2) / n) << row << "," << col;
    }
  const std::string page = test::str(test::read_file(dir / "sheet/g.html"));
  EXPECT_NE(page.find("<a href=\"../out/stm3f.bmp\"><img src=\"g.thumbs/stm3f.png\""), std::string::npos);
  EXPECT_NE(page.find("600 \u00d7 7 samples"), std::string::npos);
  EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
}

// A table that cannot be written to the end (the disk full after its first
// rows) never gets its name: an older table there stays as it was, and the
// passing file is gone; the run ends with status 1, saying why. So does the
// contact sheet.
TEST(batch_reports, a_table_the_run_cannot_finish_never_looks_finished) {
  // After the first rows or cards: the page's head is longer.
  for (const auto& [name, after] : {std::pair{"t.csv", 250}, {"g.html", 2200}}) {
    SCOPED_TRACE(name);
    const test::scratch_dir dir;
    for (const char* n : {"1", "2", "3", "4"}) test::put_scan(dir, n, 8, 4, test::ramp_image(8, 4));
    test::write_file(dir / name, test::of("old"));
    const std::string passing = std::string(".") + name + ".partial";
    test::run_options o;
    o.args = {"-j", "1", std::string(name) == "t.csv" ? "--table" : "--gallery", name, "--all", "f"};
    o.env = test::fault_env({"FAULT_FILE=" + passing, "FAULT_WRITE_AFTER=" + std::to_string(after)});
    const test::run_result r = test::run_program(dir.path(), "", o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("stm1f.bmp\n", 0), 0u);  // past its head
    EXPECT_EQ(r.out.find("stm4f.bmp"), std::string::npos);
    EXPECT_NE(r.err.find("Cannot write " + passing + ": No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(test::str(test::read_file(dir / name)), "old");
    EXPECT_FALSE(test::exists(dir / passing));
  }
}

// What the options refuse, before anything is converted: a table or a page
// of another ending, and either without scans on the command line.
TEST(batch_reports, the_options_refuse_what_they_cannot_do) {
  struct refusal {
    std::vector<std::string> args;
    std::string err;
  };
  const refusal cases[] = {
      {{"--table", "t.txt", "1", "f"}, "the table 't.txt' must end in .csv, .json or .jsonl"},
      {{"--gallery", "g.png", "1", "f"}, "the contact sheet 'g.png' must end in .html or .htm"},
      {{"--table", "t.csv"}, "--table needs scans on the command line"},
      {{"--gallery", "g.html", "--info", "1"}, "--gallery needs scans on the command line"},
  };
  for (const refusal& c : cases) {
    const test::scratch_dir dir;
    test::put_scan(dir, "1", 8, 4, test::ramp_image(8, 4));
    const auto before = test::snapshot(dir.path());
    const test::run_result r = run(dir, c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(test::snapshot(dir.path()), before);
  }
}

// One pair given as NUMBER f is a batch of one with a table: its line is
// the batch's line, and the table has its row.
TEST(batch_reports, one_pair_with_a_table_is_a_batch_of_one) {
  const test::scratch_dir dir;
  test::put_scan(dir, "9", 8, 4, test::ramp_image(8, 4));
  const test::run_result r = run(dir, {"--table", "t.json", "9", "f"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stm9f.bmp\n");
  EXPECT_EQ(test::count(test::str(test::read_file(dir / "t.json")), "\"picture\": \"stm9f.bmp\""), 1u);
}
