// The scan files end to end: small Nanonis and Createc files made here,
// every fault of a header, what a file is told to be by its first bytes, and
// the real samples in data/, each picture read back by libspng.
#include "formats/scan_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace {

using test::bytes;
const float not_a_number = std::numeric_limits<float>::quiet_NaN();
const float infinity = std::numeric_limits<float>::infinity();

// A plane as stored: rows one after the other.
using plane = std::vector<float>;

void put_f32be(bytes& out, float v) {
  const auto u = std::bit_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(u >> (24 - 8 * i)));
}
void put_f32le(bytes& out, float v) {
  const auto u = std::bit_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

void put_f64(bytes& out, double v, bool big) {
  const auto u = std::bit_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(u >> (big ? 56 - 8 * i : 8 * i)));
}

// The header of a Nanonis file; `keys` replace or (with an empty value)
// drop the usual keys. The samples are stored as `type` says (SCANIT_TYPE's
// words), whatever the keys make the header say.
struct sxm_fixture {
  int samples = 3, lines = 2;
  std::string dir = "down";
  std::string channels = "\t14\tZ\tm\tboth\t1.000E+0\t0.000E+0\n";
  std::map<std::string, std::optional<std::string>> keys = {};
  std::string type = "FLOAT MSBFIRST";
};

bytes sxm_file(const sxm_fixture& s, const std::vector<plane>& planes) {
  std::vector<std::pair<std::string, std::string>> keys = {
      {"NANONIS_VERSION", "2"},
      {"SCANIT_TYPE", "              " + s.type.substr(0, s.type.find(' ')) + "            " +
                          s.type.substr(s.type.find(' ') + 1)},
      {"SCAN_PIXELS", "       " + std::to_string(s.samples) + "       " + std::to_string(s.lines)},
      {"SCAN_RANGE", "           3.000000E-9           2.000000E-9"},
      {"SCAN_DIR", s.dir},
      {"DATA_INFO", "\tChannel\tName\tUnit\tDirection\tCalibration\tOffset\n" + s.channels}};
  std::string head;
  for (auto& [key, value] : keys) {
    const auto changed = s.keys.find(key);
    if (changed != s.keys.end() && !changed->second) continue;
    head += ":" + key + ":\n" + (changed != s.keys.end() ? *changed->second : value) + "\n";
  }
  head += ":SCANIT_END:\n\n\n\x1A\x04";
  bytes out = test::of(head);
  for (const plane& p : planes)
    for (float v : p) {
      if (s.type == "FLOAT MSBFIRST") put_f32be(out, v);
      if (s.type == "FLOAT LSBFIRST") put_f32le(out, v);
      if (s.type.starts_with("DOUBLE")) put_f64(out, v, s.type.ends_with("MSBFIRST"));
    }
  return out;
}

// A Createc file of one variant: "[Parameter]", "[Paramet32]" or "[Paramco32]".
struct createc_fixture {
  std::string variant = "[Paramco32]";
  int samples = 3, lines = 2;
  std::string more = "Channels / Channels=2\r\nChannelselectval / Channelselectval=1\r\n";
  std::string dac = "20bit";
  int level = 6;  // zlib's; 0 stores the data as it is
  std::string lengths = "Length x[A]=30\r\nLength y[A]=20\r\n";
};

std::string createc_text(const createc_fixture& s) {
  return s.variant + "\r\nNum.X / Num.X=" + std::to_string(s.samples) + "\r\nNum.Y / Num.Y=" +
         std::to_string(s.lines) + "\r\n" + s.lengths + "DAC-Type=" + s.dac +
         "\r\nGainZ / GainZ=10\r\nZPiezoconst / ZPiezoconst= 19.20\r\n" + s.more;
}

bytes deflated(const bytes& raw, int level = 6) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), level), Z_OK);
  out.resize(size);
  return out;
}

bytes createc_file(const createc_fixture& s, const std::vector<plane>& planes) {
  bytes out = test::of(createc_text(s));
  bytes data;
  if (s.variant == "[Parameter]") {
    out.resize(16386, 0);
    for (const plane& p : planes)
      for (float v : p) {
        const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
        data.push_back(static_cast<std::uint8_t>(u & 0xFF));
        data.push_back(static_cast<std::uint8_t>(u >> 8));
      }
  } else {
    if (s.variant == "[Paramco32]") put_f32le(data, 12345);  // the float before the planes
    for (const plane& p : planes)
      for (float v : p) put_f32le(data, v);
    put_f32le(data, 7);  // spare floats after them
    put_f32le(data, 8);
  }
  if (s.variant == "[Paramco32]") {
    const std::string mark = "DATA";
    out.insert(out.end(), mark.begin(), mark.end());
    data = deflated(data, s.level);
  } else if (s.variant == "[Paramet32]") {
    out.resize(16388, 0);
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A PNG read back: its size, its samples top row first, its text chunks,
// its physical size, and the bytes of its pCAL chunk.
struct png {
  std::uint32_t width = 0, height = 0;
  int depth = 0;
  std::vector<std::uint16_t> samples;
  std::map<std::string, std::string> texts;
  bool has_scale = false;
  double x_real = 0, y_real = 0;
  std::string pcal;
};

png read_png(const std::string& path) {
  png p;
  const bytes file = test::read_file(path);
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_option(ctx, SPNG_KEEP_UNKNOWN_CHUNKS, 1);
  spng_set_png_buffer(ctx, file.data(), file.size());
  spng_ihdr ihdr{};
  std::size_t size = 0;
  EXPECT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  EXPECT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_RAW, &size), 0);
  bytes image(size);
  EXPECT_EQ(spng_decode_image(ctx, image.data(), size, SPNG_FMT_RAW, 0), 0);
  p.width = ihdr.width;
  p.height = ihdr.height;
  p.depth = ihdr.bit_depth;
  if (p.depth == 16) {
    for (std::size_t i = 0; i + 1 < image.size(); i += 2)
      p.samples.push_back(static_cast<std::uint16_t>(image[i] << 8 | image[i + 1]));
  } else {
    p.samples.assign(image.begin(), image.end());
  }
  std::uint32_t n = 0;
  if (spng_get_text(ctx, nullptr, &n) == 0) {
    std::vector<spng_text> texts(n);
    spng_get_text(ctx, texts.data(), &n);
    for (const spng_text& t : texts) p.texts[t.keyword] = std::string(t.text, t.length);
  }
  // libspng keeps sCAL as a chunk it does not know (and drops pCAL: that one
  // is read from the file's bytes below).
  std::uint32_t chunks = 0;
  if (spng_get_unknown_chunks(ctx, nullptr, &chunks) == 0) {
    std::vector<spng_unknown_chunk> found(chunks);
    spng_get_unknown_chunks(ctx, found.data(), &chunks);
    for (const spng_unknown_chunk& c : found) {
      const std::string type(reinterpret_cast<const char*>(c.type), 4);
      const std::string data(static_cast<const char*>(c.data), c.length);
      if (type != "sCAL" || data.empty()) continue;
      p.has_scale = data[0] == '\x01';  // metres
      const std::size_t zero = data.find('\0');
      p.x_real = std::stod(data.substr(1, zero - 1));
      p.y_real = std::stod(data.substr(zero + 1));
    }
  }
  spng_ctx_free(ctx);
  const std::string all = test::str(file);
  if (const std::size_t at = all.find("pCAL"); at != std::string::npos && at >= 4) {
    std::size_t length = 0;
    for (std::size_t i = at - 4; i < at; ++i) length = length << 8 | file[i];
    p.pcal = all.substr(at + 4, length);
  }
  return p;
}

