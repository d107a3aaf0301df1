// PNG pictures, read back by a decoder that is not ours (netpbm's pngtopam).
#include "png_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "io/file_reader.h"
#include "io/file_writer.h"

#include "support.h"

namespace {

struct converted {
  test::pnm picture;
  test::bytes level_bin;
};

// Converts scan 1 of `dir` with `args` before the answers.
converted convert(const test::scratch_dir& dir, const std::vector<std::string>& args, const std::string& picture) {
  test::run_options opts;
  opts.args = args;
  opts.args.insert(opts.args.end(), {"1", "b"});
  const auto r = test::run_program(dir.path(), "", opts);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string decoder = picture.ends_with(".png") ? "pngtopam" : "bmptopnm";
  return {test::decode(decoder, dir / picture), test::read_file(dir / "level.bin")};
}

// The bitmap's picture less its pad columns.
test::pnm without_pad(const test::pnm& bmp, int points) {
  test::pnm cut = bmp;
  cut.width = points;
  cut.samples.clear();
  for (int y = 0; y < bmp.height; ++y)
    for (int x = 0; x < points * bmp.channels; ++x)
      cut.samples.push_back(bmp.samples[static_cast<std::size_t>((y * bmp.width) * bmp.channels + x)]);
  return cut;
}

// A filter that draws on each row (its greys less one) and widens it by
// `extra` bytes that say which row it is.
class row_marker final : public stm2bmp::row_filter {
 public:
  row_marker(std::int32_t points, std::int32_t extra) : points_(points), extra_(extra) {}
  std::int32_t width() const override { return points_ + extra_; }
  void apply(const std::uint8_t* greys, std::int32_t top, std::uint8_t* out) const override {
    for (std::int32_t i = 0; i < points_; ++i) out[i] = static_cast<std::uint8_t>(greys[i] - 1);
    for (std::int32_t i = 0; i < extra_; ++i) out[points_ + i] = static_cast<std::uint8_t>(top * 3 + i);
  }

 private:
  std::int32_t points_, extra_;
};

}  // namespace

// Through a row filter: every row drawn, told its place from the top, in
// every band (deflated on the threads the machine gives); the picture as
// wide as the filter says.
TEST(png_writer, a_row_filter_draws_each_row_of_every_band) {
  constexpr std::int16_t points = 333, lines = 2001;  // three bands
  test::scratch_dir dir;
  const test::bytes rows = test::counting_bytes(static_cast<std::size_t>(points) * lines);
  test::write_file(dir / "temp.bin", rows);
  const row_marker marker(points, 7);
  {
    const stm2bmp::file_reader in(dir / "temp.bin", "no temp.bin");
    stm2bmp::file_writer out(dir / "out.png", "no out.png");
    stm2bmp::write_png(in, out, points, lines, stm2bmp::palette_name::gold, {{"Scan", "1"}}, stm2bmp::no_progress(),
                       stm2bmp::kernels::best, {}, &marker);
    out.close();
  }
  const test::pnm p = test::decode("pngtopam", dir / "out.png");
  ASSERT_EQ(p.width, points + 7);
  ASSERT_EQ(p.height, lines);
  const auto& gold = stm2bmp::colours(stm2bmp::palette_name::gold);
  for (int y = 0; y < lines; ++y)
    for (int x = 0; x < p.width; ++x) {
      // The top row is the last of temp.bin.
      const std::size_t file_row = static_cast<std::size_t>(lines - 1 - y);
      const std::uint8_t index =
          x < points ? static_cast<std::uint8_t>(rows[file_row * points + static_cast<std::size_t>(x)] - 1)
                     : static_cast<std::uint8_t>(y * 3 + (x - points));
      const std::size_t at =
          (static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) + static_cast<std::size_t>(x)) * 3;
      ASSERT_EQ(p.samples[at], gold[index].red) << x << "," << y;
      ASSERT_EQ(p.samples[at + 1], gold[index].green) << x << "," << y;
      ASSERT_EQ(p.samples[at + 2], gold[index].blue) << x << "," << y;
    }
}

