// The WSxM reader: small files made here from the layout (every data type,
// the amplitudes in their units, every fault of a header) and the two real
// samples, one topography stored as doubles and as 16-bit counts.
#include "formats/wsxm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "formats/scan_file.h"
#include "scan_picture.h"
#include "support.h"

namespace {

using test::bytes;

// A WSxM image file; an empty value leaves its line out.
struct wsxm_fixture {
  std::string type = "double";  // Image Data Type
  int columns = 3, rows = 2;
  std::string x = "3 nm", y = "2 nm", z = "5 nm";  // the amplitudes
  std::string channel = "Topography";
  std::string x_way = "Forward", y_way = "Up";
  std::string eol = "\r\n";
  std::string size = "";  // Image header size: the true one where empty
  std::string first = "WSxM file copyright UAM", second = "SxM Image file";
};

std::string header_text(const wsxm_fixture& s) {
  const auto line = [&](const std::string& key, const std::string& value) {
    return value.empty() ? std::string() : "    " + key + ": " + value + s.eol;
  };
  const std::string body = "[Control]" + s.eol + s.eol + line("X Amplitude", s.x) + line("Y Amplitude", s.y) +
                           line("Z Gain", "3") + s.eol + "[General Info]" + s.eol + s.eol +
                           line("Acquisition channel", s.channel) + line("Image Data Type", s.type) +
                           line("Number of columns", std::to_string(s.columns)) +
                           line("Number of rows", std::to_string(s.rows)) + line("X scanning direction", s.x_way) +
                           line("Y scanning direction", s.y_way) + line("Z Amplitude", s.z) + s.eol +
                           "[Miscellaneous]" + s.eol + s.eol + line("Maximum", "12.8") + s.eol + "[Header end]" + s.eol;
  const std::string head = s.first + s.eol + s.second + s.eol + "Image header size: ";
  std::string size = s.size;
  for (std::size_t n = head.size() + body.size(); size.empty(); ++n)
    if (head.size() + std::to_string(n).size() + s.eol.size() + body.size() == n) size = std::to_string(n);
  return head + size + s.eol + body;
}

// The values as the type stores them, first stored first.
bytes wsxm_file(const wsxm_fixture& s, const std::vector<double>& stored) {
  bytes out = test::of(header_text(s));
  for (double v : stored) {
    if (s.type == "double") {
      const auto u = std::bit_cast<std::uint64_t>(v);
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    } else if (s.type == "float") {
      const auto u = std::bit_cast<std::uint32_t>(static_cast<float>(v));
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    } else {
      const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
      out.push_back(static_cast<std::uint8_t>(u & 0xFF));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
  }
  return out;
}

// Turned by 180 degrees: the last stored value first.
std::vector<double> turned(std::vector<double> z) {
  std::reverse(z.begin(), z.end());
  return z;
}

const std::vector<double> ramp_3x2 = {0, 1, 2, 3, 4, 5};

struct converted {
  test::run_result run;
  test::scan_picture picture;
};

// `file` as x.stp, converted unlevelled into a 16-bit PNG.
converted convert(const bytes& file, char bias = 'f', const std::vector<std::string>& more = {}) {
  test::scratch_dir dir;
  test::write_file(dir / "x.stp", file);
  std::vector<std::string> args = more;
  args.insert(args.end(), {"--level", "none", "--format", "png16", "x.stp", std::string(1, bias)});
  converted c{test::run_in(dir, args), {}};
  if (c.run.status == 0) c.picture = test::read_scan_picture(dir / (std::string("x") + bias + "-16.png"));
  return c;
}

}  // namespace

// The first stored value is the bottom-right corner, in every type; the
// heights are the values, two's complement for the counts.
TEST(wsxm, the_picture_is_the_stored_array_turned) {
  struct type_case {
    std::string type;
    std::vector<double> stored;
  };
  const type_case cases[] = {
      {"double", {0.25, 1, 2, 3, 4, 5.5}}, {"float", {0.25, 1, 2, 3, 4, 5.5}}, {"short", {-3, -2, -1, 0, 1, 2}},
      {"integer", {7, 1, 2, 3, 4, -5}},   {"", {100, 1, 2, 3, 4, 5}},  // no type: 16-bit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const converted r = convert(wsxm_file({.type = c.type}, c.stored));
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_EQ(r.run.err, "");
    EXPECT_EQ(r.picture.width, 3u);
    EXPECT_EQ(r.picture.height, 2u);
    EXPECT_EQ(r.picture.samples, test::mapped(turned(c.stored)));
  }
}

// Each amplitude in its own unit: the lateral size in metres, and what the
// plane's span is worth, whatever the stored values are.
TEST(wsxm, the_amplitudes_are_read_each_in_its_unit) {
  struct amplitude_case {
    std::string what;
    wsxm_fixture fixture;
    double x_real, y_real;
    std::string xy_unit;
    double z_span;
    std::string z_unit;
  };
  const amplitude_case cases[] = {
      {"nm", {}, 3e-9, 2e-9, "m", 5e-9, "m"},
      {"pm and micro sign", {.x = "0.003 \xB5m", .z = "500 pm"}, 3e-9, 2e-9, "m", 5e-10, "m"},
      // Not read in the unit of the Z amplitude.
      {"um and angstrom", {.x = "0.6 um", .y = "", .z = "50 \xC5"}, 6e-7, 6e-7, "m", 5e-9, "m"},
      {"a current", {.z = "2 nA"}, 3e-9, 2e-9, "m", 2e-9, "A"},
      {"no unit", {.z = "7 a.u."}, 3e-9, 2e-9, "m", 7, ""},
      {"lateral without unit", {.x = "4 a.u.", .y = "5 a.u."}, 4, 5, "", 5e-9, "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Stored values of another span: the amplitude alone says what it is worth.
    const converted r = convert(wsxm_file(c.fixture, {10, 12, 14, 16, 18, 30}));
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_DOUBLE_EQ(std::stod(r.picture.texts.at("Gwy::XReal")), c.x_real);
    EXPECT_DOUBLE_EQ(std::stod(r.picture.texts.at("Gwy::YReal")), c.y_real);
    EXPECT_EQ(r.picture.texts.at("Gwy::XYUnit"), c.xy_unit);
    EXPECT_EQ(r.picture.has_scale, c.xy_unit == "m");
    EXPECT_NEAR(std::stod(r.picture.texts.at("Gwy::ZMax")), c.z_span, c.z_span * 1e-9);
    EXPECT_EQ(r.picture.texts.at("Gwy::ZUnit"), c.z_unit);
    EXPECT_EQ(r.picture.texts.at("Channel"), "Topography");
  }
}

// The header's own size line is not trusted (some writers get it wrong),
// and lines may end in LF alone: the data follows the end mark.
TEST(wsxm, the_data_follows_the_end_mark) {
  for (const wsxm_fixture& fixture : {wsxm_fixture{.size = "1000"}, wsxm_fixture{.size = "7"}, wsxm_fixture{.eol = "\n"}}) {
    SCOPED_TRACE(fixture.size + (fixture.eol == "\n" ? "LF" : "CR LF"));
    const converted r = convert(wsxm_file(fixture, ramp_3x2));
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_EQ(r.picture.samples, test::mapped(turned(ramp_3x2)));
  }
  // Bytes past the image are left alone.
  bytes longer = wsxm_file({}, ramp_3x2);
  longer.insert(longer.end(), 13, 0xFF);
  const converted r = convert(longer);
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_EQ(r.picture.samples, test::mapped(turned(ramp_3x2)));
}

// A file scanned backward holds that plane alone, shown the same way round.
TEST(wsxm, a_file_holds_the_direction_its_header_gives) {
  const bytes file = wsxm_file({.x_way = "Backward", .y_way = "Down"}, ramp_3x2);
  const converted back = convert(file, 'b');
  ASSERT_EQ(back.run.status, 0) << back.run.err;
  EXPECT_EQ(back.picture.samples, test::mapped(turned(ramp_3x2)));
  EXPECT_EQ(back.picture.texts.at("Direction"), "backward");
  const converted forward = convert(file, 'f');
  EXPECT_EQ(forward.run.status, 1);
  EXPECT_EQ(forward.run.err, "stm2bmp: x.stp: channel Topography has no forward plane\n");
}

TEST(wsxm, a_bad_header_is_refused_with_its_fault) {
  struct fault_case {
    bytes file;
    std::string message;
  };
  bytes short_of_data = wsxm_file({}, ramp_3x2);
  short_of_data.pop_back();
  bytes no_end = test::of(header_text({}));
  no_end.resize(no_end.size() - 14);  // "[Header end]\r\n"
  const std::vector<double> flat(6, 4.5);
  const fault_case cases[] = {
      {no_end, "no [Header end] line in its first 1048576 bytes"},
      {test::of("WSxM file copyright UAM\r\nSxM Image file\r\n[Header end]\r\n"),
       "its first three lines are not WSxM's (WSxM file copyright..., SxM Image file, Image header size: N)"},
      {test::of("WSxM file copyright UAM\r\nSxM Image file\r\nImage size: 9\r\n[Header end]\r\n"),
       "its first three lines are not WSxM's (WSxM file copyright..., SxM Image file, Image header size: N)"},
      {wsxm_file({.type = "long"}, {}), "Image Data Type is 'long', not short, integer, float or double"},
      {test::of("WSxM file copyright UAM\r\nSxM Image file\r\nImage header size: 9\r\n[General Info]\r\n"
                "Number of rows: 2\r\n[Header end]\r\n"),
       "Number of columns missing from the header"},
      {wsxm_file({.columns = 0}, {}), "the header gives 0 x 2 samples: 1 to 32767 samples by 2 to 32767 lines are read"},
      {wsxm_file({.rows = -2}, {}), "the header gives 3 x -2 samples: 1 to 32767 samples by 2 to 32767 lines are read"},
      {short_of_data, "the file holds 47 bytes of data, the header's channels need 48"},
      {wsxm_file({.z = ""}, ramp_3x2), "Z Amplitude missing from the header"},
      {wsxm_file({.z = "0 nm"}, ramp_3x2), "Z Amplitude is 0 nm: it must be above 0"},
      {wsxm_file({.z = "-5 nm"}, ramp_3x2), "Z Amplitude is -5 nm: it must be above 0"},
      {wsxm_file({.z = "inf nm"}, ramp_3x2), "Z Amplitude is not a number and a unit ('inf nm')"},
      {wsxm_file({.x = ""}, ramp_3x2), "X Amplitude missing from the header"},
      {wsxm_file({.y = "0 nm"}, ramp_3x2), "Y Amplitude is 0 nm: it must be above 0"},
      {wsxm_file({.x = "5 V"}, ramp_3x2), "X Amplitude is in 'V' and Y Amplitude in 'm': the sizes need one unit"},
      {wsxm_file({.x_way = "Sideways"}, ramp_3x2), "X scanning direction is 'Sideways', not Forward or Backward"},
      // Its scale would be 0 / 0.
      {wsxm_file({}, flat), "the plane Topography forward holds one height, so the span its header gives it sets no scale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const converted r = convert(c.file);
    EXPECT_EQ(r.run.status, 1);
    EXPECT_EQ(r.run.err, "stm2bmp: x.stp: " + c.message + "\n");
  }
}

// Told by its first two lines: an image, or a WSxM file of another kind
// (a curve), which --all passes by.
TEST(wsxm, files_are_told_by_their_first_lines) {
  struct first_case {
    std::string start;
    std::string format;  // "" for none
    bool other;          // a WSxM file that is no image
  };
  const first_case cases[] = {
      {"WSxM file copyright Nanotec Electronica\r\nSxM Image file\r\n", "WSxM (16-bit integers)", false},
      {"WSxM file copyright WSxM solutions\nSxM Image file\n", "WSxM (16-bit integers)", false},
      {"WSxM file copyright UAM\r\nSxM Ima", "WSxM (16-bit integers)", false},  // cut: its reader says why
      {"WSxM file copyright UAM", "WSxM (16-bit integers)", false},
      {"WSxM file copyright UAM\r\nIV curve file\r\n", "", true},
      {"WSxM file copyright UAM\r\nSxM Imagery\r\n", "", true},
      {"WSxM file", "", false},
      {" WSxM file copyright UAM\r\nSxM Image file\r\n", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    test::scratch_dir dir;
    test::write_file(dir / "x.top", test::of(c.start));
    stm2bmp::file_reader in(dir / "x.top", "no file");
    const stm2bmp::file_identity id = stm2bmp::identify_scan_file(in);
    EXPECT_EQ(id.format ? std::string(stm2bmp::format_name(id.format)) : "", c.format);
    EXPECT_EQ(std::string(id.what), c.other ? "a WSxM file of another kind than an image" : "");
  }
  test::scratch_dir dir;
  test::write_file(dir / "curve.top", test::of("WSxM file copyright UAM\r\nIV curve file\r\n"));
  test::write_file(dir / "image.stp", wsxm_file({}, ramp_3x2));
  const auto r = test::run_in(dir, {"--all", "f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "stm2bmp: skipped curve.top: a WSxM file of another kind than an image, not a scan image\n"
                   "stm2bmp: 1 of 1 scan converted\n");
  EXPECT_EQ(r.out, "image.stp: Topography forward, 3 x 2 samples, 3 x 2 nm, levelled by plane (auto) -> imagef.png\n");
  const auto given = test::run_in(dir, {"curve.top", "f"});
  EXPECT_EQ(given.status, 1);
  EXPECT_EQ(given.err, "stm2bmp: curve.top: a WSxM file of another kind than an image, not a scan image\n");
}

namespace {

bytes sample(const std::string& name) { return test::read_file(std::string(TEST_DATA) + "/" + name); }

// A sample's stored values, first stored first.
std::vector<double> sample_values(const std::string& name) {
  const bytes b = sample(name);
  const std::string mark = "[Header end]\r\n";
  const std::size_t data = test::str(b).find(mark) + mark.size();
  std::vector<double> z;
  for (std::size_t i = 0; i < 256 * 256; ++i) {
    if (name.ends_with(".stp")) {
      std::uint64_t u = 0;
      for (int k = 0; k < 8; ++k) u |= std::uint64_t{b[data + 8 * i + static_cast<std::size_t>(k)]} << (8 * k);
      z.push_back(std::bit_cast<double>(u));
    } else {
      z.push_back(static_cast<std::int16_t>(b[data + 2 * i] | b[data + 2 * i + 1] << 8));
    }
  }
  return z;
}

}  // namespace

// The samples: 256 x 256, 600 nm square, the picture their data turned by
// 180 degrees, its span their Z Amplitude (13.7008 and 18.8851 nm). The
// doubles map within one step of 65535 of the exact mapping (the passes
// hold a height as a float, less the plane's first height); the counts
// exactly.
TEST(wsxm, the_samples_are_their_data_turned) {
  struct sample_case {
    std::string name, format;
    double z_span;
    int most_off;  // steps of 65535
  };
  const sample_case cases[] = {{"wsxm_600nm.stp", "WSxM (float64)", 13.7008e-9, 1},
                               {"wsxm_600nm.top", "WSxM (16-bit integers)", 18.8851e-9, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::scratch_dir dir;
    test::write_file(dir / c.name, sample(c.name));
    const auto r = test::run_in(dir, {"--level", "none", "--format", "png16", c.name, "f"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const test::scan_picture p = test::read_scan_picture(dir / "wsxm_600nmf-16.png");
    ASSERT_EQ(p.width, 256u);
    ASSERT_EQ(p.height, 256u);
    const std::vector<std::uint16_t> expected = test::mapped(turned(sample_values(c.name)));
    int most = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) most = std::max(most, std::abs(p.samples[i] - expected[i]));
    EXPECT_LE(most, c.most_off);
    // The nearest other way round is far off.
    const std::vector<std::uint16_t> unturned = test::mapped(sample_values(c.name));
    double off = 0;
    for (std::size_t i = 0; i < unturned.size(); ++i) off += std::abs(p.samples[i] - unturned[i]);
    EXPECT_GT(off / static_cast<double>(unturned.size()) / 65535, 0.05);
    EXPECT_TRUE(p.has_scale);
    EXPECT_DOUBLE_EQ(p.x_real, 6e-7);
    EXPECT_DOUBLE_EQ(p.y_real, 6e-7);
    EXPECT_NEAR(std::stod(p.texts.at("Gwy::ZMax")), c.z_span, c.z_span * 1e-9);
    EXPECT_EQ(p.texts.at("Gwy::ZUnit"), "m");
    const auto info = test::run_in(dir, {"--info", c.name});
    EXPECT_EQ(info.out, c.name + ": " + c.format +
                            "\n  256 x 256 samples, 600 x 600 nm (6e-07 x 6e-07 m)\n  scanned up, 256 of 256 lines "
                            "scanned\n  channels: Topography (m, forward)\n");
  }
}

// The two samples are one topography: the doubles are the counts (one is
// 18.8851 nm / 973 = 19.41 pm) less a line fitted to each row, as WSxM's
// flattening leaves them. Their pictures' heights agree so, within the
// 16-bit steps of the pictures, far below a count.
TEST(wsxm, the_two_samples_give_the_same_heights) {
  std::vector<std::vector<double>> heights;
  for (const std::string name : {"wsxm_600nm.stp", "wsxm_600nm.top"}) {
    test::scratch_dir dir;
    test::write_file(dir / name, sample(name));
    ASSERT_EQ(test::run_in(dir, {"--level", "none", "--format", "png16", name, "f"}).status, 0);
    const test::scan_picture p = test::read_scan_picture(dir / "wsxm_600nmf-16.png");
    const double step = std::stod(p.texts.at("Gwy::ZMax")) / 65535;
    std::vector<double> z;
    for (std::uint16_t q : p.samples) z.push_back(q * step);
    heights.push_back(z);
  }
  const double count = 18.8851e-9 / 973;
  double most = 0;
  for (int r = 0; r < 256; ++r) {
    // The difference along a row, less its least-squares line.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    std::vector<double> d(256);
    for (int i = 0; i < 256; ++i) {
      d[static_cast<std::size_t>(i)] = heights[0][static_cast<std::size_t>(256 * r + i)] - heights[1][static_cast<std::size_t>(256 * r + i)];
      sx += i;
      sy += d[static_cast<std::size_t>(i)];
      sxx += i * i;
      sxy += i * d[static_cast<std::size_t>(i)];
    }
    const double slope = (256 * sxy - sx * sy) / (256 * sxx - sx * sx), at0 = (sy - slope * sx) / 256;
    for (int i = 0; i < 256; ++i) most = std::max(most, std::abs(d[static_cast<std::size_t>(i)] - at0 - slope * i));
  }
  EXPECT_LT(most, 0.05 * count);
  EXPECT_GT(most, 0.0);
}
