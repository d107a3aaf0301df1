// The .gwy files of --format gwy, read back by a small reader of the test's
// own (every object's size checked against its components) and by the
// program's Gwyddion reader.
#include "gwy_writer.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "io/errors.h"
#include "io/file_reader.h"
#include "io/file_writer.h"

#include "support.h"

namespace {

// A component's value, as far as these files go: i, d, s, o and D.
struct object;
using value = std::variant<std::int32_t, double, std::string, std::shared_ptr<object>, std::vector<double>>;
struct object {
  std::string type;
  std::map<std::string, value> components;
};

// Reads the serialised objects of a .gwy file; throws where a size does not
// hold its components exactly or anything runs past the end.
class gwy_parser {
 public:
  explicit gwy_parser(const test::bytes& b) : b_(b) {}

  object file() {
    if (b_.size() < 4 || std::memcmp(b_.data(), "GWYP", 4) != 0) throw std::runtime_error("no GWYP");
    at_ = 4;
    object o = read_object(b_.size());
    if (at_ != b_.size()) throw std::runtime_error("bytes after the container");
    return o;
  }

 private:
  void need(std::size_t n, std::size_t end) const {
    if (n > end - at_) throw std::runtime_error("past the end at " + std::to_string(at_));
  }
  std::string text(std::size_t end) {
    const auto* from = b_.data() + at_;
    const void* zero = std::memchr(from, 0, end - at_);
    if (zero == nullptr) throw std::runtime_error("a text without its zero byte");
    std::string s(reinterpret_cast<const char*>(from), static_cast<const std::uint8_t*>(zero) - from);
    at_ += s.size() + 1;
    return s;
  }
  std::uint64_t little(int n, std::size_t end) {
    need(static_cast<std::size_t>(n), end);
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint64_t{b_[at_ + static_cast<std::size_t>(i)]} << (8 * i);
    at_ += static_cast<std::size_t>(n);
    return v;
  }
  object read_object(std::size_t end) {
    object o;
    o.type = text(end);
    const std::size_t size = little(4, end);
    need(size, end);
    const std::size_t stop = at_ + size;
    while (at_ < stop) {
      const std::string name = text(stop);
      need(1, stop);
      const char type = static_cast<char>(b_[at_++]);
      switch (type) {
        case 'i': o.components[name] = static_cast<std::int32_t>(little(4, stop)); break;
        case 'd': o.components[name] = std::bit_cast<double>(little(8, stop)); break;
        case 's': o.components[name] = text(stop); break;
        case 'o': o.components[name] = std::make_shared<object>(read_object(stop)); break;
        case 'D': {
          const std::size_t n = little(4, stop);
          need(8 * n, stop);
          std::vector<double> d(n);
          for (double& x : d) x = std::bit_cast<double>(little(8, stop));
          o.components[name] = std::move(d);
          break;
        }
        default: throw std::runtime_error(std::string("a component of type ") + type);
      }
    }
    if (at_ != stop) throw std::runtime_error(o.type + ": its components pass its size");
    return o;
  }