// The same picture as the bitmap, grey and in colour, for odd widths and for
// more rows than one block of the reader.
TEST(png_writer, png_shows_the_bitmaps_picture) {
  ASSERT_TRUE(test::have_command("pngtopam")) << "pngtopam is missing: install the Debian package netpbm";
  struct png_case {
    std::int16_t points, lines;
    std::string palette;
  };
  const png_case cases[] = {{5, 3, "grey"}, {5, 3, "viridis"}, {301, 7, "gold"}, {1, 2, "inverted"}, {600, 2000, "grey"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.points << " x " << c.lines << " " << c.palette);
    test::scratch_dir dir;
    test::put_scan(dir, "1", c.points, c.lines, test::ramp_image(c.points, c.lines));
    const converted bmp = convert(dir, {"--palette", c.palette}, "stm1b.bmp");
    const converted png = convert(dir, {"--palette", c.palette, "--format", "png"}, "stm1b.png");
    const test::pnm want = without_pad(bmp.picture, c.points);
    EXPECT_EQ(png.picture.width, c.points);
    EXPECT_EQ(png.picture.height, c.lines);
    EXPECT_EQ(png.picture.channels, want.channels);
    EXPECT_TRUE(png.picture.samples == want.samples) << "the pixels differ";
    EXPECT_EQ(png.level_bin, bmp.level_bin) << "level.bin is written as in every run";
  }
}

// The 16-bit picture holds level.bin's heights, top row first as the bitmap
// shows them.
TEST(png_writer, png16_holds_the_levelled_heights) {
  ASSERT_TRUE(test::have_command("pngtopam")) << "pngtopam is missing: install the Debian package netpbm";
  struct heights_case {
    std::int16_t points, lines;
    std::string level;
  };
  const heights_case cases[] = {{4, 3, "edges"}, {2000, 600, "rows"}, {7, 5, "none"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.points << " x " << c.lines << " " << c.level);
    test::scratch_dir dir;
    test::put_scan(dir, "1", c.points, c.lines, test::ramp_image(c.points, c.lines));
    const converted png = convert(dir, {"--level", c.level, "--format", "png16"}, "stm1b-16.png");
    ASSERT_EQ(png.picture.maxval, 65535);
    ASSERT_EQ(png.picture.channels, 1);
    const auto heights = test::samples_of(png.level_bin);
    for (int y = 0; y < c.lines; ++y)
      for (int x = 0; x < c.points; ++x)
        ASSERT_EQ(png.picture.samples[static_cast<std::size_t>(y * c.points + x)],
                  heights[static_cast<std::size_t>((c.lines - 1 - y) * c.points + x)])
            << x << ", " << y;
    EXPECT_FALSE(test::exists(dir / "stm1b.bmp")) << "only the chosen format is written";
    EXPECT_TRUE(test::exists(dir / "temp.bin"));
  }
}

