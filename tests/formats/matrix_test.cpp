// Omicron MATRIX images with their parameter log beside them, made here
// from the layout: every plane the right way round, the sizes and scale of
// the log as it stood at the image's record, an unfinished scan's lines,
// every fault refused with its reason, and the files read never written.
#include "formats/matrix.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "formats/scan_file.h"
#include "matrix_files.h"
#include "scan_picture.h"
#include "support.h"

namespace {

using test::bytes;
namespace mf = matrix_files;
using plane = std::vector<std::int32_t>;

const std::string image = "x--1_1.Z_mtrx", parameters = "x_0001.mtrx";

using png = test::scan_picture;

png read_png(const std::string& path) { return test::read_scan_picture(path); }

// The counts mapped onto 16 bits as the program maps heights, worked out
// here in exact arithmetic.
std::vector<std::uint16_t> mapped(const plane& z) {
  const auto [lo, hi] = std::minmax_element(z.begin(), z.end());
  std::vector<std::uint16_t> q;
  for (std::int32_t v : z)
    q.push_back(*hi == *lo ? 0
                           : static_cast<std::uint16_t>(std::floor(
                                 (static_cast<double>(v) - *lo) * 65535 / (static_cast<double>(*hi) - *lo) + 0.5)));
  return q;
}

// `rows` rows of `z` (width `w`) from row `from` on.
plane rows_of(const plane& z, std::size_t w, std::size_t from, std::size_t rows) {
  return {z.begin() + static_cast<std::ptrdiff_t>(from * w), z.begin() + static_cast<std::ptrdiff_t>((from + rows) * w)};
}

// Planes as a picture shows them, each `points` x `lines` counts from `base`
// on, all different, so that any sample out of place shows.
std::vector<plane> planes_from(const mf::scan& s, std::int32_t base) {
  std::vector<plane> out;
  const int count = (s.x_retrace ? 2 : 1) * (s.y_retrace ? 2 : 1);
  for (int k = 0; k < count; ++k) {
    plane p;
    for (std::int32_t i = 0; i < s.points * s.lines; ++i) p.push_back(base + 1000 * k + i * (i % 3 == 1 ? 7 : 3));
    out.push_back(p);
  }
  return out;
}

void write_scan(const test::scratch_dir& dir, const mf::scan& s, const std::vector<plane>& planes,
                const std::string& name = image) {
  test::write_file(dir / name, mf::image_file(s, mf::time_order(s, planes)));
  test::write_file(dir / parameters, mf::parameter_file(s, name));
}

test::run_result run(const test::scratch_dir& dir, const std::vector<std::string>& args) {
  test::run_options opts;
  opts.args = args;
  return test::run_program(dir.path(), "", opts);
}

// A picture of `name`: 16-bit, unlevelled.
test::run_result convert(const test::scratch_dir& dir, const std::string& name, const std::string& channel,
                         const std::string& bias) {
  std::vector<std::string> args = {"--level", "none", "--format", "png16"};
  if (!channel.empty()) args.insert(args.end(), {"--channel", channel});
  args.insert(args.end(), {name, bias});
  return run(dir, args);
}

}  // namespace

TEST(matrix, names_give_the_channel_and_the_parameter_file) {
  struct name_case {
    std::string path, parameters, channel;
  };
  const name_case cases[] = {
      {"x--1_1.Z_mtrx", "x_0001.mtrx", "Z"},
      {"d/20201111--4_1.I_mtrx", "d/20201111_0001.mtrx", "I"},
      {"a--b--3_2.Aux1(V)_mtrx", "a--b_0001.mtrx", "Aux1(V)"},  // the last "--" parts the prefix off
      {"x--1_1.Z_MTRX", "x_0001.mtrx", "Z"},
      {"x-1_1.Z_mtrx", "", ""},
      {"--1_1.Z_mtrx", "", ""},
      {"x--1_1._mtrx", "", ""},
      {"x--1_1Z_mtrx", "", ""},
      {"x--1_1.Z_mtr", "", ""},
      {"_mtrx", "", ""},
  };
  for (const auto& c : cases) {
    const stm2bmp::matrix_names n = stm2bmp::matrix_names_of(c.path);
    EXPECT_EQ(n.parameters, c.parameters) << c.path;
    EXPECT_EQ(n.channel, c.channel) << c.path;
  }
}

