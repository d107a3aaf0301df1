#include "picture/bars.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

using stm2bmp::bar_choice;
using stm2bmp::bar_layout;
using stm2bmp::bar_scene;
using stm2bmp::bars;
using stm2bmp::pixel_box;

namespace {

using picture = std::vector<std::vector<std::uint8_t>>;  // rows, top row first

// A scene of `points` x `lines` over `metres` of width, heights 0 to 23.8
// pm, grey.
bar_scene scene_of(std::int32_t points, std::int32_t lines, double metres = 11.2503e-9) {
  bar_scene s;
  s.points = points;
  s.lines = lines;
  s.pixel_width = metres / points;
  s.low = 0;
  s.high = 23.8e-12;
  s.unit = "m";
  return s;
}

constexpr bar_choice both{true, true}, scale_only{true, false}, colour_only{false, true};

// Every row of a picture of greys `grey(x, y)` through the bars, in an order
// of their own: the last row first, as a bitmap has them.
template <typename F>
picture drawn(const bars& b, const bar_scene& s, F grey) {
  picture out(static_cast<std::size_t>(s.lines), std::vector<std::uint8_t>(static_cast<std::size_t>(b.width()), 7));
  std::vector<std::uint8_t> row(static_cast<std::size_t>(s.points));
  for (std::int32_t y = s.lines - 1; y >= 0; --y) {
    for (std::int32_t x = 0; x < s.points; ++x) row[static_cast<std::size_t>(x)] = grey(x, y);
    b.apply(row.data(), y, out[static_cast<std::size_t>(y)].data());
  }
  return out;
}
picture drawn_flat(const bars& b, const bar_scene& s, std::uint8_t flat = 128) {
  return drawn(b, s, [flat](std::int32_t, std::int32_t) { return flat; });
}

bool inside(const pixel_box& b, std::int32_t x, std::int32_t y, std::int32_t grow = 0) {
  return x >= b.left - grow && x < b.left + b.width + grow && y >= b.top - grow && y < b.top + b.height + grow;
}

}  // namespace

// A fifth of the width, as a round length, and the bar as many columns
// long as that length spans; its ring dark, its fill light, the ring's
// outer edge a margin from the left and the bottom.
TEST(bars, the_scale_bar_spans_its_length) {
  struct bar_case {
    std::int32_t points, lines;
    double metres;
    const char* label;
    std::int32_t columns;
  };
  const bar_case cases[] = {
      {512, 512, 11.2503e-9, "2 nm", 91},     // createc_11nm: 2 / 11.2503 of 512
      {160, 160, 10e-9, "2 nm", 32},          // nanonis_160
      {256, 256, 15.0005e-9, "2 nm", 34},     // createc_afm: 34.13
      {512, 60, 200.201e-9, "50 nm", 128},    // createc_partial_60of512: 127.87
      {1000, 700, 3e-6, "500 nm", 167},
      {300, 200, 2.5e-10, "50 pm", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const bar_scene s = scene_of(c.points, c.lines, c.metres);
    const bars b(scale_only, s);
    const bar_layout& l = b.layout();
    ASSERT_TRUE(l.scale_bar);
    EXPECT_EQ(l.scale_label, c.label);
    EXPECT_EQ(l.bar.width, c.columns);
    EXPECT_NEAR(l.bar.width * s.pixel_width, l.scale_metres, s.pixel_width / 2);
    EXPECT_EQ(b.width(), c.points);
    const picture p = drawn_flat(b, s);
    // The fill, and the ring around it.
    for (std::int32_t y = l.bar.top - l.ring; y < l.bar.top + l.bar.height + l.ring; ++y)
      for (std::int32_t x = l.bar.left - l.ring; x < l.bar.left + l.bar.width + l.ring; ++x)
        EXPECT_EQ(p[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)], inside(l.bar, x, y) ? 255 : 0)
            << x << "," << y;
    EXPECT_EQ(l.bar.left - l.ring, l.margin);
    EXPECT_EQ(l.bar.top + l.bar.height + l.ring, c.lines - l.margin);
    // The label above the bar, clear of its ring, inside the margins.
    EXPECT_LT(l.scale_text.top + l.scale_text.height, l.bar.top - l.ring);
    EXPECT_GE(l.scale_text.left, l.margin);
    EXPECT_LE(l.scale_text.left + l.scale_text.width, c.points - l.margin);
  }
}