// The text chunks say how the picture was made: the greys and the palette
// only where they made it, in the 8-bit picture.
TEST(png_writer, text_chunks_describe_the_scan) {
  const auto chunk = [](const std::string& keyword, const std::string& value) {
    return "tEXt" + keyword + std::string(1, '\0') + value;
  };
  struct text_case {
    std::string format;
    std::vector<std::string> present, absent;
  };
  const text_case cases[] = {
      {"png16", {}, {"tEXtGreys", "tEXtPalette"}},
      {"png", {chunk("Greys", "clip:2"), chunk("Palette", "gold")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    test::scratch_dir dir;
    test::put_scan(dir, "1", 6, 4, test::ramp_image(6, 4));
    test::run_options opts;
    opts.args = {"--format=" + c.format, "--level", "plane", "--greys", "clip:2", "--palette", "gold", "1", "b"};
    ASSERT_EQ(test::run_program(dir.path(), "", opts).status, 0);
    // The 16-bit PNG has a name of its own.
    const std::string png = test::str(test::read_file(dir / (c.format == "png16" ? "stm1b-16.png" : "stm1b.png")));
    std::vector<std::string> present = {chunk("Scan", "1"), chunk("Direction", "backward"), chunk("Points", "6"),
                                        chunk("Lines", "4"), chunk("Levelling", "plane"),
                                        chunk("Software", "stm2bmp " STM2BMP_VERSION)};
    present.insert(present.end(), c.present.begin(), c.present.end());
    for (const std::string& text : present) EXPECT_NE(png.find(text), std::string::npos) << text;
    for (const std::string& text : c.absent) EXPECT_EQ(png.find(text), std::string::npos) << text;
  }
}

// A full disk, or a file size limit (as ulimit -f sets), while the PNG is
// written: its name and the reason, status 1, no success.
TEST(png_writer, a_failed_write_names_the_picture) {
  struct full_case {
    const char* what;
    std::string format;
    std::vector<std::string> env;
    long file_size_limit;
    std::string reason;
  };
  // Noise does not compress: its 16-bit PNG is longer than level.bin, the
  // longest file before it, and alone passes a limit just past that.
  std::mt19937 rng(5);
  std::vector<std::uint16_t> noise(2 * 300 * 300);
  for (auto& s : noise) s = static_cast<std::uint16_t>(rng());
  const full_case cases[] = {
      {"a full disk", "png", test::fault_env({"FAULT_FILE=stm1b.png", "FAULT_WRITE_AFTER=100"}), -1,
       "No space left on device"},
      {"a file size limit", "png16", {}, 2 * 300 * 300 + 100, "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir dir;
    test::put_scan(dir, "1", 300, 300, test::sample_bytes(noise));
    test::run_options opts;
    opts.args = {"--format", c.format, "--level", "none", "1", "b"};
    opts.env = c.env;
    opts.file_size_limit = c.file_size_limit;
    const auto r = test::run_program(dir.path(), "", opts);
    EXPECT_EQ(r.status, 1);
    const std::string picture = c.format == "png16" ? "stm1b-16.png" : "stm1b.png";
    EXPECT_EQ(r.err, "stm2bmp: Cannot write " + picture + ": " + c.reason + "\n");
    EXPECT_EQ(r.out.find("Conversion complete!"), std::string::npos);
  }
}

// Every decoder a user may pick reads the same pixels, and pngcheck finds
// nothing wrong: over several bands of rows, grey, indexed and 16-bit.
TEST(png_writer, every_decoder_reads_the_same_pixels) {
  for (const char* tool : {"pngcheck", "pngtopam", "convert"})
    ASSERT_TRUE(test::have_command(tool)) << tool << " is missing: make test installs it";
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null"), 0) << "Pillow is missing: install python3-pil";
  struct decoder_case {
    std::vector<std::string> args;
    std::string depth;  // for ImageMagick
  };
  const decoder_case cases[] = {{{"--format", "png"}, "8"},
                                {{"--format", "png", "--palette", "viridis"}, "8"},
                                {{"--format", "png16", "--level", "plane"}, "16"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[3] : ""));
    test::scratch_dir dir;
    test::put_scan(dir, "1", 700, 1500, test::ramp_image(700, 1500));
    test::run_options opts;
    opts.args = c.args;
    opts.args.insert(opts.args.end(), {"1", "f"});
    ASSERT_EQ(test::run_program(dir.path(), "", opts).status, 0);
    const std::string name = c.depth == "16" ? "stm1f-16.png" : "stm1f.png";
    std::string png = dir / name;
    png.insert(png.begin(), '\'');
    png.push_back('\'');
    EXPECT_EQ(std::system(("pngcheck -q " + png + " >/dev/null").c_str()), 0) << "pngcheck";
    // Each decoder's pixels as RGB (or grey for 16 bits) bytes, compared.
    const std::string rgb = c.depth == "16" ? "gray" : "rgb";
    const std::string mode = c.depth == "16" ? "I;16B" : "RGB";
    const auto digest = [&](const std::string& command) {
      const std::string out = dir / "digest";
      EXPECT_EQ(std::system((command + " > '" + out + "' 2>/dev/null").c_str()), 0) << command;
      return test::str(test::read_file(out));
    };
    const std::string magick = digest("convert " + png + " -depth " + c.depth + " -endian MSB " + rgb + ":- | md5sum");
    const std::string pillow = digest("/usr/bin/python3 -c 'import sys, hashlib; from PIL import Image; "
                                      "im = Image.open(sys.argv[1]); im = im.convert(\"RGB\") if im.mode in (\"P\", \"L\") else im; "
                                      "print(hashlib.md5(im.tobytes(\"raw\", \"" + mode + "\")).hexdigest(), \" -\")' " + png);
    const test::pnm netpbm = test::decode("pngtopam", dir / name);
    std::string bytes;
    for (const std::uint32_t s : netpbm.samples) {
      if (c.depth == "16") bytes.push_back(static_cast<char>(s >> 8));
      bytes.push_back(static_cast<char>(s & 0xFF));
      if (netpbm.channels == 1 && c.depth == "8") bytes += std::string(2, static_cast<char>(s & 0xFF));
    }
    test::write_file(dir / "netpbm.raw", test::of(bytes));
    const std::string from_netpbm = digest("md5sum < '" + (dir / "netpbm.raw") + "'");
    EXPECT_EQ(magick, from_netpbm) << "ImageMagick";
    EXPECT_EQ(pillow, from_netpbm) << "Pillow";
  }
}

// The plain kernels write the very same file as the wide ones.
TEST(png_writer, plain_and_wide_kernels_write_the_same_file) {
  test::scratch_dir dir;
  const test::bytes rows = test::counting_bytes(333 * 1001);
  test::write_file(dir / "temp.bin", rows);
  test::bytes files[2];
  for (const auto use : {stm2bmp::kernels::plain, stm2bmp::kernels::best}) {
    const stm2bmp::file_reader in(dir / "temp.bin", "no temp.bin");
    stm2bmp::file_writer out(dir / "out.png", "no out.png");
    stm2bmp::write_png(in, out, 333, 1001, stm2bmp::palette_name::gold, {{"Scan", "1"}}, stm2bmp::no_progress(), use);
    out.close();
    files[use == stm2bmp::kernels::best] = test::read_file(dir / "out.png");
  }
  EXPECT_TRUE(files[0] == files[1]);
  EXPECT_GT(files[0].size(), 1000u);
}

// The bytes of a PNG depend on the scan alone: whether the bands are
// deflated on no thread, one or several, with other conversions running
// beside them, or in memory that deflated another picture before.
TEST(png_writer, the_same_scan_deflates_to_the_same_bytes_whatever_the_threads) {
  constexpr int points = 1001, lines = 777;  // three bands, the last a short one
  const std::vector<std::string> formats[] = {{"--level", "none", "--format", "png", "--palette", "viridis"},
                                              {"--format", "png16"}};
  for (const auto& format : formats) {
    SCOPED_TRACE(testing::PrintToString(format));
    const auto convert_once = [&](int threads) {
      test::scratch_dir dir;
      test::put_scan(dir, "1", points, lines, test::ramp_image(points, lines, 1));
      test::run_options opts;
      opts.args = format;
      opts.args.insert(opts.args.end(), {"1", "f"});
      if (threads >= 0) opts.env = test::fault_env({"FAULT_THREADS=" + std::to_string(threads)});
      const auto r = test::run_program(dir.path(), "", opts);
      EXPECT_EQ(r.status, 0) << r.err;
      // The 16-bit PNG has a name of its own.
      return test::read_file(dir / (format.back() == "png16" ? "stm1f-16.png" : "stm1f.png"));
    };
    const test::bytes first = convert_once(-1);
    ASSERT_GT(first.size(), 1000u);
    for (const int threads : {0, 1, 2, 3}) EXPECT_TRUE(convert_once(threads) == first) << threads << " threads";
    // Many at once, so that their threads are scheduled differently each time.
    std::vector<test::bytes> side_by_side(12);
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < side_by_side.size(); ++i)
      runs.emplace_back([&, i] { side_by_side[i] = convert_once(static_cast<int>(i % 5) - 1); });
    for (std::thread& t : runs) t.join();
    for (const test::bytes& b : side_by_side) EXPECT_TRUE(b == first);
  }
  // In one process, the same rows after another picture was deflated in the
  // same buffers and deflate states.
  test::scratch_dir dir;
  std::mt19937 random(7);
  test::bytes other(static_cast<std::size_t>(points) * 500);
  for (auto& b : other) b = static_cast<std::uint8_t>(random());
  test::write_file(dir / "other.bin", other);
  test::write_file(dir / "temp.bin", test::counting_bytes(static_cast<std::size_t>(points) * lines));
  const auto deflate = [&](const std::string& rows, std::int16_t height) {
    const stm2bmp::file_reader in(dir / rows, "no rows");
    stm2bmp::file_writer out(dir / "out.png", "no out.png");
    stm2bmp::write_png(in, out, points, height, stm2bmp::palette_name::viridis, {{"Scan", "1"}}, stm2bmp::no_progress(),
                       stm2bmp::kernels::best);
    out.close();
    return test::read_file(dir / "out.png");
  };
  const test::bytes alone = deflate("temp.bin", lines);
  deflate("other.bin", 500);
  EXPECT_TRUE(deflate("temp.bin", lines) == alone);
}
