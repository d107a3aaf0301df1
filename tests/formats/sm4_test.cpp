// RHK SM4 files end to end: small files made here from the layout, every
// fault of one, and the real samples in data/, each picture's heights
// worked out here from the file's counts as the layout gives them.
#include "formats/sm4.h"

#include <gtest/gtest.h>


#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "formats/scan_file.h"
#include "scan_picture.h"
#include "support.h"

namespace {

using test::bytes;

// One page of a file made here: an image page unless `data_type` says otherwise.
struct page {
  std::string label = "Topography";
  std::uint32_t direction = 0;  // 0 right (forward), 1 left (backward)
  std::vector<std::int32_t> counts = {0, 1, 2, 3, 4, 5};  // as stored, row after row
  std::uint32_t samples = 3, lines = 2;
  float x_scale = -1e-9f, y_scale = -1e-9f, z_scale = -2e-12f, z_offset = 0;
  std::string z_unit = "m", x_unit = "m", y_unit = "m";
  std::string completed = "";  // string 13; empty: the lines
  std::uint32_t data_type = 0;
  std::uint32_t page_type = 1;  // 1 topography, 2 current
  std::uint16_t strings = 19;
  std::optional<std::uint32_t> data_size;    // the header's bytes of data, where not the counts'
  std::optional<std::uint32_t> data_object;  // the page data record's size, where not the counts'
};

struct file_fixture {
  std::vector<page> pages = {page{}};
  std::uint16_t header_size = 56;
  std::uint32_t record_size = 12;
  std::optional<std::uint32_t> file_pages = {};  // the file header's page count, where not the index's
};

void put16(bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
void put_f32(bytes& b, float v) { put32(b, std::bit_cast<std::uint32_t>(v)); }
void put_record(bytes& b, std::uint32_t type, std::size_t offset, std::size_t size) {
  put32(b, type);
  put32(b, static_cast<std::uint32_t>(offset));
  put32(b, static_cast<std::uint32_t>(size));
}
void put_text(bytes& b, const std::string& ascii) {
  put16(b, static_cast<std::uint32_t>(ascii.size()));
  for (char c : ascii) put16(b, static_cast<std::uint8_t>(c));
}

// The strings of a page, 0 its label, 7 to 9 its units, 13 its lines completed.
bytes strings_of(const page& p) {
  bytes b;
  for (std::uint16_t i = 0; i < p.strings; ++i) {
    std::string s;
    if (i == 0) s = p.label;
    if (i == 5) s = "01/02/25";
    if (i == 7) s = p.x_unit;
    if (i == 8) s = p.y_unit;
    if (i == 9) s = p.z_unit;
    if (i == 13) s = p.completed.empty() ? std::to_string(p.lines) : p.completed;
    put_text(b, s);
  }
  return b;
}

// A file as the layout has it: the file header and its three records, the
// page index header and its record, the index (a page header and a data
// record a page), then each page's header, its string record, its strings
// and its counts.
bytes sm4_file(const file_fixture& f) {
  const std::size_t n = f.pages.size();
  const std::size_t index = 122, first_page = index + n * (32 + 2 * 12);
  std::vector<std::size_t> header_at, strings_at, data_at;
  std::size_t at = first_page;
  for (const page& p : f.pages) {
    header_at.push_back(at);
    strings_at.push_back(at + 180 + 12);
    data_at.push_back(strings_at.back() + strings_of(p).size());
    at = data_at.back() + 4 * p.counts.size();
  }
  bytes b;
  put16(b, f.header_size);
  for (char c : std::string("STiMage 005.004 1")) put16(b, static_cast<std::uint8_t>(c));
  put16(b, 0);
  put32(b, f.file_pages.value_or(static_cast<std::uint32_t>(n)));
  put32(b, 3);
  put32(b, f.record_size);
  put32(b, 0);
  put32(b, 0);
  put_record(b, 1, 94, 16);
  put_record(b, 13, 0, 0);  // no parameter text
  put_record(b, 15, 0, 0);
  put32(b, static_cast<std::uint32_t>(n));  // the page index header
  put32(b, 1);
  put32(b, 0);
  put32(b, 0);
  put_record(b, 2, index, n == 0 ? 0 : 32);
  for (std::size_t i = 0; i < n; ++i) {
    const page& p = f.pages[i];
    for (int k = 0; k < 16; ++k) b.push_back(static_cast<std::uint8_t>(17 * i + static_cast<std::size_t>(k)));
    put32(b, p.data_type);
    put32(b, 0);
    put32(b, 2);
    put32(b, 6);
    put_record(b, 3, header_at[i], 180);
    put_record(b, 4, data_at[i], p.data_object.value_or(static_cast<std::uint32_t>(4 * p.counts.size())));
  }
  EXPECT_EQ(b.size(), first_page);
  for (std::size_t i = 0; i < n; ++i) {
    const page& p = f.pages[i];
    const std::size_t start = b.size();
    put16(b, 180);
    put16(b, p.strings);
    put32(b, p.page_type);
    put32(b, 0);
    put32(b, p.data_type == 0 ? 0 : 7);  // line type
    put32(b, 0);
    put32(b, 0);
    put32(b, p.samples);
    put32(b, p.lines);
    put32(b, 0);
    put32(b, p.direction);
    put32(b, 0);
    put32(b, p.data_size.value_or(4 * p.samples * p.lines));
    put32(b, 0);
    put32(b, 0);
    put_f32(b, p.x_scale);
    put_f32(b, p.y_scale);
    put_f32(b, p.z_scale);
    put_f32(b, 0);  // xy scale
    put_f32(b, 0);  // x, y offset
    put_f32(b, 0);
    put_f32(b, p.z_offset);
    for (int k = 0; k < 4; ++k) put_f32(b, 0);  // period, bias, current, angle
    for (int k = 0; k < 3; ++k) put32(b, 0);
    put32(b, 1);  // one record after the header
    b.resize(start + 180, 0);
    b[start + 116] = 1;
    put_record(b, 10, strings_at[i], strings_of(p).size());
    const bytes s = strings_of(p);
    b.insert(b.end(), s.begin(), s.end());
    for (std::int32_t c : p.counts) put32(b, static_cast<std::uint32_t>(c));
  }
  EXPECT_EQ(b.size(), at);
  return b;
}

// The picture the layout gives a page, top row first: each height count x
// z scale + z offset (in double), every stored row mirrored, the rows
// turned over where the y scale is positive; mapped onto 0..65535 from its
// lowest height to its highest.
std::vector<std::uint16_t> picture_of(const page& p) {
  std::vector<double> z;
  for (std::uint32_t r = 0; r < p.lines; ++r) {
    const std::uint32_t stored = p.y_scale < 0 ? r : p.lines - 1 - r;
    for (std::uint32_t c = 0; c < p.samples; ++c)
      z.push_back(double{static_cast<double>(p.counts[stored * p.samples + p.samples - 1 - c])} * double{p.z_scale} +
                  double{p.z_offset});
  }
  const auto [lo, hi] = std::minmax_element(z.begin(), z.end());
  std::vector<std::uint16_t> q;
  for (double v : z) q.push_back(static_cast<std::uint16_t>(std::round((v - *lo) * 65535 / (*hi - *lo))));
  return q;
}

using png = test::scan_picture;

png read_png(const std::string& path) { return test::read_scan_picture(path); }

test::run_result run(const test::scratch_dir& dir, const std::vector<std::string>& args) {
  test::run_options opts;
  opts.args = args;
  return test::run_program(dir.path(), "", opts);
}

// The 16-bit picture of `file`'s plane, unlevelled.
png picture(const test::scratch_dir& dir, const bytes& file, const std::vector<std::string>& channel, char bias) {
  test::write_file(dir / "r.sm4", file);
  std::vector<std::string> args = channel;
  args.insert(args.end(), {"--level", "none", "--format", "png16", "r.sm4", std::string(1, bias)});
  const auto r = run(dir, args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return read_png(dir / (std::string("r") + bias + "-16.png"));
}

bytes sample(const std::string& name) { return test::read_file(std::string(TEST_DATA) + "/" + name); }

}  // namespace

// Each stored row runs right to left; the first is the top of the area
// where the y scale is negative, the bottom where it is positive; the sign
// of the x scale changes nothing, and a left page is stored as a right one.
TEST(sm4, rows_come_out_mirrored_and_turned_as_the_layout_says) {
  struct way_case {
    std::string what;
    page p;
    char bias;
  };
  const auto left = [](page p) {
    p.direction = 1;
    return p;
  };
  page up;
  up.y_scale = 1e-9f;
  page plus_x;
  plus_x.x_scale = 1e-9f;
  page tall;  // 2 x 3: the rows turned, not the columns
  tall.samples = 2;
  tall.lines = 3;
  tall.y_scale = 1e-9f;
  const way_case cases[] = {
      {"right, y falling", page{}, 'f'},
      {"left, y falling", left(page{}), 'b'},
      {"right, y rising", up, 'f'},
      {"left, y rising", left(up), 'b'},
      {"x scale above 0", plus_x, 'f'},
      {"2 x 3, y rising", tall, 'f'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir dir;
    const png p = picture(dir, sm4_file({.pages = {c.p}}), {}, c.bias);
    EXPECT_EQ(p.width, c.p.samples);
    EXPECT_EQ(p.height, c.p.lines);
    EXPECT_EQ(p.samples, picture_of(c.p));
  }
  // Stored 0 1 2 / 3 4 5 with the y scale falling and the z scale negative:
  // mirrored 2 1 0 / 5 4 3, the count 0 the highest point.
  test::scratch_dir dir;
  EXPECT_EQ(picture(dir, sm4_file({}), {}, 'f').samples,
            (std::vector<std::uint16_t>{39321, 52428, 65535, 0, 13107, 26214}));
}

// The heights are count x z scale + z offset: where the scale is negative,
// as for every real topography, a higher count is a lower height, and the
// picture still shows higher heights brighter; the offset moves no grey.
// Counts are taken whole, however large (a float keeps 24 bits of them).
TEST(sm4, higher_heights_come_out_brighter_whatever_the_sign_of_the_scale) {
  struct height_case {
    std::string what;
    float z_scale, z_offset;
    std::vector<std::int32_t> counts;
  };
  const std::int32_t big = 1350000000;  // the size of the real topography's counts
  const height_case cases[] = {
      {"negative scale", -2e-12f, 0, {0, 1, 2, 3, 4, 5}},
      {"positive scale", 2e-12f, 0, {0, 1, 2, 3, 4, 5}},
      {"negative scale, an offset", -2e-12f, 1e-6f, {0, 1, 2, 3, 4, 5}},
      {"negative counts", -3e-12f, -4e-9f, {-7, 8, -1, 2, 0, -5}},
      {"counts past 2^24, one apart", -2.79e-16f, 0, {big, big + 1, big + 2, big + 3, big + 4, big + 255}},
      {"the whole range of counts", 1e-15f, 0, {INT32_MIN, -1, 0, 1, INT32_MAX - 1, INT32_MAX}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    page p;
    p.z_scale = c.z_scale;
    p.z_offset = c.z_offset;
    p.counts = c.counts;
    test::scratch_dir dir;
    const png got = picture(dir, sm4_file({.pages = {p}}), {}, 'f');
    EXPECT_EQ(got.samples, picture_of(p));
    // The brightest sample is the highest height, the darkest the lowest.
    const auto [low, high] = std::minmax_element(c.counts.begin(), c.counts.end());
    const std::size_t highest = static_cast<std::size_t>((c.z_scale < 0 ? low : high) - c.counts.begin());
    const std::size_t lowest = static_cast<std::size_t>((c.z_scale < 0 ? high : low) - c.counts.begin());
    const auto shown = [&](std::size_t stored) { return got.samples[stored / 3 * 3 + 2 - stored % 3]; };
    EXPECT_EQ(shown(highest), 65535);
    EXPECT_EQ(shown(lowest), 0);
    // What the 65535 steps span, in the page's unit: never negative.
    const double span = (static_cast<double>(*high) - static_cast<double>(*low)) * std::abs(double{c.z_scale});
    EXPECT_NEAR(std::stod(got.texts.at("Gwy::ZMax")), span, span * 1e-9);
    EXPECT_EQ(got.texts.at("Gwy::ZUnit"), "m");
  }
}

// A channel is the pages of one label: the right page forward, the left
// page backward. The topography is the default wherever its pages stand;
// --channel picks another in any case; --info lists them with their units.
TEST(sm4, channels_are_the_pages_of_one_label) {
  const auto made = [](std::string label, std::uint32_t direction, std::int32_t first, std::uint32_t type,
                       std::string unit) {
    page p;
    p.label = label;
    p.direction = direction;
    p.counts = {first, first + 5, first + 1, first + 4, first + 2, first + 3};
    p.page_type = type;
    p.z_unit = unit;
    p.z_scale = type == 1 ? -2e-12f : 4.6e-18f;
    return p;
  };
  // The order of the real files: LIA Current, Current, Topography, each left then right.
  const std::vector<page> pages = {made("LIA Current", 1, 10, 2, "A"), made("LIA Current", 0, 20, 2, "A"),
                                   made("Current", 1, 30, 2, "A"),     made("Current", 0, 40, 2, "A"),
                                   made("Topography", 1, 50, 1, "m"),  made("Topography", 0, 60, 1, "m")};
  page spectrum;  // a spectrum page among them, of another size
  spectrum.data_type = 1;
  spectrum.page_type = 16;
  spectrum.samples = 241;
  spectrum.lines = 1;
  spectrum.counts.assign(241, 7);
  std::vector<page> all = pages;
  all.insert(all.begin() + 2, spectrum);
  const bytes file = sm4_file({.pages = all});
  struct channel_case {
    std::vector<std::string> channel;
    char bias;
    std::size_t page;  // of `pages`
  };
  const channel_case cases[] = {
      {{}, 'f', 5},
      {{}, 'b', 4},
      {{"--channel", "current"}, 'f', 3},
      {{"--channel", "LIA CURRENT"}, 'b', 0},
      {{"--channel", "Topography"}, 'b', 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pages[c.page].label + " " + c.bias);
    test::scratch_dir dir;
    const png p = picture(dir, file, c.channel, c.bias);
    EXPECT_EQ(p.samples, picture_of(pages[c.page]));
    EXPECT_EQ(p.texts.at("Channel"), pages[c.page].label);
    EXPECT_EQ(p.texts.at("Gwy::ZUnit"), pages[c.page].z_unit);
    EXPECT_EQ(p.texts.at("Direction"), c.bias == 'f' ? "forward" : "backward");
  }
  test::scratch_dir dir;
  test::write_file(dir / "r.SM4", file);
  const auto info = run(dir, {"--info", "r.SM4"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out,
            "r.SM4: RHK SM4 (little-endian int32)\n"
            "  3 x 2 samples, 3 x 2 nm (3e-09 x 2e-09 m)\n"
            "  scanned down, 2 of 2 lines scanned\n"
            "  channels: Topography (m, forward and backward), LIA Current (A, forward and backward), "
            "Current (A, forward and backward)\n");
  // A channel of one direction.
  test::write_file(dir / "one.sm4", sm4_file({.pages = {pages[5]}}));
  const auto back = run(dir, {"one.sm4", "b"});
  EXPECT_EQ(back.status, 1);
  EXPECT_EQ(back.err, "stm2bmp: one.sm4: channel Topography has no backward plane\n");
}

// A file of spectra only holds no image: refused by what it is, and in
// --all skipped with a word, as a Nanonis spectrum is.
TEST(sm4, a_file_of_spectra_only_is_refused_as_holding_no_image) {
  page spectrum;
  spectrum.data_type = 1;
  spectrum.page_type = 38;
  page text = spectrum;
  text.data_type = 4;
  struct imageless_case {
    std::string name;
    bytes file;
    std::string what;
  };
  const imageless_case cases[] = {
      {"rhk_iv_spectrum.SM4", sample("rhk_iv_spectrum.SM4"), "an RHK SM4 file of spectra only"},
      {"s.sm4", sm4_file({.pages = {spectrum, spectrum}}), "an RHK SM4 file of spectra only"},
      {"s.sm4", sm4_file({.pages = {spectrum, text}}), "an RHK SM4 file with no image page"},
      {"s.sm4", sm4_file({.pages = {}}), "an RHK SM4 file with no image page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir dir;
    test::write_file(dir / c.name, c.file);
    const auto r = run(dir, {c.name, "f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "stm2bmp: " + c.name + ": " + c.what + ", not a scan image\n");
    const auto info = run(dir, {"--info", c.name});
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.err, r.err);
    EXPECT_EQ(test::snapshot(dir.path()).size(), 1u) << "only the file is there";
    stm2bmp::file_reader in(dir / c.name, "no file");
    const stm2bmp::file_identity id = stm2bmp::identify_scan_file(in);
    EXPECT_EQ(id.format, nullptr);
    EXPECT_EQ(std::string(id.what), c.what);
  }
  test::scratch_dir dir;
  test::write_file(dir / "rhk_iv_spectrum.SM4", sample("rhk_iv_spectrum.SM4"));
  test::write_file(dir / "topo.sm4", sm4_file({}));
  const auto r = run(dir, {"--all", "f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "stm2bmp: skipped rhk_iv_spectrum.SM4: an RHK SM4 file of spectra only, not a scan image\n"
            "stm2bmp: 1 of 1 scan converted\n");
  EXPECT_EQ(r.out, "topo.sm4: Topography forward, 3 x 2 samples, 3 x 2 nm, levelled by plane (auto) -> topof.png\n");
  // A damaged file is still told an RHK file by its first bytes, and its
  // conversion names the fault.
  bytes cut = sm4_file({});
  cut.resize(100);
  test::write_file(dir / "cut.sm4", cut);
  stm2bmp::file_reader in(dir / "cut.sm4", "no file");
  EXPECT_EQ(stm2bmp::identify_scan_file(in).format, &stm2bmp::sm4_format);
}

// Every fault of a file: one line naming the file and the fault, status 1,
// no picture.
TEST(sm4, bad_files_are_refused_with_their_fault) {
  const auto with = [](auto change) {
    page p;
    change(p);
    return sm4_file({.pages = {p}});
  };
  page right, left;
  left.direction = 1;
  page other = left;
  other.label = "Current";
  bytes past_end = sm4_file({});
  past_end.resize(past_end.size() - 1);
  bytes index_past_end = sm4_file({});
  index_past_end[94] = 200;  // the page index header gives 200 pages
  index_past_end[38] = 200;
  bytes no_index = sm4_file({});
  no_index[58] = 7;  // the page index header's record another type
  bytes string_past = sm4_file({});
  // The first string's length, at the strings' start (122 + 56 + 180 + 12).
  string_past[370] = 0xFF;
  bytes many_records = sm4_file({});
  many_records[42] = 0;
  many_records[43] = 0x20;  // 8192 records in the file header
  struct fault_case {
    bytes file;
    std::string message;
  };
  const fault_case cases[] = {
      {sm4_file({.header_size = 60}), "its file header is 60 bytes long, not 56"},
      {sm4_file({.record_size = 16}), "its object records are 16 bytes long, not 12"},
      {sm4_file({.file_pages = 2}), "the file header gives 2 pages, the page index header 1"},
      {test::of(std::string("8\0S\0T\0i\0M\0a\0g\0e\0 \0" "0\0" "0\0" "5\0.\0", 26)),
       "the file is 26 bytes long: its header needs 58"},
      {past_end, "page 1's index entry names an object (type 4, 24 bytes at 452) past the end of the file (475 bytes)"},
      {index_past_end, "the page index of 200 pages runs past the end of the file"},
      {no_index, "the file header names no page index header"},
      {many_records, "the file header lists 8192 objects: at most 4096 are read"},
      {string_past, "page 1's strings run past their object (string 1 of 19)"},
      {with([](page& p) { p.strings = 9; }), "page 1 has 9 strings: its label and units need 10"},
      {with([](page& p) { p.label = ""; }), "page 1 has no label"},
      {with([](page& p) { p.x_unit = "V"; }), "page 1 gives its sizes in 'V' and 'm', not in metres"},
      {with([](page& p) { p.data_size = 20; }), "page 1 gives 20 bytes of data; its 3 x 2 samples need 24"},
      {with([](page& p) { p.data_object = 20; }), "page 1's data object holds 20 bytes; its 3 x 2 samples need 24"},
      {with([](page& p) { p.x_scale = 0; }), "page 1's x scale is 0: the width needs a finite scale other than 0"},
      {with([](page& p) { p.y_scale = INFINITY; }),
       "page 1's y scale is inf: the height needs a finite scale other than 0"},
      {with([](page& p) { p.z_scale = NAN; }), "page 1's z scale is nan: the heights need a finite scale other than 0"},
      {with([](page& p) { p.z_scale = 0; }), "page 1's z scale is 0: the heights need a finite scale other than 0"},
      {with([](page& p) { p.z_offset = -INFINITY; }), "page 1's z offset is -inf, not a finite number"},
      {with([](page& p) {
         p.samples = 40000;
         p.counts.assign(80000, 1);
       }),
       "page 1 gives 40000 x 2 samples: 1 to 32767 samples by 2 to 32767 lines are read"},
      {with([](page& p) {
         p.samples = 6;
         p.lines = 1;
       }),
       "page 1 gives 6 x 1 samples: 1 to 32767 samples by 2 to 32767 lines are read"},
      {with([](page& p) { p.direction = 2; }),
       "page 1 is scanned up: only pages scanned right (forward) and left (backward) are read"},
      {with([](page& p) { p.direction = 9; }),
       "page 1 is scanned in the direction 9: only pages scanned right (forward) and left (backward) are read"},
      {with([](page& p) { p.completed = "1"; }),
       "page 1 completed 1 of 2 lines: an unfinished RHK scan is not read, as its file does not tell which rows were "
       "scanned"},
      {with([](page& p) { p.completed = "0000"; }), "recorded no scan line (0 of 2 lines scanned)"},
      {sm4_file({.pages = {right, right}}), "page 2 and page 1 are both Topography scanned right"},
      {sm4_file({.pages = {right, [] {
                             page p;
                             p.z_unit = "A";
                             return p;
                           }()}}),
       "page 2 gives Topography another z unit or scale than page 1 does"},
      {sm4_file({.pages = {right, [] {
                             page p;
                             p.direction = 1;
                             p.z_scale = 2e-12f;
                             return p;
                           }()}}),
       "page 2 gives Topography another z unit or scale than page 1 does"},
      {sm4_file({.pages = {right, [] {
                             page p;
                             p.samples = 2;
                             p.lines = 3;
                             p.label = "Current";
                             return p;
                           }()}}),
       "page 2 is 2 x 3 samples, page 1 3 x 2: the image pages of a file are read at one size"},
      {sm4_file({.pages = {right, [] {
                             page p;
                             p.y_scale = 1e-9f;
                             p.label = "Current";
                             return p;
                           }()}}),
       "page 2 gives other sample sizes than page 1: the image pages of a file are read at one size"},
      {sm4_file({.pages = {right, other, [] {
                             page p;
                             p.completed = "0";
                             p.label = "Z";
                             return p;
                           }()}}),
       "some of its image pages completed no line: an unfinished RHK scan is not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    test::scratch_dir dir;
    test::write_file(dir / "x.sm4", c.file);
    const auto r = run(dir, {"--format", "png16", "x.sm4", "f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "stm2bmp: x.sm4: " + c.message + "\n");
    EXPECT_EQ(test::snapshot(dir.path()).size(), 1u) << "only the scan file is there";
  }
}

// The passes on threads, a band of rows each, write what one thread writes,
// counts mapped the other way round included.
TEST(sm4, the_passes_on_threads_write_what_one_writes) {
  std::uint32_t state = 11;
  page p;
  p.samples = 300;
  p.lines = 3000;  // bands of 436 rows: seven of them
  p.counts.clear();
  for (std::size_t i = 0; i < 300 * 3000; ++i) {
    state = state * 1664525u + 1013904223u;
    p.counts.push_back(1300000000 + static_cast<std::int32_t>(state >> 7));
  }
  test::scratch_dir dir;
  test::write_file(dir / "scan", sm4_file({.pages = {p}}));
  std::vector<bytes> images;
  for (const std::int64_t threads_from : {std::int64_t{1}, std::int64_t{1} << 40}) {
    stm2bmp::file_reader in(dir / "scan", "no scan");
    const stm2bmp::scan_header h = stm2bmp::read_scan_header(in);
    const stm2bmp::plane_choice c = stm2bmp::choose_plane(h, "", 'f', "scan");
    {
      stm2bmp::file_writer image(dir / "image", "no image");
      const stm2bmp::plane_summary s = stm2bmp::write_scan_image(in, h, c, image, nullptr, threads_from);
      EXPECT_EQ(s.kept_lines, 3000);
      image.close();
    }
    images.push_back(test::read_file(dir / "image"));
  }
  ASSERT_EQ(images[0].size(), 2u * 300 * 3000);
  EXPECT_TRUE(images[0] == images[1]);
  // The image is bottom row first: its top row is the picture's first.
  const std::vector<std::uint16_t> top = picture_of(p);
  const std::vector<std::uint16_t> image = test::samples_of(images[0]);
  EXPECT_TRUE(std::equal(top.begin(), top.begin() + 300, image.end() - 300));
}

// The real sample: its size, units and scale as the layout gives them, and
// every channel's heights, both ways, worked out here from its counts.
TEST(sm4, the_sample_gives_the_heights_of_its_counts) {
  const bytes file = sample("rhk_graphite_128.sm4");
  // Pages: LIA Current left, right; Current left, right; Topography left, right.
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(file[at] | file[at + 1] << 8 | file[at + 2] << 16) |
           static_cast<std::uint32_t>(file[at + 3]) << 24;
  };
  const auto f32 = [&](std::size_t at) { return std::bit_cast<float>(u32(at)); };
  struct sample_page {
    std::string label, unit;
    char bias;
    std::size_t entry;  // its page index entry
  };
  const sample_page pages[] = {{"LIA Current", "A", 'b', 0}, {"LIA Current", "A", 'f', 1}, {"Current", "A", 'b', 2},
                               {"Current", "A", 'f', 3},     {"Topography", "m", 'b', 4},   {"Topography", "m", 'f', 5}};
  for (const auto& s : pages) {
    SCOPED_TRACE(s.label + " " + s.bias);
    // The index entries are 80 bytes from 122 on: the header's record at 32, the data's at 44.
    const std::size_t entry = 122 + 80 * s.entry, header = u32(entry + 36), data = u32(entry + 48);
    ASSERT_EQ(u32(entry + 32), 3u);
    ASSERT_EQ(u32(entry + 44), 4u);
    page p;
    p.samples = u32(header + 24);
    p.lines = u32(header + 28);
    ASSERT_EQ(p.samples, 128u);
    ASSERT_EQ(p.lines, 128u);
    EXPECT_EQ(u32(header + 36), s.bias == 'f' ? 0u : 1u);
    p.y_scale = f32(header + 60);
    p.z_scale = f32(header + 64);
    p.z_offset = f32(header + 80);
    p.counts.clear();
    for (std::size_t i = 0; i < 128 * 128; ++i) p.counts.push_back(static_cast<std::int32_t>(u32(data + 4 * i)));
    test::scratch_dir dir;
    test::write_file(dir / "g.sm4", file);
    const auto r = run(dir, {"--channel", s.label, "--level", "none", "--format", "png16", "g.sm4",
                             std::string(1, s.bias)});
    ASSERT_EQ(r.status, 0) << r.err;
    const png got = read_png(dir / (std::string("g") + s.bias + "-16.png"));
    EXPECT_EQ(got.samples, picture_of(p));
    EXPECT_EQ(got.texts.at("Gwy::ZUnit"), s.unit);
    EXPECT_EQ(got.texts.at("Gwy::XReal"), "7.500000265e-08");  // 128 x 5.859375e-10 m, as a float holds it
    EXPECT_EQ(got.texts.at("Gwy::YReal"), "7.500000265e-08");
    if (s.label == "Topography") {
      EXPECT_LT(p.z_scale, 0);  // -6.98e-17 m a count
    }
  }
  test::scratch_dir dir;
  test::write_file(dir / "g.sm4", file);
  const auto info = run(dir, {"--info", "g.sm4"});
  EXPECT_EQ(info.out,
            "g.sm4: RHK SM4 (little-endian int32)\n"
            "  128 x 128 samples, 75 x 75 nm (7.5e-08 x 7.5e-08 m)\n"
            "  scanned down, 128 of 128 lines scanned\n"
            "  channels: Topography (m, forward and backward), LIA Current (A, forward and backward), "
            "Current (A, forward and backward)\n");
}