// The bars draw in their boxes only: every other pixel of the picture is
// its grey, and without a colour bar the rows keep their width.
TEST(bars, only_the_boxes_change) {
  const bar_scene s = scene_of(300, 220);
  const auto grey = [](std::int32_t x, std::int32_t y) { return static_cast<std::uint8_t>(x * 7 + y * 3); };
  for (const bar_choice& choice : {both, scale_only, colour_only}) {
    const bars b(choice, s);
    const bar_layout& l = b.layout();
    const picture p = drawn(b, s, grey);
    std::int64_t changed = 0;
    for (std::int32_t y = 0; y < s.lines; ++y)
      for (std::int32_t x = 0; x < s.points; ++x) {
        const bool drawn_on = l.scale_bar && (inside(l.bar, x, y, l.ring) || inside(l.scale_text, x, y));
        const std::uint8_t got = p[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
        if (!drawn_on) {
          EXPECT_EQ(got, grey(x, y)) << x << "," << y;
        }
        changed += got != grey(x, y);
      }
    EXPECT_EQ(changed > 0, choice.scale_bar);
    EXPECT_EQ(b.width() > s.points, choice.colour_bar);
    EXPECT_EQ(l.strip > 0, choice.colour_bar);
  }
}

// Light on dark, whatever lies beneath: every pixel of the label's ink or
// the bar's fill has only light or dark neighbours, on a black, a white and
// a mid-grey picture.
TEST(bars, the_scale_bar_is_ringed_on_any_picture) {
  for (const int size : {160, 512, 2048}) {
    const bar_scene s = scene_of(size, size);
    const bars b(scale_only, s);
    const bar_layout& l = b.layout();
    for (const std::uint8_t flat : {0, 128, 255}) {
      const picture p = drawn_flat(b, s, flat);
      int light = 0;
      for (std::int32_t y = 1; y + 1 < s.lines; ++y)
        for (std::int32_t x = 1; x + 1 < s.points; ++x) {
          if (!inside(l.scale_text, x, y) && !inside(l.bar, x, y)) continue;
          if (p[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] != 255 || flat == 255) continue;
          ++light;
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              const std::uint8_t n = p[static_cast<std::size_t>(y + dy)][static_cast<std::size_t>(x + dx)];
              EXPECT_TRUE(n == 255 || n == 0) << size << ": " << x << "," << y;
            }
        }
      if (flat != 255) {
        EXPECT_GT(light, l.bar.width * l.bar.height);  // the fill and the label's ink
      }
    }
  }
}