// Each plane as the picture shows it: trace lines left to right, retrace
// lines right to left; the up frame from the bottom line, the down frame
// from the top. Counts far from zero keep every step.
TEST(matrix, planes_come_out_the_right_way_round) {
  struct way_case {
    std::string what;
    mf::scan s;
    std::int32_t base;
    std::string channel, bias;
    std::size_t plane;  // of planes_from's
  };
  const mf::scan up{}, both{.y_retrace = true}, trace{.x_retrace = false},
      trace_both{.x_retrace = false, .y_retrace = true};
  const way_case cases[] = {
      {"trace up", up, 5, "", "f", 0},
      {"retrace up", up, 5, "Z", "b", 1},
      {"trace up, both frames", both, 5, "", "f", 0},
      {"retrace up, both frames", both, 5, "z up", "b", 1},
      {"trace down", both, 5, "Z down", "f", 2},
      {"retrace down", both, 5, "Z down", "b", 3},
      {"trace only", trace, 5, "", "f", 0},
      {"trace only, down", trace_both, 5, "Z down", "f", 1},
      // Counts past 2^24, a float's last whole step, a few apart.
      {"far below zero", both, -1231369839, "Z down", "b", 3},
      {"far above zero", up, 2100000000, "", "f", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir dir;
    const std::vector<plane> planes = planes_from(c.s, c.base);
    write_scan(dir, c.s, planes);
    const auto r = convert(dir, image, c.channel, c.bias);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const png p = read_png(dir / ("x--1_1.Z" + c.bias + "-16.png"));
    EXPECT_EQ(p.width, 3u);
    EXPECT_EQ(p.height, 2u);
    EXPECT_EQ(p.samples, mapped(planes[c.plane]));
  }
  // Without a retrace there is no backward plane; without a down frame no
  // channel for it.
  test::scratch_dir dir;
  write_scan(dir, trace, planes_from(trace, 0));
  auto r = convert(dir, image, "", "b");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "stm2bmp: " + image + ": channel Z has no backward plane\n");
  write_scan(dir, both, planes_from(both, 0));
  r = convert(dir, image, "Z", "f");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "stm2bmp: " + image + ": no channel named 'Z'; it has Z up, Z down\n");
}

// The sizes are the log's as it stood when the image was recorded, not as
// it began or ended; the channel's scale is its transfer function's slope
// (and not that of Z(t), listed beside it).
TEST(matrix, sizes_and_scale_are_the_logs_at_the_images_record) {
  test::scratch_dir dir;
  const mf::scan s{.parameters = {{"Factor", 2.4e15}, {"Offset", 12345}}};
  const std::vector<plane> planes = planes_from(s, -1000);
  write_scan(dir, s, planes);
  const auto r = convert(dir, image, "", "f");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, image + ": Z forward, 3 x 2 samples, 3 x 2 nm, levelled by none -> x--1_1.Zf-16.png\n");
  const png p = read_png(dir / "x--1_1.Zf-16.png");
  EXPECT_EQ(p.texts.at("Gwy::XReal"), "3e-09");
  EXPECT_EQ(p.texts.at("Gwy::YReal"), "2e-09");
  EXPECT_EQ(p.texts.at("Gwy::ZUnit"), "m");
  EXPECT_EQ(p.texts.at("Gwy::Title"), "Z");
  const auto [lo, hi] = std::minmax_element(planes[0].begin(), planes[0].end());
  EXPECT_NEAR(std::stod(p.texts.at("Gwy::ZMax")), (*hi - *lo) / 2.4e15, 1e-9 * (*hi - *lo) / 2.4e15);

  struct scale_case {
    std::string function;
    std::vector<std::pair<std::string, double>> parameters;
    double scale;
  };
  const scale_case cases[] = {
      {"TFF_Linear1D", {{"Offset", 0}, {"Factor", 2.4e15}}, 1 / 2.4e15},
      {"TFF_Linear1D", {{"Factor", 4}}, 0.25},
      {"TFF_MultiLinear1D",
       {{"NeutralFactor", 6.4489e15}, {"Offset", 0}, {"PreFactor", 1.01}, {"PreOffset", -0.01}, {"Raw_1", 1}},
       1.01 / (6.4489e15 * 1.01)},
      {"TFF_MultiLinear1D",
       {{"NeutralFactor", 2}, {"Offset", 7}, {"PreFactor", 4}, {"PreOffset", 1}, {"Raw_1", 3}},
       2.0 / 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function + " " + std::to_string(c.scale));
    test::scratch_dir d;
    const mf::scan current{.channel = "I", .unit = "A", .function = c.function, .parameters = c.parameters};
    write_scan(d, current, planes_from(current, 0), "x--1_1.I_mtrx");
    stm2bmp::file_reader in(d / "x--1_1.I_mtrx", "no scan");
    const stm2bmp::scan_header h = stm2bmp::read_scan_header(in);
    ASSERT_EQ(h.channels.size(), 1u);
    EXPECT_EQ(h.channels[0].name, "I");
    EXPECT_EQ(h.channels[0].unit, "A");
    EXPECT_NEAR(h.channels[0].scale, c.scale, c.scale * 1e-12);
    EXPECT_DOUBLE_EQ(h.width, 3e-9);
    EXPECT_TRUE(h.warnings.empty());
  }
}

