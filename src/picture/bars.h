// The scale bar and the colour bar of a scan file's picture, drawn row by
// row as the picture is written: a row filter that knows the picture's
// size, scale, heights and palette, and nothing of files.
//
// The text is DejaVu Sans Bold (font.h) at a size that grows with the
// picture: a 24th of its width, at most two sevenths of its height, from
// 10 to 64 pixels (the largest size of the table at or below that). With
// s that size:
//
// - The scale bar is a round length (1, 2 or 5 times a power of ten
//   metres, the nearest by ratio to a fifth of the scanned width), max(3,
//   (s + 2) / 4) rows thick, in the palette's lightest colour ringed by
//   max(1, (s + 6) / 12) pixels of its darkest, its outline max(3, 3 s / 5)
//   pixels from the left and the bottom edge. Its label ("10 nm") stands
//   centred above it, light with a dark ring of the same width, max(1,
//   s / 8) pixels above the bar's ring, and kept inside the picture's
//   margins where it fits.
// - The colour bar is a strip to the right of the picture, as tall as it,
//   in the lightest colour: after a margin the ramp of the palette, max(8,
//   s) pixels wide, grey 255 at its top row and grey 0 at its bottom, in a
//   dark frame as thick as the ring, and beside it the heights of those two
//   greys in the darkest colour, each label's digits centred on its end of
//   the ramp; then a margin. The strip is as wide as makes the picture's
//   width a multiple of four, so a bitmap needs no pad columns.
#pragma once

#include <cstdint>
#include <string>

#include "palette.h"
#include "picture/font.h"
#include "picture/row_filter.h"

namespace stm2bmp {

// What the command line asks to be drawn.
struct bar_choice {
  bool scale_bar = false;   // --scale-bar
  bool colour_bar = false;  // --colour-bar
  bool any() const { return scale_bar || colour_bar; }
};

// What the bars show of a picture.
struct bar_scene {
  std::int32_t points = 0, lines = 0;  // greys in a row, and rows: at least 1 each
  double pixel_width = 0;  // metres across a column; no scale bar unless above 0 and finite
  double low = 0, high = 0;  // the heights that grey 0 and grey 255 stand for, in `unit`
  std::string unit;          // of the heights: m, A, counts, ...
  palette_name colours = palette_name::grey;
};

// A rectangle of the picture, from its top left corner: columns right of
// the picture's left edge (the strip's begin at `points`), rows down from
// its top.
struct pixel_box {
  std::int32_t left = 0, top = 0, width = 0, height = 0;
};

// Where everything lies, worked out once.
struct bar_layout {
  int text_size = 0, ring = 0, margin = 0;
  std::uint8_t light = 255, dark = 0;  // the palette's lightest and darkest entries
  bool scale_bar = false;
  std::string scale_label;  // "10 nm"
  double scale_metres = 0;  // what the bar stands for
  pixel_box bar;            // the scale bar without its ring
  pixel_box scale_text;     // the label's mask: its ink and its ring
  std::int32_t strip = 0;   // the colour bar's width; 0 without one
  std::string low_label, high_label;
  pixel_box ramp;              // without its frame
  pixel_box low_text, high_text;  // the labels' masks: their ink
  std::int32_t low_baseline = 0, high_baseline = 0;  // the rows just below their digits
};

class bars final : public row_filter {
 public:
  bars(const bar_choice& choice, const bar_scene& scene);

  std::int32_t width() const override { return points_ + layout_.strip; }
  void apply(const std::uint8_t* greys, std::int32_t top, std::uint8_t* out) const override;

  const bar_layout& layout() const { return layout_; }

 private:
  void draw_scale_bar(std::int32_t top, std::uint8_t* out) const;
  void draw_strip(std::int32_t top, std::uint8_t* strip) const;

  std::int32_t points_, lines_;
  bar_layout layout_;
  text_mask scale_text_, low_text_, high_text_;
};

}  // namespace stm2bmp
