// The Gwyddion reader: files serialised here from the layout (channels by
// their titles, sizes and units of their own, everything else skipped, every
// fault of the tree) and the real sample.
#include "formats/gwy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "formats/scan_file.h"
#include "scan_picture.h"
#include "support.h"

namespace {

using test::bytes;

// The serialisation: little-endian, strings NUL-terminated.
bytes operator+(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
bytes text(const std::string& s) { return test::of(s) + bytes{0}; }
bytes u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}
bytes f64(double v) {
  const auto u = std::bit_cast<std::uint64_t>(v);
  return u32(static_cast<std::uint32_t>(u)) + u32(static_cast<std::uint32_t>(u >> 32));
}
bytes component(const std::string& name, char type, const bytes& data) {
  return text(name) + bytes{static_cast<std::uint8_t>(type)} + data;
}
bytes object(const std::string& type, const bytes& components) {
  return text(type) + u32(static_cast<std::uint32_t>(components.size())) + components;
}
bytes doubles(const std::vector<double>& v) {
  bytes out = u32(static_cast<std::uint32_t>(v.size()));
  for (double d : v) out = out + f64(d);
  return out;
}
bytes unit(const std::string& u) { return object("GwySIUnit", component("unitstr", 's', text(u))); }

// A data field's components; `more` go in front of them.
struct field_fixture {
  int xres = 3, yres = 2;
  double xreal = 3e-9, yreal = 2e-9;
  std::string xy = "m", z = "m";
  std::vector<double> data = {0, 1, 2, 3, 4, 5};
  bytes more = {};
};
bytes field_components(const field_fixture& f) {
  return f.more + component("xres", 'i', u32(static_cast<std::uint32_t>(f.xres))) +
         component("yres", 'i', u32(static_cast<std::uint32_t>(f.yres))) + component("xreal", 'd', f64(f.xreal)) +
         component("yreal", 'd', f64(f.yreal)) + component("si_unit_xy", 'o', unit(f.xy)) +
         component("si_unit_z", 'o', unit(f.z)) + component("data", 'D', doubles(f.data));
}
bytes data_field(const field_fixture& f) { return object("GwyDataField", field_components(f)); }

// Channel `n` with its title.
bytes channel(int n, const std::string& title, const field_fixture& f = {}) {
  const std::string key = std::string("/").append(std::to_string(n)).append("/data");
  return component(key, 'o', data_field(f)) + (title.empty() ? bytes{} : component(key + "/title", 's', text(title)));
}

bytes gwy_file(const bytes& components) { return test::of("GWYP") + object("GwyContainer", components); }

// Something of every kind Gwyddion writes beside its channels, to be passed by.
const bytes all_kinds =
    component("/0/data/visible", 'b', {1}) + component("/0/c", 'c', {'x'}) + component("/0/i", 'i', u32(7)) +
    component("/0/q", 'q', f64(1)) + component("/0/d", 'd', f64(2.5)) + component("/filename", 's', text("a.gwy")) +
    component("/0/meta", 'o', object("GwyContainer", component("Bias", 's', text("1 V")))) +
    component("/0/mask", 'o', data_field({.data = {9, 9, 9, 9, 9, 9}})) +
    component("/0/graph/graph/1", 'o', object("GwyGraphModel", component("curves", 'O', u32(2) + object("GwyGraphCurveModel", {}) + object("GwyGraphCurveModel", component("xdata", 'D', doubles({1, 2})))))) +
    component("/0/C", 'C', u32(3) + bytes{1, 2, 3}) + component("/0/I", 'I', u32(2) + u32(1) + u32(2)) +
    component("/0/Q", 'Q', u32(1) + f64(0)) + component("/0/D", 'D', doubles({1, 2, 3})) +
    component("/0/data/log", 'o', object("GwyStringList", component("strings", 'S', u32(2) + text("one") + text("")))) +
    component("/0/select/pointer", 'o', object("GwySelectionPoint", {}));

struct converted {
  test::run_result run;
  test::scan_picture picture;
};

converted convert(const bytes& file, const std::vector<std::string>& more = {}, char bias = 'f') {
  test::scratch_dir dir;
  test::write_file(dir / "x.gwy", file);
  std::vector<std::string> args = more;
  args.insert(args.end(), {"--level", "none", "--format", "png16", "x.gwy", std::string(1, bias)});
  converted c{test::run_in(dir, args), {}};
  if (c.run.status == 0) c.picture = test::read_scan_picture(dir / (std::string("x") + bias + "-16.png"));
  return c;
}

}  // namespace