  const test::bytes& b_;
  std::size_t at_ = 0;
};

// What a file written by --format gwy says.
struct gwy_file {
  std::int32_t xres = 0, yres = 0;
  double xreal = 0, yreal = 0;
  std::string xy_unit, z_unit, title;
  std::vector<double> data;
  std::vector<std::pair<std::string, std::string>> meta;  // sorted by key, as the reader keeps them
  std::size_t components = 0;  // of the container
};

template <class T>
const T& get(const object& o, const std::string& name) {
  const auto at = o.components.find(name);
  if (at == o.components.end()) throw std::runtime_error(o.type + " has no " + name);
  return std::get<T>(at->second);
}

std::string unit_of(const object& field, const std::string& name) {
  const object& u = *get<std::shared_ptr<object>>(field, name);
  EXPECT_EQ(u.type, "GwySIUnit");
  return get<std::string>(u, "unitstr");
}

gwy_file read_gwy(const std::string& path) {
  const test::bytes b = test::read_file(path);
  const object c = gwy_parser(b).file();
  EXPECT_EQ(c.type, "GwyContainer");
  const object& field = *get<std::shared_ptr<object>>(c, "/0/data");
  EXPECT_EQ(field.type, "GwyDataField");
  EXPECT_EQ(field.components.size(), 7u) << "xres, yres, xreal, yreal, the two units and the data";
  gwy_file f;
  f.components = c.components.size();
  f.xres = get<std::int32_t>(field, "xres");
  f.yres = get<std::int32_t>(field, "yres");
  f.xreal = get<double>(field, "xreal");
  f.yreal = get<double>(field, "yreal");
  f.xy_unit = unit_of(field, "si_unit_xy");
  f.z_unit = unit_of(field, "si_unit_z");
  f.data = get<std::vector<double>>(field, "data");
  f.title = get<std::string>(c, "/0/data/title");
  if (c.components.count("/0/meta") != 0) {
    const object& m = *get<std::shared_ptr<object>>(c, "/0/meta");
    EXPECT_EQ(m.type, "GwyContainer");
    for (const auto& [key, v] : m.components) f.meta.emplace_back(key, std::get<std::string>(v));
  }
  return f;
}

// level.bin's heights, the top row first (its last row first), as .gwy keeps them.
std::vector<std::uint16_t> top_row_first(const test::bytes& level_bin, std::int32_t points, std::int32_t lines) {
  const std::vector<std::uint16_t> s = test::samples_of(level_bin);
  std::vector<std::uint16_t> out;
  for (std::int32_t y = lines - 1; y >= 0; --y)
    for (std::int32_t x = 0; x < points; ++x) out.push_back(s[static_cast<std::size_t>(y * points + x)]);
  return out;
}

// The text of a PNG's tEXt chunk `key`.
std::string png_text(const test::bytes& png, const std::string& key) {
  const std::string s = test::str(png), tag = "tEXt" + key + std::string(1, '\0');
  const std::size_t at = s.find(tag);
  if (at == std::string::npos) return "(none)";
  const std::size_t from = at + tag.size();
  const std::uint32_t length = std::uint32_t{png[at - 4]} << 24 | std::uint32_t{png[at - 3]} << 16 |
                               std::uint32_t{png[at - 2]} << 8 | png[at - 1];
  return s.substr(from, length - key.size() - 1);
}

std::string data_file(const std::string& name) { return std::string(TEST_DATA) + "/" + name; }

test::run_result run(const test::scratch_dir& dir, const std::vector<std::string>& args) {
  test::run_options opts;
  opts.args = args;
  return test::run_program(dir.path(), "", opts);
}

}  // namespace