// The mapping of the heights onto 16 bits, worked out here from the heights.
std::vector<std::uint16_t> mapped(const std::vector<float>& z) {
  double lo = INFINITY, hi = -INFINITY;
  for (float v : z)
    if (std::isfinite(v)) {
      lo = std::min(lo, double{v});
      hi = std::max(hi, double{v});
    }
  std::vector<std::uint16_t> q;
  for (float v : z)
    q.push_back(!std::isfinite(v) || hi == lo ? 0
                                              : static_cast<std::uint16_t>(std::round((double{v} - lo) * 65535 / (hi - lo))));
  return q;
}

// Rows of `z` (width `w`) bottom up: the picture of a plane stored bottom row first.
template <typename T>
std::vector<T> flipped(const std::vector<T>& z, std::size_t w) {
  std::vector<T> out;
  for (std::size_t r = z.size() / w; r-- > 0;)
    out.insert(out.end(), z.begin() + static_cast<std::ptrdiff_t>(r * w), z.begin() + static_cast<std::ptrdiff_t>((r + 1) * w));
  return out;
}

test::run_result run(const test::scratch_dir& dir, const std::vector<std::string>& args) {
  test::run_options opts;
  opts.args = args;
  return test::run_program(dir.path(), "", opts);
}

const plane forward_3x2 = {0, 1, 2, 3, 4, 5};
// The same heights as the forward plane, stored right to left.
const plane backward_3x2 = {2, 1, 0, 5, 4, 3};

}  // namespace

TEST(scan_file, operands_that_name_scan_files) {
  for (const char* name : {"a.sxm", "A.SXM", "x.Dat", "./12", "dir/7", "A230101.121030.dat"})
    EXPECT_TRUE(stm2bmp::is_scan_operand(name)) << name;
  for (const char* name : {"12", "sxm", "a.sxm.", "dat", "-3", "1.5"}) EXPECT_FALSE(stm2bmp::is_scan_operand(name)) << name;
}