// Row 0 is the top, each row left to right; whatever else the file holds,
// and in whichever order a field's components come, is passed by.
TEST(gwy, the_picture_is_the_data_as_stored) {
  const std::vector<double> z = {0.5e-9, 1.2e-9, 2e-9, 3e-9, 4e-9, 5.5e-9};
  const bytes in_front = component("xoff", 'd', f64(1e-9)) + component("yoff", 'd', f64(2e-9)) +
                         component("cache", 'D', doubles({1, 2})) + component("/x", 'o', unit("m"));
  const field_fixture f{.data = z, .more = in_front};
  // The data first and the sizes after it.
  const bytes reordered = object("GwyDataField", component("data", 'D', doubles(z)) + component("si_unit_z", 'o', unit("m")) +
                                                     component("yreal", 'd', f64(2e-9)) + component("xres", 'i', u32(3)) +
                                                     component("si_unit_xy", 'o', unit("m")) + component("yres", 'i', u32(2)) +
                                                     component("xreal", 'd', f64(3e-9)));
  const bytes cases[] = {
      gwy_file(channel(0, "Z", f)),
      gwy_file(all_kinds + channel(0, "Z", f) + all_kinds),
      gwy_file(component("/0/data/title", 's', text("Z")) + component("/0/data", 'o', reordered)),
  };
  for (const bytes& file : cases) {
    const converted r = convert(file);
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_EQ(r.run.err, "");
    EXPECT_EQ(r.picture.width, 3u);
    EXPECT_EQ(r.picture.height, 2u);
    EXPECT_EQ(r.picture.samples, test::mapped(z));
    EXPECT_EQ(r.picture.texts.at("Channel"), "Z");
    EXPECT_TRUE(r.picture.has_scale);
    EXPECT_DOUBLE_EQ(r.picture.x_real, 3e-9);
    EXPECT_DOUBLE_EQ(r.picture.y_real, 2e-9);
    EXPECT_NEAR(std::stod(r.picture.texts.at("Gwy::ZMax")), 5e-9, 5e-9 * 1e-7);
  }
}

// Every /N/data is a channel named by its title, in the order of N, each
// with its own sizes and units; a title met before is told apart by the
// channel's number, a missing one named by it. Masks are no channels.
TEST(gwy, every_data_field_is_a_channel) {
  const std::vector<double> current = {5, 4, 3, 2, 1, 0, 9, 9, 9, 9, 9, 8};
  const bytes file = gwy_file(channel(7, "Topography", {.data = {1, 0, 0, 0, 0, 0}}) + channel(0, "Topography") +
                              channel(3, "Current", {.xres = 4, .yres = 3, .xreal = 4e-9, .yreal = 3e-9, .z = "A",
                                                     .data = current}) +
                              channel(12, "", {.xy = "", .z = ""}) +
                              component("/0/mask", 'o', data_field({})));
  test::scratch_dir dir;
  test::write_file(dir / "x.gwy", file);
  const auto info = test::run_in(dir, {"--info", "x.gwy"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out,
            "x.gwy: Gwyddion GWY (float64)\n"
            "  3 x 2 samples, 3 x 2 nm (3e-09 x 2e-09 m)\n"
            "  2 of 2 lines scanned\n"
            "  channels: Topography (m, forward), Current (A, forward, 4 x 3 samples, 4 x 3 nm), "
            "Topography (7) (m, forward), Channel 12 (no unit, forward, 3 x 2 samples, 3e-09 x 2e-09 (no unit))\n");
  struct channel_case {
    std::string channel;
    std::uint32_t width, height;
    std::vector<double> z;
    std::string z_unit, xy_unit;
    std::string line;  // what the conversion says
  };
  const channel_case cases[] = {
      {"", 3, 2, {0, 1, 2, 3, 4, 5}, "m", "m", "x.gwy: Topography forward, 3 x 2 samples, 3 x 2 nm"},
      {"current", 4, 3, current, "A", "m", "x.gwy: Current forward, 4 x 3 samples, 4 x 3 nm"},
      {"TOPOGRAPHY (7)", 3, 2, {1, 0, 0, 0, 0, 0}, "m", "m", "x.gwy: Topography (7) forward, 3 x 2 samples, 3 x 2 nm"},
      {"channel 12", 3, 2, {0, 1, 2, 3, 4, 5}, "", "",
       "x.gwy: Channel 12 forward, 3 x 2 samples, 3e-09 x 2e-09 (no unit)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    const converted r = convert(file, c.channel.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--channel", c.channel});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_EQ(r.run.out, c.line + ", levelled by none -> xf-16.png\n");
    EXPECT_EQ(r.picture.width, c.width);
    EXPECT_EQ(r.picture.height, c.height);
    EXPECT_EQ(r.picture.samples, test::mapped(c.z));
    EXPECT_EQ(r.picture.texts.at("Gwy::ZUnit"), c.z_unit);
    EXPECT_EQ(r.picture.texts.at("Gwy::XYUnit"), c.xy_unit);
    // sCAL knows metres: a size in no unit has none.
    EXPECT_EQ(r.picture.has_scale, c.xy_unit == "m");
    EXPECT_DOUBLE_EQ(std::stod(r.picture.texts.at("Gwy::XReal")), c.width * 1e-9);
  }
  // No forward or backward in a .gwy file: its planes are forward.
  const converted back = convert(file, {}, 'b');
  EXPECT_EQ(back.run.status, 1);
  EXPECT_EQ(back.run.err, "stm2bmp: x.gwy: channel Topography has no backward plane\n");
}