// A scan file's levelled heights: in its channel's unit without a prefix,
// each level.bin step worth what the 16-bit PNG's keys say, its size in
// metres, the right way up (the program's own reader gives level.bin back
// bit for bit), its title and the header's bias, set-point and date.
TEST(gwy_writer, a_scan_files_heights_read_back_in_their_units) {
  struct sample_case {
    std::string file;
    char bias;
    double width;  // in metres, square
    std::string title;
    std::vector<std::pair<std::string, std::string>> header_meta;
  };
  const sample_case cases[] = {
      {"nanonis_160.sxm", 'b', 1e-8, "Z",
       {{"Bias", "2.688E-1 V"}, {"Date", "2000-01-01 00:00:00"}, {"Set-point", "3.000E-11 A"}}},
      {"createc_11nm.dat", 'f', 1.125034e-8, "Z", {{"Bias", "-0.55 V"}, {"Set-point", "3.00E-10 A"}}},
      {"wsxm_600nm.stp", 'f', 600e-9, "Topography", {}},  // its size in nm
      {"rhk_graphite_128.sm4", 'f', 75e-9, "Topography", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bias(1, c.bias);
    test::scratch_dir dir, deep;
    test::write_file(dir / c.file, test::read_file(data_file(c.file)));
    test::write_file(deep / c.file, test::read_file(data_file(c.file)));
    const auto r = run(dir, {"--keep-intermediates", "--format", "gwy", c.file, bias});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(run(deep, {"--format", "png16", c.file, bias}).status, 0);
    const std::string stem = c.file.substr(0, c.file.find('.')) + bias;
    EXPECT_NE(r.out.find("-> " + stem + ".gwy"), std::string::npos) << r.out;
    const test::bytes png = test::read_file(deep / (stem + "-16.png"));
    const gwy_file f = read_gwy(dir / (stem + ".gwy"));
    const test::bytes level_bin = test::read_file(dir / "level.bin");
    ASSERT_EQ(level_bin.size(), 2 * static_cast<std::size_t>(f.xres) * static_cast<std::size_t>(f.yres));
    EXPECT_EQ(std::to_string(f.xres), png_text(png, "Points"));
    EXPECT_EQ(std::to_string(f.yres), png_text(png, "Lines"));
    // The RHK sample's size is a float's.
    EXPECT_NEAR(f.xreal, c.width, 1e-7 * c.width);
    EXPECT_NEAR(f.yreal, c.width, 1e-7 * c.width);
    EXPECT_EQ(f.xy_unit, "m");
    EXPECT_EQ(f.z_unit, "m");
    EXPECT_EQ(f.title, c.title);
    EXPECT_EQ(png_text(png, "Gwy::ZMin"), "0");
    // A scan file's heights are fitted onto 0..65535: the highest is 65535 steps.
    const std::vector<std::uint16_t> counts = top_row_first(level_bin, f.xres, f.yres);
    double top = 0;
    for (double v : f.data) top = std::max(top, v);
    const double step = top / 65535;
    EXPECT_NEAR(step * 65535, std::stod(png_text(png, "Gwy::ZMax")), 1e-9 * top);
    ASSERT_EQ(f.data.size(), counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) ASSERT_EQ(f.data[i], counts[i] * step) << "sample " << i;
    std::vector<std::pair<std::string, std::string>> meta = c.header_meta;
    meta.insert(meta.end(), {{"Direction", c.bias == 'b' ? "backward" : "forward"},
                             {"File", c.file},
                             {"Levelling", png_text(png, "Levelling")},
                             {"Software", png_text(png, "Software")}});
    std::sort(meta.begin(), meta.end());
    EXPECT_EQ(f.meta, meta);

    // Read back by the program's reader, levelled by nothing: the same
    // level.bin, so the same picture, the same way up.
    test::scratch_dir back;
    test::write_file(back / "x.gwy", test::read_file(dir / (stem + ".gwy")));
    const auto again = run(back, {"--keep-intermediates", "--level", "none", "x.gwy", "f"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(test::read_file(back / "level.bin") == level_bin) << "read back, another level.bin";
  }
}

// A pair's heights in counts, its size in samples, neither with a unit,
// top row first; every direction and levelling, through --all and -j too.
TEST(gwy_writer, a_pairs_heights_are_counts_over_samples) {
  struct pair_case {
    std::vector<std::string> args;
    std::string picture, levelling;
  };
  const pair_case cases[] = {
      {{"--format", "gwy", "1", "b"}, "stm1b.gwy", "edges"},
      {{"--format", "gwy", "--level", "plane", "1", "f"}, "stm1f.gwy", "plane"},
      {{"--format", "gwy", "--all", "-j", "3", "b"}, "stm1b.gwy", "edges"},
  };
  constexpr std::int16_t points = 37, lines = 23;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    test::scratch_dir dir;
    test::put_scan(dir, "1", points, lines, test::ramp_image(points, lines));
    test::put_scan(dir, "2", 5, 3, test::ramp_image(5, 3));
    const auto r = run(dir, c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    const gwy_file f = read_gwy(dir / c.picture);
    EXPECT_EQ(f.xres, points);
    EXPECT_EQ(f.yres, lines);
    EXPECT_EQ(f.xreal, points);
    EXPECT_EQ(f.yreal, lines);
    EXPECT_EQ(f.xy_unit, "");
    EXPECT_EQ(f.z_unit, "");
    EXPECT_EQ(f.title, "Z");
    const std::vector<std::pair<std::string, std::string>> meta = {
        {"Direction", c.picture == "stm1b.gwy" ? "backward" : "forward"},
        {"Levelling", c.levelling},
        {"Scan", "1"},
        {"Software", "stm2bmp " STM2BMP_VERSION}};
    EXPECT_EQ(f.meta, meta);
    // A batch leaves the last scan's level.bin: convert scan 1 alone for it.
    test::scratch_dir alone;
    test::put_scan(alone, "1", points, lines, test::ramp_image(points, lines));
    ASSERT_EQ(run(alone, {"--level", c.levelling, "1", c.picture == "stm1b.gwy" ? "b" : "f"}).status, 0);
    const std::vector<std::uint16_t> counts = top_row_first(test::read_file(alone / "level.bin"), points, lines);
    ASSERT_EQ(f.data.size(), counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) ASSERT_EQ(f.data[i], counts[i]) << "sample " << i;
    EXPECT_TRUE(test::exists(dir / "temp.bin")) << "level.bin and temp.bin are written as in every run";
  }
}

// The writer itself: every size worked out before the data agrees with the
// file written, the step and the lowest height make each value, rows go out
// top first over several bands, and what no .gwy file can hold is refused
// before a byte is written.
TEST(gwy_writer, writes_what_it_says_and_refuses_what_no_file_holds) {
  struct size_case {
    std::int16_t points, lines;
  };
  // 1 x 2, a band of one row, and more rows than one band.
  for (const size_case s : {size_case{1, 2}, size_case{30000, 3}, size_case{300, 1000}}) {
    SCOPED_TRACE(testing::Message() << s.points << " x " << s.lines);
    test::scratch_dir dir;
    const std::size_t n = static_cast<std::size_t>(s.points) * static_cast<std::size_t>(s.lines);
    const test::bytes level_bin = test::counting_bytes(2 * n);
    test::write_file(dir / "level.bin", level_bin);
    stm2bmp::gwy_field field;
    field.title = "Current";
    field.xy_unit = "m";
    field.z_unit = "A";
    field.width = 2e-8;
    field.height = 1e-8;
    field.step = 0.25;
    field.low = -3;
    field.meta = {{"Date", "2000-01-01 00:00:00"}, {"Bias", "1 V"}};
    {
      const stm2bmp::file_reader in(dir / "level.bin", "no level.bin");
      stm2bmp::file_writer out(dir / "x.gwy", "no x.gwy");
      stm2bmp::write_gwy(in, out, s.points, s.lines, field);
      out.close();
    }
    const gwy_file f = read_gwy(dir / "x.gwy");
    EXPECT_EQ(test::read_file(dir / "x.gwy").size(),
              static_cast<std::size_t>(stm2bmp::gwy_length(s.points, s.lines, field)));
    EXPECT_EQ(f.xres, s.points);
    EXPECT_EQ(f.yres, s.lines);
    EXPECT_EQ(f.xreal, 2e-8);
    EXPECT_EQ(f.yreal, 1e-8);
    EXPECT_EQ(f.z_unit, "A");
    EXPECT_EQ(f.title, "Current");
    EXPECT_EQ(f.components, 3u) << "the data field, its title and the metadata";
    const std::vector<std::pair<std::string, std::string>> meta = {{"Bias", "1 V"}, {"Date", "2000-01-01 00:00:00"}};
    EXPECT_EQ(f.meta, meta);
    const std::vector<std::uint16_t> counts = top_row_first(level_bin, s.points, s.lines);
    ASSERT_EQ(f.data.size(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(f.data[i], counts[i] * 0.25 - 3) << "sample " << i;
  }

  // Without metadata the container holds the data field and its title only.
  {
    test::scratch_dir dir;
    test::write_file(dir / "level.bin", test::counting_bytes(12));
    stm2bmp::gwy_field bare;
    bare.width = 3;
    bare.height = 2;
    const stm2bmp::file_reader in(dir / "level.bin", "no level.bin");
    stm2bmp::file_writer out(dir / "x.gwy", "no x.gwy");
    stm2bmp::write_gwy(in, out, 3, 2, bare);
    out.close();
    EXPECT_EQ(read_gwy(dir / "x.gwy").components, 2u);
  }

  struct refused_case {
    const char* what;
    std::int64_t points, lines;
    stm2bmp::gwy_field field;
    std::string message;
  };
  const auto with = [](auto change) {
    stm2bmp::gwy_field f;
    f.width = f.height = 1;
    change(f);
    return f;
  };
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const refused_case refused[] = {
      {"past 4 GiB", 23171, 23171, with([](auto&) {}),
       "a .gwy file cannot hold 23171 x 23171 heights: its objects count their bytes in 32 bits, up to 4 GiB"},
      {"a width of 0", 2, 2, with([](auto& f) { f.width = 0; }),
       "a .gwy file cannot hold a size of 0 by 1: each must be finite and above 0"},
      {"a height not a number", 2, 2, with([&](auto& f) { f.height = nan; }),
       "a .gwy file cannot hold a size of 1 by nan: each must be finite and above 0"},
      {"an infinite step", 2, 2, with([&](auto& f) { f.step = inf; }),
       "a .gwy file cannot hold heights from 0 to inf : its values must be finite"},
      {"a step too large", 2, 2, with([](auto& f) { f.step = 1e305; f.z_unit = "m"; }),
       "a .gwy file cannot hold heights from 0 to inf m: its values must be finite"},
      {"a zero byte", 2, 2, with([](auto& f) { f.meta = {{"Date", std::string("a\0b", 3)}}; }),
       "a .gwy file cannot hold a text that holds a zero byte"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    try {
      stm2bmp::check_gwy(c.points, c.lines, c.field);
      ADD_FAILURE() << "not refused";
    } catch (const stm2bmp::run_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The largest square that fits.
  EXPECT_NO_THROW(stm2bmp::check_gwy(23170, 23170, with([](auto&) {})));
}

// A write that fails leaves no file that reads as finished: status 1, the
// picture named with the reason, and what is left is refused by a reader
// (its container's size says more than the file holds). Refused before
// anything: the bars, and a scan too large for the file.
TEST(gwy_writer, a_failed_or_refused_run_leaves_nothing_that_looks_finished) {
  struct fail_case {
    const char* what;
    std::vector<std::string> env;
    long file_size_limit;
    std::string reason;
  };
  const std::vector<std::string> args = {"--format", "gwy", "--level", "none", "1", "b"};
  std::size_t whole = 0;
  {
    test::scratch_dir dir;
    test::put_scan(dir, "1", 300, 300, test::ramp_image(300, 300));
    ASSERT_EQ(run(dir, args).status, 0);
    whole = test::read_file(dir / "stm1b.gwy").size();
  }
  // level.bin (2 bytes a sample) is the longest file before the picture (8).
  const fail_case cases[] = {
      {"a full disk at the doubles", test::fault_env({"FAULT_FILE=stm1b.gwy", "FAULT_WRITE_AFTER=300"}), -1,
       "No space left on device"},
      {"a full disk at the last byte",
       test::fault_env({"FAULT_FILE=stm1b.gwy", "FAULT_WRITE_AFTER=" + std::to_string(whole - 1)}), -1,
       "No space left on device"},
      {"a file size limit", {}, 2 * 300 * 300 + 100, "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir dir;
    test::put_scan(dir, "1", 300, 300, test::ramp_image(300, 300));
    test::run_options opts;
    opts.args = args;
    opts.env = c.env;
    opts.file_size_limit = c.file_size_limit;
    const auto r = test::run_program(dir.path(), "", opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "stm2bmp: Cannot write stm1b.gwy: " + c.reason + "\n");
    EXPECT_EQ(r.out.find("Conversion complete!"), std::string::npos);
    const test::bytes left = test::read_file(dir / "stm1b.gwy");
    EXPECT_LT(left.size(), whole) << "cut short";
    EXPECT_THROW(gwy_parser(left).file(), std::runtime_error);
  }
  // A scan too large for a .gwy file, refused before any file is made (its
  // image file a hole).
  {
    test::scratch_dir dir;
    test::write_file(dir / "tp1", test::param_file(23171, 23171));
    test::write_file(dir / "tz1", {});
    ASSERT_EQ(::truncate((dir / "tz1").c_str(), off_t{4} * 23171 * 23171), 0);
    const auto r = run(dir, {"--format", "gwy", "1", "f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "stm2bmp: a .gwy file cannot hold 23171 x 23171 heights: its objects count their bytes in 32 bits, up "
              "to 4 GiB\n");
    const auto listed = std::filesystem::directory_iterator(dir.path());
    EXPECT_EQ(std::distance(begin(listed), end(listed)), 2) << "nothing written";
  }
  const std::vector<std::string> refused[] = {{"--format", "gwy", "--scale-bar", "x.sxm", "f"},
                                              {"--colour-bar", "--format=gwy", "1", "f"}};
  for (const auto& bars : refused) {
    test::scratch_dir dir;
    test::put_scan(dir, "1", 5, 3, test::ramp_image(5, 3));
    test::write_file(dir / "x.sxm", test::read_file(data_file("nanonis_160.sxm")));
    const auto r = run(dir, bars);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("draws on 8-bit pictures, not on --format gwy, which holds the heights themselves"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(test::snapshot(dir.path()).size(), 3u) << "nothing written";
  }
}
