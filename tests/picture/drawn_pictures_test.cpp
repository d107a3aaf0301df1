// The program's pictures of the real samples (data/) with the bars: what
// the picture shows is the bars stage drawn on the picture without them,
// with the scale and the heights that the 16-bit PNG of the same scan
// tells; a bitmap shows the same pixels as the PNG. Read back by libspng
// and netpbm.
#include <spng.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "grey_map.h"
#include "picture/bars.h"
#include "support.h"

namespace {

struct png {
  std::int32_t width = 0, height = 0;
  std::vector<std::uint16_t> samples;  // top row first
  std::map<std::string, std::string> texts;
};

png read_png(const std::string& path) {
  png p;
  const test::bytes file = test::read_file(path);
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, file.data(), file.size());
  spng_ihdr ihdr{};
  std::size_t size = 0;
  EXPECT_EQ(spng_get_ihdr(ctx, &ihdr), 0) << path;
  EXPECT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_RAW, &size), 0);
  test::bytes image(size);
  EXPECT_EQ(spng_decode_image(ctx, image.data(), size, SPNG_FMT_RAW, 0), 0);
  p.width = static_cast<std::int32_t>(ihdr.width);
  p.height = static_cast<std::int32_t>(ihdr.height);
  if (ihdr.bit_depth == 16) {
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
  spng_ctx_free(ctx);
  return p;
}

// Converts `sample` (a copy in a folder of its own) with `args` before it,
// forward; the picture it wrote.
std::string convert(const test::scratch_dir& dir, const std::string& sample, std::vector<std::string> args) {
  test::write_file(dir / sample, test::read_file(std::string(TEST_DATA) + "/" + sample));
  args.insert(args.end(), {sample, "f"});
  test::run_options opts;
  opts.args = args;
  const auto r = test::run_program(dir.path(), "", opts);
  EXPECT_EQ(r.status, 0) << r.err;
  const bool deep = std::find(args.begin(), args.end(), "png16") != args.end();
  const bool bmp = std::find(args.begin(), args.end(), "bmp") != args.end();
  return dir / (sample.substr(0, sample.find('.')) + (deep ? "f-16.png" : bmp ? "f.bmp" : "f.png"));
}

}  // namespace

TEST(drawn_pictures, the_samples_show_the_bars_of_their_scale_and_heights) {
  ASSERT_TRUE(test::have_command("bmptopnm")) << "bmptopnm is missing: install the Debian package netpbm";
  const std::vector<std::string> greys[] = {{}, {"--greys", "clip"}};
  for (const std::string sample : {"createc_11nm.dat", "nanonis_160.sxm"})
    for (const auto& g : greys) {
      SCOPED_TRACE(sample + " " + testing::PrintToString(g));
      // The heights as levelled, their span and the scanned width.
      test::scratch_dir deep_dir, plain_dir, drawn_dir, bitmap_dir;
      const png deep = read_png(convert(deep_dir, sample, {"--format", "png16"}));
      const double z_span = std::stod(deep.texts.at("Gwy::ZMax")), width = std::stod(deep.texts.at("Gwy::XReal"));
      EXPECT_EQ(deep.texts.at("Gwy::ZUnit"), "m");
      stm2bmp::histogram counts(65536);
      for (const std::uint16_t v : deep.samples) ++counts[v];
      const auto [lo, hi] = std::minmax_element(deep.samples.begin(), deep.samples.end());
      const stm2bmp::height_range range{*lo, *hi};
      stm2bmp::grey_scale scale;
      scale.k = g.empty() ? stm2bmp::grey_scale::kind::full : stm2bmp::grey_scale::kind::clip;
      const auto [black, white] = stm2bmp::grey_ends(range, scale, &counts);

      const png plain = read_png(convert(plain_dir, sample, g));
      std::vector<std::string> both = g;
      both.insert(both.end(), {"--scale-bar", "--colour-bar"});
      const png drawn = read_png(convert(drawn_dir, sample, both));
      both.insert(both.end(), {"--format", "bmp"});
      const test::pnm bitmap = test::decode("bmptopnm", convert(bitmap_dir, sample, both));

      stm2bmp::bar_scene scene;
      scene.points = plain.width;
      scene.lines = plain.height;
      scene.pixel_width = width / plain.width;
      scene.low = (black - range.min) * z_span / 65535;
      scene.high = (white - range.min) * z_span / 65535;
      scene.unit = "m";
      const stm2bmp::bars expected({true, true}, scene);
      ASSERT_TRUE(expected.layout().scale_bar);
      ASSERT_EQ(drawn.width, expected.width());
      ASSERT_EQ(drawn.height, plain.height);
      EXPECT_EQ(drawn.width % 4, 0);
      EXPECT_GT(drawn.width, plain.width);
      std::vector<std::uint8_t> row(static_cast<std::size_t>(plain.width)), out(static_cast<std::size_t>(drawn.width));
      for (std::int32_t y = 0; y < plain.height; ++y) {
        for (std::int32_t x = 0; x < plain.width; ++x)
          row[static_cast<std::size_t>(x)] =
              static_cast<std::uint8_t>(plain.samples[static_cast<std::size_t>(y * plain.width + x)]);
        expected.apply(row.data(), y, out.data());
        for (std::int32_t x = 0; x < drawn.width; ++x)
          ASSERT_EQ(drawn.samples[static_cast<std::size_t>(y * drawn.width + x)], out[static_cast<std::size_t>(x)])
              << x << "," << y;
      }
      ASSERT_EQ(bitmap.width, drawn.width);
      ASSERT_EQ(bitmap.height, drawn.height);
      for (std::size_t i = 0; i < drawn.samples.size(); ++i) ASSERT_EQ(bitmap.samples[i], drawn.samples[i]) << i;
      // What the labels say of these samples.
      if (sample == "nanonis_160.sxm" && g.empty()) {
        EXPECT_EQ(expected.layout().scale_label, "2 nm");
        EXPECT_EQ(expected.layout().high_label, "344 pm");
      }
      if (sample == "createc_11nm.dat" && g.empty()) {
        EXPECT_EQ(expected.layout().scale_label, "2 nm");
        EXPECT_EQ(expected.layout().high_label, "23.8 pm");
      }
    }
}