// An image the log never recorded (renamed, or an experiment cut short) takes
// the state the log ends with, and says so.
TEST(matrix, an_image_the_log_never_recorded_takes_its_last_state_and_says_so) {
  test::scratch_dir dir;
  const mf::scan s{.recorded = false};
  write_scan(dir, s, planes_from(s, 0));
  const auto r = convert(dir, image, "", "f");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "stm2bmp: " + image + ": warning: its parameter file " + parameters + " records no image " + image +
                       ": the sizes and the scale are those the log ends with\n");
  EXPECT_EQ(read_png(dir / "x--1_1.Zf-16.png").texts.at("Gwy::XReal"), "7e-09");
}

// An unfinished scan holds the samples it captured, in time order: a
// plane's lines are those whose every sample of the plane was captured,
// the rest left out with the warning of every format.
TEST(matrix, an_unfinished_scan_keeps_the_lines_it_captured) {
  struct cut_case {
    std::string what;
    mf::scan s;
    std::string channel, bias;
    std::size_t plane;
    std::size_t from, rows;  // the picture's rows of the whole plane
    std::string err;
  };
  const mf::scan four{.lines = 4, .captured = 2 * 6 + 4}, down{.lines = 4, .y_retrace = true, .captured = 24 + 2 * 6 + 1};
  const cut_case cases[] = {
      // Two lines and a trace: the bottom three lines of the trace plane.
      {"trace up", four, "", "f", 0, 1, 3, "warning: 3 of 4 lines were scanned; the others are left out"},
      {"retrace up", four, "", "b", 1, 2, 2, "warning: 2 of 4 lines were scanned; the others are left out"},
      {"up, whole", down, "Z up", "b", 1, 0, 4, ""},
      // The down frame from the top: two lines and a sample.
      {"trace down", down, "Z down", "f", 2, 0, 2, "warning: 2 of 4 lines were scanned; the others are left out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir dir;
    const std::vector<plane> planes = planes_from(c.s, 40);
    write_scan(dir, c.s, planes);
    const auto r = convert(dir, image, c.channel, c.bias);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err.empty() ? "" : "stm2bmp: " + image + ": " + c.err + "\n");
    const png p = read_png(dir / ("x--1_1.Z" + c.bias + "-16.png"));
    EXPECT_EQ(p.height, c.rows);
    EXPECT_EQ(p.samples, mapped(rows_of(planes[c.plane], 3, c.from, c.rows)));
    EXPECT_NEAR(std::stod(p.texts.at("Gwy::YReal")), 2e-9 * static_cast<double>(c.rows) / 4, 1e-20);
  }
  struct short_case {
    std::int64_t captured;
    std::string channel, err;
  };
  const short_case shorts[] = {
      {0, "", "recorded no scan line (0 of 4 lines scanned)"},
      {8, "", "only 1 of 4 lines of the plane Z up forward was scanned: a picture needs 2"},
      {24 + 2, "Z down", "recorded no scan line (0 of 4 lines scanned)"},
      {24 + 3, "Z down", "only 1 of 4 lines of the plane Z down forward was scanned: a picture needs 2"},
  };
  for (const auto& c : shorts) {
    SCOPED_TRACE(c.err);
    test::scratch_dir dir;
    const mf::scan s{.lines = 4, .y_retrace = true, .captured = c.captured};
    write_scan(dir, s, planes_from(s, 0));
    const auto r = convert(dir, image, c.channel, "f");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "stm2bmp: " + image + ": " + c.err + "\n");
    EXPECT_EQ(test::snapshot(dir.path()).size(), 2u) << "only the scan's files are there";
  }
}