// The strip: the palette from grey 255 at the ramp's top row to grey 0 at
// its bottom, every grey once the ramp is as tall, in a dark frame; the
// rest light but for the labels' dark ink; the picture's width a multiple
// of four.
TEST(bars, the_colour_bar_shows_the_palette_from_top_to_bottom) {
  for (const auto& size : {std::pair{512, 512}, {160, 160}, {513, 401}, {7, 300}, {1000, 60}}) {
    const std::int32_t points = size.first, lines = size.second;
    SCOPED_TRACE(std::to_string(points) + " x " + std::to_string(lines));
    const bar_scene s = scene_of(points, lines);
    const bars b(colour_only, s);
    const bar_layout& l = b.layout();
    EXPECT_EQ(b.width() % 4, 0);
    EXPECT_GE(l.ramp.left, points + l.margin);
    EXPECT_LE(l.high_text.left + l.high_text.width, b.width() - l.margin);
    EXPECT_LE(l.low_text.left + l.low_text.width, b.width() - l.margin);
    const picture p = drawn_flat(b, s);
    std::set<int> greys;
    int last = 256;
    for (std::int32_t y = l.ramp.top; y < l.ramp.top + l.ramp.height; ++y)
      for (std::int32_t x = l.ramp.left; x < l.ramp.left + l.ramp.width; ++x) {
        const int g = p[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
        EXPECT_EQ(g, p[static_cast<std::size_t>(y)][static_cast<std::size_t>(l.ramp.left)]);
        if (x == l.ramp.left) {
          EXPECT_LE(g, last);
          last = g;
          greys.insert(g);
        }
      }
    EXPECT_EQ(p[static_cast<std::size_t>(l.ramp.top)][static_cast<std::size_t>(l.ramp.left)], 255);
    EXPECT_EQ(p[static_cast<std::size_t>(l.ramp.top + l.ramp.height - 1)][static_cast<std::size_t>(l.ramp.left)], 0);
    if (l.ramp.height >= 256) {
      EXPECT_EQ(greys.size(), 256u);
    }
    for (std::int32_t y = 0; y < lines; ++y)
      for (std::int32_t x = points; x < b.width(); ++x) {
        const std::uint8_t g = p[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
        if (inside(l.ramp, x, y)) continue;
        const bool frame = inside(l.ramp, x, y, l.ring);
        const bool label = inside(l.high_text, x, y) || inside(l.low_text, x, y);
        if (frame) {
          EXPECT_EQ(g, 0) << x << "," << y;
        } else if (!label) {
          EXPECT_EQ(g, 255) << x << "," << y;
        } else {
          EXPECT_TRUE(g == 0 || g == 255);
        }
      }
    // Each label's digits centred on its end of the ramp: "2" of "23.8 pm"
    // and "0" of "0 pm" stand on their baselines.
    const int digits = stm2bmp::font::at_most(l.text_size).digit_height();
    if (lines >= 100) {
      EXPECT_EQ(l.high_baseline - (digits + 1) / 2, l.ramp.top);
      EXPECT_EQ(l.low_baseline - (digits + 1) / 2, l.ramp.top + l.ramp.height - 1);
    }
    for (const auto& [text, baseline] : {std::pair{l.high_text, l.high_baseline}, {l.low_text, l.low_baseline}}) {
      const auto ink_in = [&, text = text](std::int32_t y) {
        if (y < 0 || y >= lines) return false;
        const auto& row = p[static_cast<std::size_t>(y)];
        return std::any_of(row.begin() + text.left, row.begin() + text.left + text.width / 4,
                           [](std::uint8_t g) { return g == 0; });
      };
      EXPECT_TRUE(ink_in(baseline - 1));
      EXPECT_TRUE(ink_in(baseline - digits));
      EXPECT_FALSE(ink_in(baseline));
      EXPECT_FALSE(ink_in(baseline - digits - 1));
    }
    EXPECT_EQ(l.high_label, "23.8 pm");
    EXPECT_EQ(l.low_label, "0 pm");
  }
}

// The lightest and darkest entries of the palette draw the bars.
TEST(bars, the_palettes_lightest_and_darkest_draw) {
  struct palette_case {
    stm2bmp::palette_name name;
    std::uint8_t light, dark;
  };
  const palette_case cases[] = {{stm2bmp::palette_name::grey, 255, 0},
                                {stm2bmp::palette_name::inverted, 0, 255},
                                {stm2bmp::palette_name::gold, 255, 0},
                                {stm2bmp::palette_name::viridis, 255, 0}};
  for (const auto& c : cases) {
    bar_scene s = scene_of(200, 200);
    s.colours = c.name;
    const bars b(both, s);
    EXPECT_EQ(b.layout().light, c.light);
    EXPECT_EQ(b.layout().dark, c.dark);
    const auto& p = stm2bmp::colours(c.name);
    const auto luma = [&](std::uint8_t i) { return 299 * p[i].red + 587 * p[i].green + 114 * p[i].blue; };
    for (int i = 0; i < 256; ++i) {
      EXPECT_LE(luma(static_cast<std::uint8_t>(i)), luma(c.light));
      EXPECT_GE(luma(static_cast<std::uint8_t>(i)), luma(c.dark));
    }
    const picture rows = drawn_flat(b, s);
    EXPECT_EQ(rows[0][static_cast<std::size_t>(b.width() - 1)], c.light);  // the strip's ground
  }
}

// No width, no scale bar: a scan without a scale, or one that says nonsense.
TEST(bars, no_scale_bar_without_a_width) {
  for (const double w : {0.0, -1e-9, std::numeric_limits<double>::infinity(), std::nan("")}) {
    bar_scene s = scene_of(100, 100);
    s.pixel_width = w;
    const bars b(both, s);
    EXPECT_FALSE(b.layout().scale_bar) << w;
    const picture p = drawn_flat(b, s, 99);
    for (const auto& row : p)
      EXPECT_TRUE(std::all_of(row.begin(), row.begin() + 100, [](std::uint8_t g) { return g == 99; })) << w;
  }
}

// The text grows with the picture, held to 10 to 64 pixels, and to the
// room its rows leave.
TEST(bars, the_text_grows_with_the_picture) {
  const std::tuple<int, int, int> cases[] = {
      {1, 1, 10}, {160, 160, 10}, {256, 256, 10}, {512, 512, 20}, {1024, 1024, 40}, {4096, 4096, 64}, {4096, 40, 11},
      {512, 60, 16}};
  for (const auto& [points, lines, size] : cases) {
    const bars b(both, scene_of(points, lines));
    EXPECT_EQ(b.layout().text_size, size) << points << " x " << lines;
  }
}

// Pictures too small for the bars take what fits, and never a pixel
// outside the row.
TEST(bars, tiny_pictures_take_what_fits) {
  for (const auto& [points, lines] : {std::pair{1, 1}, {2, 1}, {1, 2}, {3, 5}, {17, 4}, {40, 9}, {32767, 2}}) {
    const bar_scene s = scene_of(points, lines);
    const bars b(both, s);
    EXPECT_EQ(b.width() % 4, 0);
    EXPECT_GT(b.width(), points);
    const picture p = drawn_flat(b, s);
    ASSERT_EQ(p.size(), static_cast<std::size_t>(lines));
    const bar_layout& l = b.layout();
    EXPECT_GE(l.ramp.top, 0);
    EXPECT_LE(l.ramp.top + l.ramp.height, lines);
    EXPECT_GE(l.bar.width, 1);
    EXPECT_LE(l.bar.width, points);
  }
}