// Heights far from zero keep their detail: a float alone holds 24 bits of a
// height, offset and all, and would make these six one. A height past a
// float's range counts as infinite.
TEST(gwy, heights_far_from_zero_keep_their_detail) {
  const std::vector<double> z = {1e-3, 1e-3 + 1e-12, 1e-3 + 2e-12, 1e-3 + 3e-12, 1e-3 + 4e-12, 1e-3 + 5.5e-12};
  const converted r = convert(gwy_file(channel(0, "Z", {.data = z})));
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_EQ(r.picture.samples, test::mapped(z));
  EXPECT_NEAR(std::stod(r.picture.texts.at("Gwy::ZMax")), 5.5e-12, 5.5e-12 * 1e-6);

  const converted huge = convert(gwy_file(channel(0, "Z", {.data = {0, 1, 2, 3, 4, -1e300}})));
  ASSERT_EQ(huge.run.status, 0) << huge.run.err;
  EXPECT_EQ(huge.run.err, "stm2bmp: x.gwy: warning: 1 height in the scanned lines was infinite and became 0\n");
  EXPECT_EQ(huge.picture.samples, test::mapped({0, 1, 2, 3, 4, std::numeric_limits<double>::infinity()}));
}

TEST(gwy, a_bad_tree_is_refused_with_its_fault) {
  struct fault_case {
    bytes file;
    std::string message;
  };
  const bytes good = gwy_file(channel(0, "Z"));
  bytes cut = good;
  cut.resize(cut.size() - 20);
  // The field's size two bytes short: its data array runs past its end.
  const bytes components = field_components({});
  const bytes short_field = text("GwyDataField") + u32(static_cast<std::uint32_t>(components.size() - 2)) + components;
  const auto field = [](const field_fixture& f) { return gwy_file(channel(0, "Z", f)); };
  const auto with = [](const bytes& components) { return gwy_file(channel(0, "Z") + components); };
  const fault_case cases[] = {
      // GWYP, the type's 13 bytes and the size's 4 before the components.
      {cut, "its top object (GwyContainer) claims " + std::to_string(good.size() - 21) + " bytes, but " +
                std::to_string(good.size() - 21 - 20) + " are left of what holds it"},
      {test::of("GWYP") + object("GwyDataField", field_components({})), "it holds a GwyDataField, not a GwyContainer"},
      {test::of("GWYP"), "its top object runs past the end of the object that holds it"},
      {gwy_file({}), "holds no image: its container has no data field (/N/data)"},
      // A file of graphs alone.
      {gwy_file(component("/0/graph/graph/1", 'o', object("GwyGraphModel", {}))),
       "holds no image: its container has no data field (/N/data)"},
      {with(component("/0/junk", 'x', {})), "/0/junk has the type 'x', which no Gwyddion file has: it cannot be passed by"},
      {with(component("/0/junk", '\x01', {})), "/0/junk has the type 0x01, which no Gwyddion file has: it cannot be passed by"},
      {with(component("/0/junk", 'D', u32(1000))), "/0/junk holds 1000 items of 8 bytes, past the end of the object that holds it"},
      {with(component("/0/log", 'S', u32(0xFFFFFFFF))), "/0/log holds 4294967295 items, more than the bytes left of its object"},
      {with(component("/0/meta", 'o', text("GwyContainer") + u32(1000))),
       "/0/meta (GwyContainer) claims 1000 bytes, but 0 are left of what holds it"},
      {with(component("/0/note", 's', test::of("no end"))), "/0/note runs past the end of the object that holds it"},
      {gwy_file(component("/0/data", 'o', short_field)), "/0/data data holds 6 items of 8 bytes, past the end of the object that holds it"},
      {field({.data = {1, 2, 3, 4, 5}}), "/0/data holds 5 values, but 3 x 2 samples"},
      {field({.xres = 0, .data = {}}), "/0/data is 0 x 2 samples: each must be 1 or more"},
      {field({.xres = 3, .yres = 1, .data = {1, 2, 3}}), "the header gives 3 x 1 samples: 1 to 32767 samples by 2 to 32767 lines are read"},
      {field({.xreal = 0}), "/0/data is 0 by 2e-09 (xreal by yreal): each must be finite and above 0"},
      {field({.yreal = -1}), "/0/data is 3e-09 by -1 (xreal by yreal): each must be finite and above 0"},
      {field({.xreal = std::numeric_limits<double>::quiet_NaN()}),
       "/0/data is nan by 2e-09 (xreal by yreal): each must be finite and above 0"},
      {field({.yreal = std::numeric_limits<double>::infinity()}),
       "/0/data is 3e-09 by inf (xreal by yreal): each must be finite and above 0"},
      {field({.z = "nm"}), "/0/data si_unit_z is 'nm', a unit with a prefix: a Gwyddion file keeps its values in the unit itself"},
      {field({.xy = "\xC2\xB5m"}),
       "/0/data si_unit_xy is '\xC2\xB5m', a unit with a prefix: a Gwyddion file keeps its values in the unit itself"},
      {field({.z = "m\n"}), "/0/data si_unit_z is no unit this program reads (longer than 64 bytes, or not plain UTF-8 text)"},
      {field({.z = "\xFF"}), "/0/data si_unit_z is no unit this program reads (longer than 64 bytes, or not plain UTF-8 text)"},
      {field({.z = std::string(65, 'm')}), "/0/data si_unit_z is no unit this program reads (longer than 64 bytes, or not plain UTF-8 text)"},
      {field({.more = component("si_unit_z", 'o', unit("A"))}), "/0/data holds si_unit_z twice"},
      {field({.more = component("data", 'D', doubles({}))}), "/0/data holds data twice"},
      {gwy_file(component("/0/data", 'o', object("GwyDataField", component("xres", 'd', f64(3))))),
       "/0/data xres has the type 'd', not 'i'"},
      {gwy_file(component("/0/data", 'o', object("GwyDataField", component("si_unit_xy", 'o', object("GwyString", {}))))),
       "/0/data si_unit_xy is a GwyString, not a GwySIUnit"},
      {gwy_file(component("/0/data", 'o', object("GwyDataField", component("xres", 'i', u32(3))))), "/0/data has no yres"},
      {gwy_file(component("/0/data", 'o', object("GwyDataField", {}))), "/0/data has no xres"},
      {gwy_file(component("/0/data", 'o', object("GwyBrick", {}))), "/0/data is a GwyBrick, not a GwyDataField"},
      {gwy_file(component("/0/data", 's', text("Z"))), "/0/data has the type 's', not 'o' (a GwyDataField)"},
      {with(component("/0/data/title", 'i', u32(1))), "/0/data/title has the type 'i', not 's'"},
      {with(channel(0, "")), "its container holds /0/data twice"},
      {with(component("/0/data/title", 's', text("Y"))), "its container holds /0/data/title twice"},
      {gwy_file(component("/0/data", 'o', data_field({})) + component("/0/data/title", 's', text(std::string(5000, 't')))),
       "/0/data/title is longer than 1024 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const converted r = convert(c.file);
    EXPECT_EQ(r.run.status, 1);
    EXPECT_EQ(r.run.err, "stm2bmp: x.gwy: " + c.message + "\n");
  }
  // What the header keeps stays small, whatever the file holds: 512 data
  // fields are read, one more is refused.
  bytes enough, titles;
  for (int n = 0; n < 512; ++n) {
    enough = enough + channel(n, "");
    titles = titles + component(std::string("/").append(std::to_string(n)).append("/data/title"), 's', text("T"));
  }
  EXPECT_EQ(convert(gwy_file(enough)).run.status, 0);
  EXPECT_EQ(convert(gwy_file(enough + channel(512, ""))).run.err,
            "stm2bmp: x.gwy: its container holds more than 512 data fields\n");
  EXPECT_EQ(convert(gwy_file(titles + component("/512/data/title", 's', text("T")))).run.err,
            "stm2bmp: x.gwy: its container holds more than 512 titles of data fields\n");
  // The older GWYO kind is not this format.
  const converted old = convert(test::of("GWYO") + object("GwyContainer", {}));
  EXPECT_EQ(old.run.status, 1);
  EXPECT_NE(old.run.err.find("x.gwy: not a scan file this program reads ("), std::string::npos) << old.run.err;
}

// The sample: one 128 x 128 channel "Test", 128 by 128 in no unit, heights
// 0 to 0.001 in none, row 0 the top.
TEST(gwy, the_sample_is_its_data_field) {
  const bytes file = test::read_file(std::string(TEST_DATA) + "/gwy_test_128.gwy");
  const std::string s = test::str(file);
  const std::size_t data = s.find(std::string("data\0D", 6)) + 6;
  ASSERT_EQ(file[data] | file[data + 1] << 8 | file[data + 2] << 16 | file[data + 3] << 24, 128 * 128);
  std::vector<double> z;
  double lo = 1, hi = -1;
  for (std::size_t i = 0; i < 128 * 128; ++i) {
    std::uint64_t u = 0;
    for (std::size_t k = 0; k < 8; ++k) u |= std::uint64_t{file[data + 4 + 8 * i + k]} << (8 * k);
    z.push_back(std::bit_cast<double>(u));
    lo = std::min(lo, z.back());
    hi = std::max(hi, z.back());
  }
  EXPECT_EQ(lo, 0);
  EXPECT_DOUBLE_EQ(hi, 0.001);
  test::scratch_dir dir;
  test::write_file(dir / "gwy_test_128.gwy", file);
  const auto r = test::run_in(dir, {"--level", "none", "--format", "png16", "gwy_test_128.gwy", "f"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "gwy_test_128.gwy: Test forward, 128 x 128 samples, 128 x 128 (no unit), levelled by none -> "
                   "gwy_test_128f-16.png\n");
  const test::scan_picture p = test::read_scan_picture(dir / "gwy_test_128f-16.png");
  ASSERT_EQ(p.width, 128u);
  ASSERT_EQ(p.height, 128u);
  // Within one step of 65535: the passes hold a height as a float.
  const std::vector<std::uint16_t> expected = test::mapped(z);
  int most = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) most = std::max(most, std::abs(p.samples[i] - expected[i]));
  EXPECT_LE(most, 1);
  EXPECT_FALSE(p.has_scale);
  EXPECT_EQ(p.texts.at("Gwy::XReal"), "128");
  EXPECT_EQ(p.texts.at("Gwy::YReal"), "128");
  EXPECT_EQ(p.texts.at("Gwy::XYUnit"), "");
  EXPECT_EQ(p.texts.at("Gwy::ZUnit"), "");
  EXPECT_NEAR(std::stod(p.texts.at("Gwy::ZMax")), 0.001, 1e-10);
  const auto info = test::run_in(dir, {"--info", "gwy_test_128.gwy"});
  EXPECT_EQ(info.out, "gwy_test_128.gwy: Gwyddion GWY (float64)\n  128 x 128 samples, 128 x 128 (no unit)\n"
                      "  128 of 128 lines scanned\n  channels: Test (no unit, forward)\n");
}

// A scale bar measures metres: on a picture whose size has no unit there is
// none to draw, and the picture is the one without it.
TEST(gwy, a_size_in_no_unit_gets_no_scale_bar) {
  std::vector<double> slope(64 * 48);
  for (std::size_t i = 0; i < slope.size(); ++i) slope[i] = static_cast<double>(i % 64 + i / 64) * 1e-10;
  for (const std::string xy : {"m", ""}) {
    SCOPED_TRACE(xy);
    test::scratch_dir dir;
    test::write_file(dir / "x.gwy", gwy_file(channel(0, "Z", {.xres = 64, .yres = 48, .xreal = 64e-9, .yreal = 48e-9,
                                                               .xy = xy, .data = slope})));
    ASSERT_EQ(test::run_in(dir, {"--level", "none", "x.gwy", "f"}).status, 0);
    const bytes plain = test::read_file(dir / "xf.png");
    const auto r = test::run_in(dir, {"--level", "none", "--scale-bar", "x.gwy", "f"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file(dir / "xf.png") == plain, xy.empty());
  }
}