// Whatever cannot be read right is refused with its reason, naming the
// image file, and nothing is left behind.
TEST(matrix, faults_are_refused_with_their_reason) {
  using edit = std::function<void(bytes& image_file, bytes& parameter_file)>;
  struct fault_case {
    std::string what;
    mf::scan s;
    edit change;
    std::string err;
    std::string name = image;
  };
  const auto put_u32_at = [](bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const std::string z = "x--1_1.Z_mtrx: ", log = "its parameter file ";
  const bytes usual = mf::parameter_file({}, image);
  const std::string apee_id = "APEE";
  const auto apee = static_cast<std::size_t>(std::search(usual.begin(), usual.end(), apee_id.begin(), apee_id.end()) -
                                             usual.begin());
  const std::string at_apee = std::to_string(apee);
  const fault_case cases[] = {
      {"no parameter file", {}, [](bytes&, bytes& p) { p.clear(); },
       z + "without its parameter file there are no sizes and no scale: x_0001.mtrx cannot be opened: No such "
           "file or directory"},
      {"a parameter file of another kind", {}, [](bytes&, bytes& p) { p[12] = 'X'; },
       z + log + "x_0001.mtrx does not start as one does (ONTMATRX0101ATEM)"},
      {"a name without its parts", {}, nullptr,
       "x-1_1.Z_mtrx: the name is not <prefix>--<run>_<cycle>.<channel>_mtrx, which tells its channel and its "
       "parameter file (<prefix>_0001.mtrx)",
       "x-1_1.Z_mtrx"},
      {"a spectroscopy file", {.channel = "I(V)"}, nullptr,
       "x--1_1.I(V)_mtrx: the channel I(V) holds curves (spectroscopy), not a scan image", "x--1_1.I(V)_mtrx"},
      {"another number of samples intended", {.intended = 24, .captured = 12}, nullptr,
       z + log + "gives 3 x 2 samples, trace and retrace, up only: 12 samples; the image file intends 24"},
      {"more captured than intended", {.intended = 12, .captured = 13}, nullptr,
       z + "the CSED block says 13 samples were captured of 12 intended"},
      {"fewer samples than captured", {}, [&](bytes& i, bytes&) { put_u32_at(i, 60, 13), put_u32_at(i, 64, 13); },
       z + "the ATAD block holds 48 bytes; the 13 samples captured need 52"},
      {"samples of another type", {.type = "SI16"}, nullptr,
       z + "the samples are of the type 'SI16', not SI32 (32-bit integers)"},
      {"a TLKB block past the file", {}, [](bytes& i, bytes&) { i.pop_back(); },
       z + "the TLKB block runs to byte 152, past the file's end (151 bytes)"},
      {"a sub-block past the TLKB block", {}, [&](bytes& i, bytes&) { put_u32_at(i, 36, 5000); },
       z + "the CSED block at byte 32 runs past the TLKB block's end"},
      {"no samples", {}, [&](bytes& i, bytes&) { i[96] = 'X'; }, z + "no ATAD block (the samples) in the file"},
      {"a string past its block", {}, [&](bytes& i, bytes&) { put_u32_at(i, 68, 20); },
       z + "the CSED block at byte 32: it ends inside its content"},
      {"a string too long", {}, [&](bytes& i, bytes&) { put_u32_at(i, 68, 10001); },
       z + "the CSED block at byte 32: a string of 10001 characters (at most 10000 are read)"},
      {"no such channel", {}, nullptr, "x--1_1.Aux1_mtrx: " + log + "has no channel Aux1 (it has Z(t), Z, I)",
       "x--1_1.Aux1_mtrx"},
      {"a transfer function without its factor", {.function = "TFF_Linear1D", .parameters = {{"Offset", 0}}}, nullptr,
       z + log + "gives channel Z the transfer function TFF_Linear1D without its Factor"},
      {"a transfer function not read", {.function = "TFF_Log1D"}, nullptr,
       z + log + "gives channel Z the transfer function TFF_Log1D, not one this program reads (TFF_Linear1D, "
                 "TFF_MultiLinear1D)"},
      {"a factor of 0", {.parameters = {{"Factor", 0}}}, nullptr,
       z + log + "gives channel Z a scale of inf m a count: only a finite scale above 0 is read"},
      {"a negative factor", {.parameters = {{"Factor", -4}}}, nullptr,
       z + log + "gives channel Z a scale of -0.25 m a count: only a finite scale above 0 is read"},
      {"a width of 0", {.width = 0}, nullptr, z + log + "gives XYScanner Width '0': a size is a finite length above 0"},
      {"a height not a number", {.height = NAN}, nullptr,
       z + log + "gives XYScanner Height 'nan': a size is a finite length above 0"},
      {"a height as text", {.scanner = {{"Height", mf::text("big")}}}, nullptr,
       z + log + "gives XYScanner Height 'big': a size is a finite length above 0"},
      {"points in part", {.scanner = {{"Points", mf::real(2.5)}}}, nullptr,
       z + log + "gives XYScanner Points '2.5', not a whole number"},
      {"no points", {.scanner = {{"Points", std::nullopt}}}, nullptr, z + log + "gives no XYScanner Points"},
      {"no retrace said", {.scanner = {{"X_Retrace", std::nullopt}}}, nullptr, z + log + "gives no XYScanner X_Retrace"},
      {"a retrace neither", {.scanner = {{"Y_Retrace", mf::integer(2)}}}, nullptr,
       z + log + "gives XYScanner Y_Retrace '2', neither true nor false"},
      {"no lines", {.lines = 0}, nullptr, z + "the header gives 3 x 0 samples: 1 to 32767 samples by 2 to 32767 lines are read"},
      {"a zoom", {.scanner = {{"Zoom", mf::integer(2)}}}, nullptr,
       z + log + "gives XYScanner Zoom 2: the size of a zoomed scan is not read"},
      {"a log block too long to read", {}, [&](bytes&, bytes& p) {
         bytes big;
         mf::put_block(big, "DOMP", bytes((1u << 20) + 1, 0));
         p.insert(p.begin() + static_cast<std::ptrdiff_t>(apee), big.begin(), big.end());
       },
       z + log + "x_0001.mtrx: the DOMP block at byte " + at_apee + ": 1048577 bytes long (at most 1048576 are read)"},
      {"a log block cut inside", {}, [&](bytes&, bytes& p) { put_u32_at(p, apee + 4, 20); },
       z + log + "x_0001.mtrx: the APEE block at byte " + at_apee + ": it ends inside its content"},
      {"a channel without its transfer function", {}, [&](bytes&, bytes& p) {
         // The REFX entry of channel 14 becomes one of channel 15.
         const std::string refx = "REFX";
         const auto at = std::search(p.begin(), p.end(), refx.begin(), refx.end()) - p.begin();
         for (auto i = static_cast<std::size_t>(at) + 9; i + 4 < p.size(); ++i)
           if (p[i] == 14 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 0 && p[i - 4] == 0) {
             p[i] = 15;
             break;
           }
       },
       z + log + "gives channel Z no transfer function (REFX)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir dir;
    const std::string name = c.name;
    bytes image_bytes = mf::image_file(c.s, mf::time_order(c.s, planes_from(c.s, 0)));
    bytes log_bytes = mf::parameter_file(c.s, name);
    if (c.change) c.change(image_bytes, log_bytes);
    test::write_file(dir / name, image_bytes);
    if (!log_bytes.empty()) test::write_file(dir / parameters, log_bytes);
    const auto before = test::snapshot(dir.path());
    const auto r = convert(dir, name, "", "f");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "stm2bmp: " + c.err + "\n");
    EXPECT_EQ(test::snapshot(dir.path()), before) << "nothing is left behind";
    const auto info = run(dir, {"--info", name});
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.err, "stm2bmp: " + c.err + "\n");
  }
}