// The picture's top row is the top of the scanned area, and a backward plane
// shows the way round the forward one does: a 3 x 2 scan in every direction.
TEST(scan_file, rows_and_directions_come_out_the_right_way_round) {
  struct way_case {
    std::string what;
    bytes file;
    std::string name;
    char bias;
    std::vector<float> top_first;  // the picture's heights, top row first
  };
  const std::vector<float> top_down = forward_3x2, bottom_up = flipped(forward_3x2, 3);
  const way_case cases[] = {
      {"sxm down forward", sxm_file({}, {forward_3x2, backward_3x2}), "s.sxm", 'f', top_down},
      {"sxm down backward", sxm_file({}, {forward_3x2, backward_3x2}), "s.sxm", 'b', top_down},
      {"sxm up forward", sxm_file({.dir = "up"}, {forward_3x2, backward_3x2}), "s.sxm", 'f', bottom_up},
      {"sxm up backward", sxm_file({.dir = "up"}, {forward_3x2, backward_3x2}), "s.sxm", 'b', bottom_up},
      {"createc 16-bit", createc_file({.variant = "[Parameter]"}, {forward_3x2, forward_3x2}), "c.dat", 'b', top_down},
      {"createc float", createc_file({.variant = "[Paramet32]"}, {forward_3x2, forward_3x2}), "c.dat", 'f', top_down},
      {"createc compressed", createc_file({}, {forward_3x2, forward_3x2}), "c.dat", 'b', top_down},
      // Version 1 gives lines first.
      {"sxm version 1", sxm_file({.keys = {{"NANONIS_VERSION", "1"}, {"SCAN_PIXELS", "2 3"}}}, {forward_3x2, backward_3x2}),
       "s.sxm", 'f', top_down},
      // Counts are two's complement: -3 is the lowest.
      {"createc 16-bit below zero", createc_file({.variant = "[Parameter]"}, {{-3, -2, -1, 0, 1, 2}, forward_3x2}),
       "c.dat", 'f', {-3, -2, -1, 0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir dir;
    test::write_file(dir / c.name, c.file);
    const auto r = run(dir, {"--level", "none", "--format", "png16", c.name, std::string(1, c.bias)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string picture = c.name.substr(0, 1) + c.bias + "-16.png";
    const png p = read_png(dir / picture);
    EXPECT_EQ(p.width, 3u);
    EXPECT_EQ(p.height, 2u);
    EXPECT_EQ(p.samples, mapped(c.top_first));
    // Nothing but the scan file and its picture: the intermediates were unnamed.
    EXPECT_EQ(test::snapshot(dir.path()).size(), 2u);
  }
}

// The same heights in every variant give the same picture; a channel is
// picked by its name, in any case.
TEST(scan_file, channels_are_picked_by_name) {
  const plane current = {5, 0, 5, 0, 5, 1};
  struct channel_case {
    std::string what;
    bytes file;
    std::vector<std::string> args;
    std::vector<float> heights;
  };
  const std::string two = "\t14\tZ\tm\tboth\t1\t0\n\t0\tCurrent\tA\tforward\t1\t0\n";
  const createc_fixture four{.more = "Channels / Channels=4\r\nChannelselectval / Channelselectval=3\r\n"};
  const channel_case cases[] = {
      {"sxm Z", sxm_file({.channels = two}, {forward_3x2, backward_3x2, current}), {}, forward_3x2},
      {"sxm current", sxm_file({.channels = two}, {forward_3x2, backward_3x2, current}), {"--channel", "CURRENT"}, current},
      // Createc: Z forward, current forward, Z backward, current backward.
      {"createc current", createc_file(four, {forward_3x2, current, backward_3x2, backward_3x2}), {"--channel", "current"}, current},
      {"createc z", createc_file(four, {forward_3x2, current, backward_3x2, backward_3x2}), {"--channel", "z"}, forward_3x2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir dir;
    test::write_file(dir / "x.sxm", c.file);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--level", "none", "--format", "png16", "x.sxm", "f"});
    const auto r = run(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_png(dir / "xf-16.png").samples, mapped(c.heights));
  }
}

// An unfinished scan: the lines never reached are left out, with a warning,
// and a non-finite height inside the scanned lines becomes 0, with another.
// The picture's height in metres is the scanned part's.
TEST(scan_file, an_unfinished_scan_keeps_its_scanned_lines) {
  const float n = not_a_number;
  const plane z = {n, 1, 2, 3, 4, 5, n, n, n, n, n, n};
  test::scratch_dir dir;
  test::write_file(dir / "u.sxm", sxm_file({.lines = 4}, {z, z}));
  const auto r = run(dir, {"--level", "none", "--format", "png16", "u.sxm", "f"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "stm2bmp: u.sxm: warning: 2 of 4 lines were scanned; the others are left out\n"
            "stm2bmp: u.sxm: warning: 1 height in the scanned lines was not a number and became 0\n");
  const png p = read_png(dir / "uf-16.png");
  EXPECT_EQ(p.height, 2u);
  EXPECT_EQ(p.samples, mapped({n, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(p.has_scale);
  EXPECT_DOUBLE_EQ(p.x_real, 3e-9);
  EXPECT_DOUBLE_EQ(p.y_real, 1e-9);
  EXPECT_EQ(p.texts.at("Gwy::YReal"), "1e-09");
}

// A non-finite height in the scanned lines becomes 0, and the warning tells
// the heights that were not a number from the infinite ones; the range is
// the finite heights'.
TEST(scan_file, non_finite_heights_are_counted_by_their_kind) {
  const float n = not_a_number, inf = infinity;
  struct nonfinite_case {
    plane z;
    std::string warning;
  };
  const nonfinite_case cases[] = {
      {{n, 1, 2, 3, 4, 5}, "1 height in the scanned lines was not a number and became 0"},
      {{n, 1, n, 3, n, 5}, "3 heights in the scanned lines were not a number and became 0"},
      {{0, 1, inf, 3, 4, 5}, "1 height in the scanned lines was infinite and became 0"},
      {{-inf, 1, 2, 3, 4, inf}, "2 heights in the scanned lines were infinite and became 0"},
      {{n, inf, n, 3, 4, 5}, "2 heights in the scanned lines were not a number and 1 was infinite; they became 0"},
      {{n, inf, 2, 3, -inf, 5}, "1 height in the scanned lines was not a number and 2 were infinite; they became 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    test::scratch_dir dir;
    test::write_file(dir / "u.sxm", sxm_file({}, {c.z, c.z}));
    const auto r = run(dir, {"--level", "none", "--format", "png16", "u.sxm", "f"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "stm2bmp: u.sxm: warning: " + c.warning + "\n");
    EXPECT_EQ(read_png(dir / "uf-16.png").samples, mapped(c.z));
  }
}

// A Createc file says how many lines were scanned (ImageYPosMax - 1): the
// picture holds those, from the top of the area.
TEST(scan_file, a_createc_file_keeps_the_lines_it_says_were_scanned) {
  test::scratch_dir dir;
  const plane z = {0, 1, 2, 3, 4, 5, 9, 9, 9, 9, 9, 9};
  const createc_fixture three_of_four{.lines = 4, .more = "Channels=2\r\nChannelselectval=1\r\nImageYPosMax=3\r\n"};
  test::write_file(dir / "c.dat", createc_file(three_of_four, {z, z}));
  const auto r = run(dir, {"--level", "none", "--format", "png16", "c.dat", "f"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "stm2bmp: c.dat: warning: 2 of 4 lines were scanned; the others are left out\n");
  const png p = read_png(dir / "cf-16.png");
  EXPECT_EQ(p.height, 2u);
  EXPECT_EQ(p.samples, mapped({0, 1, 2, 3, 4, 5}));
  EXPECT_DOUBLE_EQ(p.y_real, 1e-9);
}

// A Createc channel's unit and scale as its header gives them: a height in
// metres, 20 / 2^bits x GainZ x ZPiezoconst angstrom a count; a current in
// amperes, 20 / 2^bits / 10^GainPre a count (bits from DAC-Type); the other
// quantities, and a current without its gain, in counts.
TEST(scan_file, createc_channels_have_the_units_their_header_gives) {
  struct channel_unit {
    std::string name, unit;
    double scale;
  };
  struct unit_case {
    std::string what;
    createc_fixture fixture;
    std::vector<channel_unit> channels;
  };
  const std::string three = "Channels=3\r\nChannelselectval=7\r\n";
  const double z20 = 20.0 / 1048576 * 10 * 19.2 * 1e-10, z16 = 20.0 / 65536 * 10 * 19.2 * 1e-10;
  const unit_case cases[] = {
      {"20 bits, gain 10^9", {.more = three + "Gainpreamp / GainPre 10^=9\r\n"},
       {{"Z", "m", z20}, {"Current", "A", 20.0 / 1048576 / 1e9}, {"Signal4", "counts", 1}}},
      {"16 bits, gain 10^8", {.more = three + "Gainpreamp / GainPre 10^=8\r\n", .dac = "16bit"},
       {{"Z", "m", z16}, {"Current", "A", 20.0 / 65536 / 1e8}, {"Signal4", "counts", 1}}},
      {"no gain", {.more = three}, {{"Z", "m", z20}, {"Current", "counts", 1}, {"Signal4", "counts", 1}}},
      {"no converter bits", {.more = three + "GainPre 10^=9\r\n", .dac = "none"},
       {{"Z", "counts", 1}, {"Current", "counts", 1}, {"Signal4", "counts", 1}}},
      // A height scale of 0 would make every height 0 m: counts instead.
      {"a height factor of 0", {.more = three + "Dacto[A]z=0\r\n", .dac = "none"},
       {{"Z", "counts", 1}, {"Current", "counts", 1}, {"Signal4", "counts", 1}}},
      {"the height factor alone", {.more = three + "Dacto[A]z=0.5\r\n", .dac = "none"},
       {{"Z", "m", 0.5 * 10 * 1e-10}, {"Current", "counts", 1}, {"Signal4", "counts", 1}}},
      // 10^400 is past a double: no scale, rather than an infinite one.
      {"a gain past reason", {.more = three + "GainPre 10^=400\r\n"},
       {{"Z", "m", z20}, {"Current", "counts", 1}, {"Signal4", "counts", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir dir;
    test::write_file(dir / "c.dat", createc_file(c.fixture, {forward_3x2, forward_3x2, forward_3x2}));
    stm2bmp::file_reader in(dir / "c.dat", "no scan");
    const stm2bmp::scan_header h = stm2bmp::read_scan_header(in);
    ASSERT_EQ(h.channels.size(), c.channels.size());
    for (std::size_t i = 0; i < c.channels.size(); ++i) {
      EXPECT_EQ(h.channels[i].name, c.channels[i].name);
      EXPECT_EQ(h.channels[i].unit, c.channels[i].unit) << c.channels[i].name;
      EXPECT_NEAR(h.channels[i].scale, c.channels[i].scale, c.channels[i].scale * 1e-12) << c.channels[i].name;
    }
  }
}

// What a picture of a scan file says of it, in both PNGs; a bitmap when asked.
TEST(scan_file, pictures_carry_the_physical_scales) {
  test::scratch_dir dir;
  test::write_file(dir / "A1.dat", createc_file({}, {forward_3x2, forward_3x2}));
  ASSERT_EQ(run(dir, {"--format", "png16", "--level", "none", "A1.dat", "b"}).status, 0);
  ASSERT_EQ(run(dir, {"--palette", "gold", "A1.dat", "f"}).status, 0);
  ASSERT_EQ(run(dir, {"--format", "bmp", "A1.dat", "f"}).status, 0);
  EXPECT_TRUE(test::exists(dir / "A1f.bmp"));
  const png deep = read_png(dir / "A1b-16.png"), flat = read_png(dir / "A1f.png");
  for (const png* p : {&deep, &flat}) {
    EXPECT_TRUE(p->has_scale);
    EXPECT_DOUBLE_EQ(p->x_real, 3e-9);
    EXPECT_DOUBLE_EQ(p->y_real, 2e-9);
    EXPECT_EQ(p->texts.at("File"), "A1.dat");
    EXPECT_EQ(p->texts.at("Channel"), "Z");
  }
  EXPECT_EQ(deep.texts.at("Direction"), "backward");
  EXPECT_EQ(flat.texts.at("Direction"), "forward");
  EXPECT_EQ(flat.texts.count("Gwy::ZMax"), 0u);
  EXPECT_EQ(flat.pcal, "");
  // 5 counts of 20 / 2^20 x 10 x 19.2 angstrom: 65535 steps of the 16-bit PNG.
  const double range = 5 * 20.0 / 1048576 * 10 * 19.2 * 1e-10;
  EXPECT_NEAR(std::stod(deep.texts.at("Gwy::ZMax")), range, range * 1e-9);
  const std::map<std::string, std::string> keys = {{"Gwy::XReal", "3e-09"}, {"Gwy::YReal", "2e-09"},
                                                   {"Gwy::XYUnit", "m"},    {"Gwy::ZMin", "0"},
                                                   {"Gwy::ZUnit", "m"},     {"Gwy::Title", "Z"}};
  for (const auto& [key, value] : keys) EXPECT_EQ(deep.texts.at(key), value) << key;
  // pCAL: name, x0 0, x1 65535, linear, 2 parameters, unit, 0 and the range.
  const std::string zero(1, '\0');
  const std::string head = "Z" + zero + std::string("\0\0\0\0\0\0\xFF\xFF\0\x02", 10) + "m" + zero + "0" + zero;
  ASSERT_EQ(deep.pcal.substr(0, head.size()), head);
  EXPECT_NEAR(std::stod(deep.pcal.substr(head.size())), range, range * 1e-9);
}

// --info says what each file holds and touches nothing.
TEST(scan_file, info_describes_and_touches_nothing) {
  test::scratch_dir dir;
  const std::string two = "\t14\tZ\tm\tboth\t1\t0\n\t0\tCurrent\tA\tforward\t1\t0\n";
  const float n = not_a_number;
  const plane z = {0, 1, 2, 3, 4, 5, n, n, n, n, n, n};
  test::write_file(dir / "s.sxm", sxm_file({.lines = 4, .channels = two}, {z, plane(12, 1), plane(12, 2)}));
  test::write_file(dir / "c.dat", createc_file({.more = "Channels=2\r\nChannelselectval=1\r\nImageYPosMax=2\r\n"},
                                               {forward_3x2, forward_3x2}));
  const auto before = test::snapshot(dir.path());
  const auto r = run(dir, {"--info", "s.sxm", "c.dat", "none.sxm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "s.sxm: Nanonis SXM (big-endian float32)\n"
            "  3 x 4 samples, 3 x 2 nm (3e-09 x 2e-09 m)\n"
            "  scanned down, 2 of 4 lines scanned\n"
            "  channels: Z (m, forward and backward), Current (A, forward)\n"
            "c.dat: Createc DAT [Paramco32] (compressed float32)\n"
            "  3 x 2 samples, 3 x 2 nm (3e-09 x 2e-09 m)\n"
            "  scanned down, 1 of 2 lines scanned\n"
            "  channels: Z (m, forward and backward)\n");
  EXPECT_EQ(r.err, "stm2bmp: none.sxm cannot be opened: No such file or directory\n");
  EXPECT_EQ(test::snapshot(dir.path()), before);
}

// Every fault of a scan file: one line naming the file and the fault, status
// 1, and no picture at all; in a batch the other scans go on.
TEST(scan_file, bad_files_are_refused_with_their_fault) {
  struct fault_case {
    std::string name;
    bytes file;
    std::vector<std::string> args;
    std::string message;
  };
  // The stream cut inside the first plane: the float before it and 1312
  // samples inflate, then the file ends.
  bytes truncated = test::of(createc_text({.samples = 512, .lines = 512}) + "DATA");
  {
    bytes part;
    for (int i = 0; i < 1 + 1312; ++i) put_f32le(part, static_cast<float>(i % 7));
    bytes out(compressBound(static_cast<uLong>(part.size())) + 64);
    z_stream z{};
    deflateInit(&z, 6);
    z.next_in = part.data();
    z.avail_in = static_cast<uInt>(part.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    truncated.insert(truncated.end(), out.begin(), out.end());
  }
  bytes damaged = createc_file({}, {forward_3x2, forward_3x2});
  // The first block's header after the zlib header: type 3, which no stream has.
  damaged[test::str(damaged).find("DATA\x78") + 6] = 0x07;
  bytes no_mark = createc_file({}, {forward_3x2, forward_3x2});
  const std::size_t mark = test::str(no_mark).find("DATA");
  no_mark[mark] = 'X';
  const bytes header_only = sxm_file({}, {});
  const bytes cut_header(header_only.begin(), header_only.begin() + 40);
  const fault_case cases[] = {
      {"x.sxm", sxm_file({.keys = {{"SCAN_PIXELS", std::nullopt}}}, {forward_3x2, backward_3x2}), {},
       "x.sxm: SCAN_PIXELS missing from the header"},
      {"x.sxm", sxm_file({}, {forward_3x2}), {}, "x.sxm: the file holds 24 bytes of data, the header's channels need 48"},
      {"x.sxm", sxm_file({.samples = 40000, .lines = 40000}, {}), {},
       "x.sxm: the header gives 40000 x 40000 samples: 1 to 32767 samples by 2 to 32767 lines are read"},
      {"x.sxm", sxm_file({.samples = 1 << 20, .lines = 1 << 20}, {}), {},
       "x.sxm: the header gives 1048576 x 1048576 samples: 1 to 32767 samples by 2 to 32767 lines are read"},
      {"x.sxm", cut_header, {}, "x.sxm: no end of the header (:SCANIT_END: and the bytes 1A 04) in its first 1048576 bytes"},
      {"x.sxm", sxm_file({.keys = {{"SCAN_PIXELS", "3 two"}}}, {}), {}, "x.sxm: SCAN_PIXELS is not two whole numbers"},
      {"x.sxm", sxm_file({.keys = {{"SCAN_DIR", "sideways"}}}, {forward_3x2, backward_3x2}), {},
       "x.sxm: SCAN_DIR is 'sideways', not up or down"},
      {"x.sxm", sxm_file({}, {plane(6, not_a_number), plane(6, not_a_number)}), {}, "x.sxm: the plane Z forward holds no finite height"},
      {"x.sxm", sxm_file({}, {{1, 2, 3, not_a_number, not_a_number, not_a_number}, forward_3x2}), {},
       "x.sxm: only 1 of 2 lines of the plane Z forward was scanned: a picture needs 2"},
      {"x.sxm", sxm_file({}, {forward_3x2, backward_3x2}), {"--channel", "height"}, "x.sxm: no channel named 'height'; it has Z"},
      {"x.sxm", sxm_file({.channels = "\t14\tZ\tm\tforward\t1\t0\n"}, {forward_3x2}), {"b"},
       "x.sxm: channel Z has no backward plane"},
      {"A1.dat", truncated, {}, "A1.dat: compressed data ends after 1312 of 512 x 512 samples of channel 1"},
      {"A1.dat", damaged, {}, "A1.dat: compressed data is damaged after 0 of 3 x 2 samples of channel 1"},
      {"A1.dat", no_mark, {}, "A1.dat: no DATA mark before compressed data in the first 16388 bytes"},
      {"A1.dat", createc_file({.variant = "[Paramet32]"}, {forward_3x2}), {},
       "A1.dat: the file holds 32 bytes of data, the header's channels need 48"},
      {"A1.dat", test::of("[Paramet32]\r\nNum.Y=2\r\n"), {}, "A1.dat: Num.X missing from the header"},
      {"A1.dat", test::of("[Paramco32]\r\nNum.X=3\r\nNum.Y=two\r\nDATA\x78"), {}, "A1.dat: Num.Y is not a whole number"},
      // The header says no line was scanned (ImageYPosMax is the lines scanned + 1).
      {"A1.dat", createc_file({.more = "Channels=1\r\nImageYPosMax=1\r\n"}, {forward_3x2}), {},
       "A1.dat: recorded no scan line (0 of 2 lines scanned)"},
      {"A1.dat", createc_file({.variant = "[Paramet32]", .more = "ImageYPosMax=1\r\n"}, {forward_3x2}), {},
       "A1.dat: recorded no scan line (0 of 2 lines scanned)"},
      {"A1.dat", test::of("Experiment\tbias spectroscopy\t\r\nSaved Date\t01.01.2000 00:00:00\t\r\n"), {},
       "A1.dat: a Nanonis spectrum, not a scan image"},
      {"A1.dat", test::of("Experiment\tHistory Data\r\n"), {}, "A1.dat: a Nanonis data file, not a scan image"},
      {"A1.dat", test::of("PK\x03\x04 not a scan"), {},
       "A1.dat: not a scan file this program reads (it starts neither with :NANONIS_VERSION: nor with [Parameter], "
       "[Paramet32], [Paramco32], ONTMATRX0101TLKB, STiMage 005. in UTF-16, WSxM file copyright or GWYP)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    test::scratch_dir dir;
    test::write_file(dir / c.name, c.file);
    std::vector<std::string> args = c.args;
    const bool backward = !args.empty() && args.back() == "b";
    if (backward) args.pop_back();
    args.insert(args.end(), {"--format", "png16", c.name, backward ? "b" : "f"});
    const auto r = run(dir, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "stm2bmp: " + c.message + "\n");
    EXPECT_EQ(test::snapshot(dir.path()).size(), 1u) << "only the scan file is there";
  }
  // A batch goes on past a bad file, and says why it failed.
  test::scratch_dir dir;
  test::write_file(dir / "bad.sxm", sxm_file({}, {forward_3x2}));
  test::write_file(dir / "good.sxm", sxm_file({}, {forward_3x2, backward_3x2}));
  test::put_scan(dir, "1", 3, 2, test::ramp_image(3, 2));
  const auto r = run(dir, {"--all", "f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "stm1f.bmp\nbad.sxm: not converted\n"
            "good.sxm: Z forward, 3 x 2 samples, 3 x 2 nm, levelled by plane (auto) -> goodf.png\n");
  EXPECT_NE(r.err.find("\n  bad.sxm: the file holds 24 bytes of data"), std::string::npos) << r.err;
  EXPECT_TRUE(test::exists(dir / "goodf.png"));
  EXPECT_FALSE(test::exists(dir / "badf.png"));
}

namespace {

// Where a Createc file's zlib stream starts.
std::size_t stream_start(const bytes& file) { return test::str(file).find("DATA\x78") + 4; }

// A Createc file whose stream, past its zlib header, holds `compressed`
// bytes that are never inflated: the header alone says too much.
bytes createc_claiming(const createc_fixture& s, std::size_t compressed) {
  bytes out = test::of(createc_text(s) + "DATA");
  const bytes zeros = deflated(bytes(compressed, 0), 9);  // zeros, deflated as far as they go
  out.insert(out.end(), zeros.begin(), zeros.end());
  return out;
}

}  // namespace

// The files that once converted to a wrong picture with status 0, each
// refused with its reason in either direction, kept intermediates or not,
// and nothing left but the scan file itself: no picture, no level.bin.
TEST(scan_file, what_cannot_be_read_right_is_refused) {
  struct refusal_case {
    std::string what;
    std::string name;
    bytes file;
    std::string message;     // of every run
    std::string backward;    // of a backward run, where it differs
    std::vector<std::string> faults = {};  // the fault shim's settings
  };
  const createc_fixture both{.samples = 512, .lines = 2, .more = "Channels=2\r\nChannelselectval=1\r\n", .level = 0};
  plane f(1024), b(1024);
  for (std::size_t i = 0; i < f.size(); ++i) {
    f[i] = static_cast<float>(i % 37);
    b[i] = static_cast<float>(i % 41);
  }
  // 64 bytes flipped in the middle of the backward plane, stored as it is:
  // the stream stays a stream, and only its check tells.
  bytes flipped_mid = createc_file(both, {f, b});
  const std::size_t data = stream_start(flipped_mid) + 2 + 5 + 4;  // zlib and stored block headers, the first float
  for (std::size_t i = 0; i < 64; ++i) flipped_mid[data + 4096 + 2048 + i] ^= 0xFF;
  // The check itself changed.
  bytes flipped_check = createc_file(both, {f, b});
  flipped_check[flipped_check.size() - 2] ^= 0x01;
  // Inflated: 4 bytes before the planes, 2 x 4096 of them, 2 spare floats.
  const std::string fails = "A1.dat: compressed data fails its check at its end, 8204 bytes in: it is damaged, "
                            "and no plane of it can be trusted";
  // A header of 32767 x 32767 samples in four planes over 96 KiB of data,
  // and over a little data in one plane.
  const createc_fixture huge{.samples = 32767, .lines = 32767, .more = "Channels=4\r\nChannelselectval=3\r\n"};
  const bytes bomb = createc_claiming(huge, std::size_t{96} << 20);
  const std::string bomb_data = std::to_string(bomb.size() - stream_start(bomb));
  const createc_fixture one_huge{.samples = 32767, .lines = 32767, .more = "Channels=2\r\nChannelselectval=1\r\n"};
  const std::string area = "the header gives the scanned area as ";
  const refusal_case cases[] = {
      {"an integer SCANIT_TYPE", "x.sxm",
       sxm_file({.keys = {{"SCANIT_TYPE", "       INT         MSBFIRST"}}}, {forward_3x2, backward_3x2}),
       "x.sxm: SCANIT_TYPE is 'INT MSBFIRST': integer samples are not read (the header gives neither their width nor "
       "their worth in the channel's unit)", ""},
      {"doubles that the file does not hold", "x.sxm",
       sxm_file({.keys = {{"SCANIT_TYPE", "DOUBLE LSBFIRST"}}}, {forward_3x2, backward_3x2}),
       "x.sxm: the file holds 48 bytes of data, the header's channels need 96", ""},
      {"a byte order of no name", "x.sxm",
       sxm_file({.keys = {{"SCANIT_TYPE", "FLOAT MIDDLEFIRST"}}}, {forward_3x2, backward_3x2}),
       "x.sxm: SCANIT_TYPE is 'FLOAT MIDDLEFIRST', not FLOAT or DOUBLE followed by MSBFIRST or LSBFIRST", ""},
      {"a range of 0", "x.sxm", sxm_file({.keys = {{"SCAN_RANGE", "0.000000E+0 2.000000E-9"}}}, {forward_3x2, backward_3x2}),
       "x.sxm: " + area + "0 x 2e-09 m: each side must be a length above 0", ""},
      {"a range below 0", "x.sxm",
       sxm_file({.keys = {{"SCAN_RANGE", "3.000000E-9 -2.000000E-9"}}}, {forward_3x2, backward_3x2}),
       "x.sxm: " + area + "3e-09 x -2e-09 m: each side must be a length above 0", ""},
      {"a range past every number", "x.sxm",
       sxm_file({.keys = {{"SCAN_RANGE", "3.000000E-9 1E999"}}}, {forward_3x2, backward_3x2}),
       "x.sxm: SCAN_RANGE is not two numbers", ""},
      {"a Createc length of 0", "A1.dat",
       createc_file({.lengths = "Length x[A]=0\r\nLength y[A]=20\r\n"}, {forward_3x2, backward_3x2}),
       "A1.dat: " + area + "0 x 2e-09 m: each side must be a length above 0", ""},
      {"a Createc length below 0", "A1.dat",
       createc_file({.lengths = "Length x[A]=30\r\nLength y[A]=-20\r\n"}, {forward_3x2, backward_3x2}),
       "A1.dat: " + area + "3e-09 x -2e-09 m: each side must be a length above 0", ""},
      {"64 bytes flipped mid-way", "A1.dat", flipped_mid, fails, ""},
      {"64 bytes flipped mid-way, no thread to be had", "A1.dat", flipped_mid, fails, "", {"FAULT_THREADS=0"}},
      {"the check flipped", "A1.dat", flipped_check, fails, ""},
      // The stream holds 3 x 2 samples a plane: 60 bytes of the 68 that 4 x 2 need.
      {"Num.X past what the stream holds", "A1.dat", createc_file({.samples = 4}, {forward_3x2, backward_3x2}),
       "A1.dat: compressed data ends after 60 of the 68 bytes that the header's 2 planes of 4 x 2 samples need: the "
       "header does not tell how the data is laid out",
       "A1.dat: compressed data ends after 6 of 4 x 2 samples of channel 2"},
      // Judged before it is inflated, whatever space the disk has.
      {"a bomb", "A1.dat", bomb,
       "A1.dat: the header's 4 planes of 32767 x 32767 samples need 17178820628 bytes, more than its " + bomb_data +
           " bytes of compressed data can hold (1032 times as many at most): the file is cut or its header is wrong",
       "", {"FAULT_FREE_SPACE=1125899906842624"}},
      // 32767 x 32767 samples: the plane's floats beside the scan image, 6 bytes a sample.
      {"more scratch than the disk has", "A1.dat", createc_file(one_huge, {forward_3x2}),
       "A1.dat: its conversion needs 6442057734 bytes of scratch space in the working folder, which has 1073741824 "
       "bytes free",
       "", {"FAULT_FREE_SPACE=1073741824"}},
  };
  for (const auto& c : cases) {
    for (const std::vector<std::string>& how :
         {std::vector<std::string>{"f"}, {"b"}, {"--keep-intermediates", "--format", "bmp", "f"}}) {
      SCOPED_TRACE(c.what + " " + how.back() + (how.size() > 1 ? " keeping the intermediates" : ""));
      test::scratch_dir dir;
      test::write_file(dir / c.name, c.file);
      test::run_options opts;
      opts.args = how;
      opts.args.insert(opts.args.end() - 1, c.name);
      opts.env = test::fault_env(c.faults);
      const auto r = test::run_program(dir.path(), "", opts);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      const std::string& message = how.back() == "b" && !c.backward.empty() ? c.backward : c.message;
      EXPECT_EQ(r.err, "stm2bmp: " + message + "\n");
      EXPECT_EQ(test::snapshot(dir.path()).size(), 1u) << "only the scan file is there";
    }
  }
}

// SCANIT_TYPE says how the samples are stored: floats or doubles, either
// byte order; --info names it.
TEST(scan_file, the_nanonis_sample_type_is_honoured) {
  struct type_case {
    std::string type, format;
  };
  const type_case cases[] = {{"FLOAT MSBFIRST", "Nanonis SXM (big-endian float32)"},
                             {"FLOAT LSBFIRST", "Nanonis SXM (little-endian float32)"},
                             {"DOUBLE MSBFIRST", "Nanonis SXM (big-endian float64)"},
                             {"DOUBLE LSBFIRST", "Nanonis SXM (little-endian float64)"}};
  const plane z = {-1.5e-9f, 2.25e-10f, 0, 3e-9f, 1e-12f, 7.5e-10f};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    test::scratch_dir dir;
    test::write_file(dir / "s.sxm", sxm_file({.type = c.type}, {z, backward_3x2}));
    for (const std::string bias : {"f", "b"}) {
      const auto r = run(dir, {"--level", "none", "--format", "png16", "s.sxm", bias});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const std::string picture = bias == "f" ? "sf-16.png" : "sb-16.png";
      EXPECT_EQ(read_png(dir / picture).samples, mapped(bias == "f" ? z : forward_3x2));
    }
    const auto info = run(dir, {"--info", "s.sxm"});
    EXPECT_EQ(info.out.substr(0, info.out.find('\n')), "s.sxm: " + c.format);
  }
  // A double past what a float holds is an infinite height.
  bytes file = sxm_file({.type = "DOUBLE MSBFIRST"}, {});
  for (double v : {0.0, 1e300, 2.0, 3.0, 4.0, 5.0, 0.0, 1.0, 2.0, 3.0, 4.0, 5.0}) put_f64(file, v, true);
  test::scratch_dir dir;
  test::write_file(dir / "s.sxm", file);
  const auto r = run(dir, {"--level", "none", "--format", "png16", "s.sxm", "f"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "stm2bmp: s.sxm: warning: 1 height in the scanned lines was infinite and became 0\n");
  EXPECT_EQ(read_png(dir / "sf-16.png").samples, mapped({0, infinity, 2, 3, 4, 5}));
}

// A file cut inside its compressed data after the chosen plane still gives
// that plane, whole, with a warning; a plane the cut reaches is refused.
TEST(scan_file, a_cut_stream_gives_the_planes_it_holds_whole) {
  bytes file = createc_file({.level = 0}, {forward_3x2, backward_3x2});
  // Stored: past the zlib and block headers, the float, the forward plane
  // and half the backward one.
  file.resize(stream_start(file) + 2 + 5 + 4 + 24 + 12);
  test::scratch_dir dir;
  test::write_file(dir / "A1.dat", file);
  const auto f = run(dir, {"--level", "none", "--format", "png16", "A1.dat", "f"});
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.err,
            "stm2bmp: A1.dat: warning: the file ends inside its compressed data, after 40 of the 52 bytes that the "
            "header's 2 planes of 3 x 2 samples need; the plane shown is whole\n");
  EXPECT_EQ(read_png(dir / "A1f-16.png").samples, mapped(forward_3x2));
  const auto b = run(dir, {"--level", "none", "--format", "png16", "A1.dat", "b"});
  EXPECT_EQ(b.status, 1);
  EXPECT_EQ(b.err, "stm2bmp: A1.dat: compressed data ends after 3 of 3 x 2 samples of channel 2\n");
  EXPECT_FALSE(test::exists(dir / "A1b-16.png"));
}

// Createc frames: Channels a multiple of the planes of one scan. The first
// frame's channels keep their names, the others are "Z frame 2", ...; each
// frame holds its quantities forward, then backward (forward only where
// ScanXMode is 1).
TEST(scan_file, createc_frames_are_channels_of_their_own) {
  std::vector<plane> planes;
  for (int i = 0; i < 8; ++i) planes.push_back({0, 1, 2, 3, 4, static_cast<float>(5 + i)});
  struct frame_case {
    std::string what;
    std::string more;
    std::string channels;  // as --info lists them
    std::string channel;
    char bias;
    std::size_t plane;  // the one the picture shows
  };
  const std::string two_frames = "Channels=8\r\nChannelselectval=3\r\n";
  const std::string both = "Z (m, forward and backward), Current (counts, forward and backward), Z frame 2 (m, "
                           "forward and backward), Current frame 2 (counts, forward and backward)";
  const frame_case cases[] = {
      {"the first frame by default", two_frames, both, "", 'f', 0},
      {"its backward plane", two_frames, both, "", 'b', 2},
      {"the second frame's current", two_frames, both, "current frame 2", 'f', 5},
      {"its backward plane", two_frames, both, "Current Frame 2", 'b', 7},
      {"forward only", "Channels=8\r\nChannelselectval=3\r\nScanXMode=1\r\n",
       "Z (m, forward), Current (counts, forward), Z frame 2 (m, forward), Current frame 2 (counts, forward), Z frame "
       "3 (m, forward), Current frame 3 (counts, forward), Z frame 4 (m, forward), Current frame 4 (counts, forward)",
       "Z frame 4", 'f', 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir dir;
    test::write_file(dir / "A1.dat", createc_file({.more = c.more}, planes));
    const auto info = run(dir, {"--info", "A1.dat"});
    EXPECT_NE(info.out.find("  channels: " + c.channels + "\n"), std::string::npos) << info.out;
    std::vector<std::string> args{"--level", "none", "--format", "png16", "A1.dat", std::string(1, c.bias)};
    if (!c.channel.empty()) args.insert(args.begin(), {"--channel", c.channel});
    const auto r = run(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_png(dir / ("A1" + std::string(1, c.bias) + "-16.png")).samples, mapped(planes[c.plane]));
  }
}

// --keep-intermediates names level.bin and temp.bin in the working folder,
// as a run on a number does; without it a scan file leaves neither.
TEST(scan_file, intermediates_are_kept_only_when_asked) {
  test::scratch_dir dir;
  test::write_file(dir / "s.sxm", sxm_file({}, {forward_3x2, backward_3x2}));
  ASSERT_EQ(run(dir, {"--level", "none", "s.sxm", "f"}).status, 0);
  EXPECT_FALSE(test::exists(dir / "level.bin"));
  EXPECT_FALSE(test::exists(dir / "temp.bin"));
  ASSERT_EQ(run(dir, {"--keep-intermediates", "--level", "none", "s.sxm", "f"}).status, 0);
  const std::vector<std::uint16_t> heights = mapped(flipped(forward_3x2, 3));  // level.bin: bottom row first
  EXPECT_EQ(test::samples_of(test::read_file(dir / "level.bin")), heights);
  EXPECT_EQ(test::read_file(dir / "temp.bin").size(), 6u);
}

// An operand that holds a '/' is a scan file; typed at the prompt it is
// still a number, and refused.
TEST(scan_file, a_slash_names_a_scan_file_only_on_the_command_line) {
  test::scratch_dir dir;
  const auto typed = test::run_program(dir.path(), "a/b\nf");
  EXPECT_EQ(typed.status, 1);
  EXPECT_NE(typed.err.find("the image number may not contain '/'"), std::string::npos);
  const auto given = run(dir, {"a/b", "f"});
  EXPECT_EQ(given.status, 1);
  EXPECT_EQ(given.out, "");
  EXPECT_EQ(given.err, "stm2bmp: a/b cannot be opened: No such file or directory\n");
}

namespace {

bytes sample(const std::string& name) { return test::read_file(std::string(TEST_DATA) + "/" + name); }

float f32be(const bytes& b, std::size_t at) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
                              static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3]);
}
float f32le(const bytes& b, std::size_t at) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(b[at + 3]) << 24 | static_cast<std::uint32_t>(b[at + 2]) << 16 |
                              static_cast<std::uint32_t>(b[at + 1]) << 8 | b[at]);
}

// Plane `index` of createc_11nm.dat (Z forward, current forward, Z backward,
// current backward), inflated here: past the float before the planes, top
// row first.
std::vector<float> createc_sample_plane(std::size_t index) {
  constexpr std::size_t plane = 512 * 512;
  const bytes dat = sample("createc_11nm.dat");
  const std::size_t mark = test::str(dat).find("DATA\x78") + 4;
  bytes raw(4 * (1 + 4 * plane) + 4096);
  uLongf size = static_cast<uLongf>(raw.size());
  const int status = uncompress(raw.data(), &size, dat.data() + mark, static_cast<uLong>(dat.size() - mark));
  EXPECT_TRUE(status == Z_OK || status == Z_BUF_ERROR) << status;
  EXPECT_GE(size, 4u * (1 + 4 * plane));
  std::vector<float> z;
  for (std::size_t i = 0; i < plane; ++i) z.push_back(f32le(raw, 4 + 4 * (index * plane + i)));
  return z;
}

}  // namespace

// The real samples: the 16-bit heights of the topography are the mapping of
// its plane as the file stores it, worked out here from the file's bytes.
TEST(scan_file, the_samples_heights_are_their_planes_mapped) {
  struct sample_case {
    std::string name;
    std::size_t samples, lines;
    std::vector<float> z;  // the forward Z plane, top row first
  };
  const bytes sxm = sample("nanonis_160.sxm");
  const std::size_t data = test::str(sxm).find("\x1A\x04") + 2;
  std::vector<float> nanonis;  // scanned down: stored top row first
  for (std::size_t i = 0; i < 160 * 160; ++i) nanonis.push_back(f32be(sxm, data + 4 * i));

  const std::vector<float> createc = createc_sample_plane(0);

  const sample_case cases[] = {{"nanonis_160.sxm", 160, 160, nanonis}, {"createc_11nm.dat", 512, 512, createc}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::scratch_dir dir;
    test::write_file(dir / c.name, sample(c.name));
    const auto r = run(dir, {"--level", "none", "--format", "png16", c.name, "f"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const png p = read_png(dir / (c.name.substr(0, c.name.find('.')) + "f-16.png"));
    ASSERT_EQ(p.width, c.samples);
    ASSERT_EQ(p.height, c.lines);
    EXPECT_EQ(p.samples, mapped(c.z));
    EXPECT_TRUE(p.has_scale);
  }
}

// The current of the Createc sample in amperes, worked out by hand from its
// header: DAC-Type=20bit and GainPre 10^=9 make a count 20 / 2^20 / 10^9 A.
// Its plane spans 6597.59375 counts, 1.258391142e-10 A, and its median,
// -15799 counts, is -3.01e-10 A: the SetPoint=3.00E-10 of the header (at a
// bias of -550 mV, so the current is negative).
TEST(scan_file, the_createc_sample_current_is_in_amperes) {
  const double ampere_per_count = 20.0 / 1048576 / 1e9;
  std::vector<float> current = createc_sample_plane(1);
  const auto [lowest, highest] = std::minmax_element(current.begin(), current.end());
  const float span = *highest - *lowest;
  EXPECT_EQ(span, 6597.59375f);
  std::nth_element(current.begin(), current.begin() + current.size() / 2, current.end());
  EXPECT_NEAR(current[current.size() / 2] * ampere_per_count, -3.00e-10, 0.03e-10);

  test::scratch_dir dir;
  test::write_file(dir / "createc_11nm.dat", sample("createc_11nm.dat"));
  const auto r = run(dir, {"--channel", "current", "--level", "none", "--format", "png16", "createc_11nm.dat", "f"});
  ASSERT_EQ(r.status, 0) << r.err;
  const png p = read_png(dir / "createc_11nmf-16.png");
  EXPECT_EQ(p.texts.at("Channel"), "Current");
  EXPECT_EQ(p.texts.at("Gwy::ZUnit"), "A");
  EXPECT_EQ(p.texts.at("Gwy::ZMax"), "1.258391142e-10");
  EXPECT_NEAR(std::stod(p.texts.at("Gwy::ZMax")), span * ampere_per_count, 1e-19);
  const std::string zero(1, '\0');
  EXPECT_EQ(p.pcal, "Current" + zero + std::string("\0\0\0\0\0\0\xFF\xFF\0\x02", 10) + "A" + zero + "0" + zero +
                        "1.258391142e-10");
  const auto info = run(dir, {"--info", "createc_11nm.dat"});
  EXPECT_NE(info.out.find("channels: Z (m, forward and backward), Current (A, forward and backward)\n"),
            std::string::npos)
      << info.out;
}

// What a file is, told by its first bytes: the format that reads it, or what
// it is where no format does; nothing for a file no row knows, and none of
// it throws.
TEST(scan_file, files_are_told_by_their_first_bytes) {
  struct identity_case {
    std::string what;
    bytes file;
    std::string format;    // format_name of the format that reads it; "" for none
    std::string not_scan;  // what it is otherwise
  };
  const identity_case cases[] = {
      {"sxm", sxm_file({}, {forward_3x2, backward_3x2}), "Nanonis SXM (big-endian float32)", ""},
      {"createc 16-bit", createc_file({.variant = "[Parameter]"}, {forward_3x2}),
       "Createc DAT [Parameter] (16-bit integers)", ""},
      {"createc float", createc_file({.variant = "[Paramet32]"}, {forward_3x2}), "Createc DAT [Paramet32] (float32)",
       ""},
      {"createc compressed", createc_file({}, {forward_3x2}), "Createc DAT [Paramco32] (compressed float32)", ""},
      // Only the first bytes count: a damaged header is still its format's.
      {"sxm magic alone", test::of(":NANONIS_VERSION:"), "Nanonis SXM (big-endian float32)", ""},
      {"the real spectrum", sample("nanonis_spectrum.dat"), "", "a Nanonis spectrum"},
      {"a Z spectrum", test::of("Experiment\tZ Spectroscopy\t\r\n"), "", "a Nanonis spectrum"},
      {"another experiment", test::of("Experiment\tHistory Data\t\r\n"), "", "a Nanonis data file"},
      // "spectroscopy" past the first line names no experiment.
      {"a word on a later line", test::of("Experiment\tHistory Data\r\nbias spectroscopy"), "", "a Nanonis data file"},
      {"no tab after Experiment", test::of("Experiment bias spectroscopy"), "", ""},
      {"the magic not at the start", test::of(" :NANONIS_VERSION:"), "", ""},
      {"a zip", test::of("PK\x03\x04"), "", ""},
      {"an empty file", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir dir;
    test::write_file(dir / "x.dat", c.file);
    stm2bmp::file_reader in(dir / "x.dat", "no file");
    const stm2bmp::file_identity id = stm2bmp::identify_scan_file(in);
    EXPECT_EQ(id.format ? std::string(stm2bmp::format_name(id.format)) : "", c.format);
    EXPECT_EQ(std::string(id.what), c.not_scan);
  }
}

// The real spectrum, given as a scan file, is refused by what it is.
TEST(scan_file, a_spectrum_is_refused_by_what_it_is) {
  test::scratch_dir dir;
  test::write_file(dir / "nanonis_spectrum.dat", sample("nanonis_spectrum.dat"));
  const auto r = run(dir, {"nanonis_spectrum.dat", "f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "stm2bmp: nanonis_spectrum.dat: a Nanonis spectrum, not a scan image\n");
  EXPECT_EQ(test::snapshot(dir.path()).size(), 1u) << "only the spectrum is there";
}

// The passes on threads, a band of rows each, write what one thread writes:
// planes of a few bands, taken by the threads' own path (threads_from low).
TEST(scan_file, the_passes_on_threads_write_what_one_writes) {
  std::uint32_t state = 7;
  const auto height = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 1e5f;
  };
  struct thread_case {
    std::string what;
    bytes file;
    char bias;
  };
  const int samples = 300, lines = 3000;  // bands of 436 rows: seven of them, more than threads
  plane f(samples * lines), b(samples * lines);
  for (float& v : f) v = height();
  for (float& v : b) v = height();
  f[12345] = not_a_number;
  f[samples * 2000 + 7] = infinity;  // in a later band than the NaN
  const thread_case cases[] = {
      {"sxm down backward", sxm_file({.samples = samples, .lines = lines}, {f, b}), 'b'},
      {"sxm up forward", sxm_file({.samples = samples, .lines = lines, .dir = "up"}, {f, b}), 'f'},
      {"createc compressed", createc_file({.samples = samples, .lines = lines}, {f, b}), 'f'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir dir;
    test::write_file(dir / "scan", c.file);
    std::vector<bytes> images;
    for (const std::int64_t threads_from : {std::int64_t{1}, std::int64_t{1} << 40}) {
      stm2bmp::file_reader in(dir / "scan", "no scan");
      const stm2bmp::scan_header h = stm2bmp::read_scan_header(in);
      const stm2bmp::plane_choice p = stm2bmp::choose_plane(h, "", c.bias, "scan");
      {
        stm2bmp::file_writer image(dir / "image", "no image");
        stm2bmp::file_writer floats(dir / "floats", "no floats");
        test::write_file(dir / "floats", {});
        stm2bmp::file_reader back(dir / "floats", "no floats");
        stm2bmp::scratch_file scratch{floats, back};
        const stm2bmp::plane_summary s = stm2bmp::write_scan_image(in, h, p, image, &scratch, threads_from);
        EXPECT_EQ(s.kept_lines, lines);
        EXPECT_EQ(s.nonfinite, c.bias == 'f' ? 2 : 0);
        EXPECT_EQ(s.infinite, c.bias == 'f' ? 1 : 0);
        image.close();
      }
      images.push_back(test::read_file(dir / "image"));
    }
    ASSERT_EQ(images[0].size(), 2u * samples * lines);
    EXPECT_TRUE(images[0] == images[1]);
  }
}

// The real samples levelled by every method: the levelled heights span 0 to
// 65535 exactly, none is clamped or wraps, and the 16-bit PNG holds every
// one of them, top row first (level.bin holds them bottom row first).
TEST(scan_file, the_16_bit_picture_holds_every_levelled_height) {
  for (const std::string name : {"nanonis_160.sxm", "createc_11nm.dat", "rhk_graphite_128.sm4"}) {
    for (const std::vector<std::string>& method :
         {std::vector<std::string>{}, {"--level", "rows"}, {"--level", "terraces"}, {"--level", "poly:5"},
          {"--level", "plane"}, {"--level", "edges"}}) {
      SCOPED_TRACE(name + (method.empty() ? " default" : " " + method[1]));
      test::scratch_dir dir;
      test::write_file(dir / name, sample(name));
      std::vector<std::string> args = method;
      args.insert(args.end(), {"--keep-intermediates", "--format", "png16", name, "b"});
      const auto r = run(dir, args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("clamped"), std::string::npos) << r.err;
      const std::vector<std::uint16_t> levelled = test::samples_of(test::read_file(dir / "level.bin"));
      const png p = read_png(dir / (std::filesystem::path(name).stem().string() + "b-16.png"));
      ASSERT_EQ(p.samples.size(), levelled.size());
      EXPECT_EQ(p.samples, flipped(levelled, p.width));
      EXPECT_EQ(*std::min_element(levelled.begin(), levelled.end()), 0);
      EXPECT_EQ(*std::max_element(levelled.begin(), levelled.end()), 65535);
      EXPECT_GT(std::stod(p.texts.at("Gwy::ZMax")), 0);
    }
  }
}