// --info tells the frames apart; --all takes each channel's file into a
// picture of its own, and the parameter file is no scan of its own.
TEST(matrix, info_and_all_know_the_files) {
  test::scratch_dir dir;
  const mf::scan s{.lines = 4, .y_retrace = true, .captured = 24 + 12};
  write_scan(dir, s, planes_from(s, 0));
  auto r = run(dir, {"--info", image});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, image +
                       ": Omicron MATRIX (32-bit integers)\n"
                       "  3 x 4 samples, 3 x 2 nm (3e-09 x 2e-09 m)\n"
                       "  scanned up, then down, 4 of 4 lines scanned\n"
                       "  channels: Z up (m, forward and backward), Z down (m, forward and backward)\n");
  // The current's file of the same scan, recorded by the same log.
  const mf::scan both{.y_retrace = true, .others = {"x--1_1.I_mtrx"}};
  write_scan(dir, both, planes_from(both, 0));
  test::write_file(dir / "x--1_1.I_mtrx", mf::image_file(both, mf::time_order(both, planes_from(both, 7))));
  r = run(dir, {"--all", "fb"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "stm2bmp: 4 of 4 pictures made\n");
  for (const char* picture : {"x--1_1.Ib.png", "x--1_1.If.png", "x--1_1.Zb.png", "x--1_1.Zf.png"})
    EXPECT_TRUE(test::exists(dir / picture)) << picture;
  r = run(dir, {"./" + parameters, "f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "stm2bmp: ./x_0001.mtrx: an Omicron MATRIX parameter file, not a scan image\n");
}

// The parameter file is one of the files the run reads: a picture that is
// that file under another name is not written.
TEST(matrix, the_parameter_file_is_never_written) {
  test::scratch_dir dir;
  const mf::scan s{};
  write_scan(dir, s, planes_from(s, 0));
  ASSERT_EQ(::link((dir / parameters).c_str(), (dir / "x--1_1.Zf.png").c_str()), 0);
  const bytes log = test::read_file(dir / parameters);
  const auto r = run(dir, {image, "f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("x--1_1.Zf.png is the same file as x_0001.mtrx"), std::string::npos) << r.err;
  EXPECT_EQ(test::read_file(dir / parameters), log);
}

// Interleaved planes read on threads, a band of rows each, give what one
// thread gives.
TEST(matrix, interleaved_planes_on_threads_give_what_one_thread_gives) {
  const mf::scan s{.points = 300, .lines = 3000, .y_retrace = true};
  std::uint32_t state = 11;
  std::vector<plane> planes(4, plane(300 * 3000));
  for (plane& p : planes)
    for (std::int32_t& v : p) {
      state = state * 1664525u + 1013904223u;
      v = -1200000000 + static_cast<std::int32_t>(state >> 12);
    }
  test::scratch_dir dir;
  write_scan(dir, s, planes);
  for (const auto& [channel, bias] : {std::pair{"Z up", 'b'}, {"Z down", 'f'}}) {
    SCOPED_TRACE(std::string(channel) + " " + bias);
    std::vector<bytes> images;
    for (const std::int64_t threads_from : {std::int64_t{1}, std::int64_t{1} << 40}) {
      stm2bmp::file_reader in(dir / image, "no scan");
      const stm2bmp::scan_header h = stm2bmp::read_scan_header(in);
      const stm2bmp::plane_choice p = stm2bmp::choose_plane(h, channel, bias, image);
      {
        stm2bmp::file_writer out(dir / "image", "no image");
        EXPECT_EQ(stm2bmp::write_scan_image(in, h, p, out, nullptr, threads_from).kept_lines, 3000);
        out.close();
      }
      images.push_back(test::read_file(dir / "image"));
    }
    ASSERT_EQ(images[0].size(), 2u * 300 * 3000);
    EXPECT_TRUE(images[0] == images[1]);
  }
}
