// The bars' layout, worked out once, and each row drawn from it.
#include "picture/bars.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include "picture/quantities.h"

namespace stm2bmp {
namespace {

// The lightest and darkest entries of a palette, by luminance (the first
// of equals).
std::pair<std::uint8_t, std::uint8_t> light_and_dark(const palette& p) {
  const auto luma = [](const rgb& c) { return 299 * c.red + 587 * c.green + 114 * c.blue; };
  std::size_t light = 0, dark = 0;
  for (std::size_t i = 1; i < p.size(); ++i) {
    if (luma(p[i]) > luma(p[light])) light = i;
    if (luma(p[i]) < luma(p[dark])) dark = i;
  }
  return {static_cast<std::uint8_t>(light), static_cast<std::uint8_t>(dark)};
}

// Row `top` of `mask`, placed at `at`, into `row` between columns `from` and
// `to`: ink in `ink`, the ring in `ring`.
void stamp(const text_mask& mask, const pixel_box& at, std::int32_t top, std::uint8_t* row, std::int32_t from,
           std::int32_t to, std::uint8_t ink, std::uint8_t ring) {
  const std::int32_t y = top - at.top;
  if (y < 0 || y >= mask.height) return;
  const std::int32_t first = std::max(from, at.left), last = std::min(to, at.left + mask.width);
  for (std::int32_t c = first; c < last; ++c) {
    const std::uint8_t cell = mask.at(c - at.left, y);
    if (cell == text_mask::ink) row[c] = ink;
    if (cell == text_mask::outline) row[c] = ring;
  }
}

// Columns [left, left + width) of `row`, held to [from, to), set to `value`.
void span(std::uint8_t* row, std::int32_t left, std::int32_t width, std::int32_t from, std::int32_t to,
          std::uint8_t value) {
  const std::int32_t first = std::max(from, left), last = std::min(to, left + width);
  if (first < last) std::memset(row + first, value, static_cast<std::size_t>(last - first));
}

bool within(std::int32_t y, std::int32_t top, std::int32_t height) { return y >= top && y < top + height; }

pixel_box box_of(const text_mask& m, std::int32_t left, std::int32_t top) { return {left, top, m.width, m.height}; }

}  // namespace

bars::bars(const bar_choice& choice, const bar_scene& scene) : points_(scene.points), lines_(scene.lines) {
  bar_layout& l = layout_;
  const font f = font::at_most(std::min(scene.points / 24, scene.lines * 2 / 7));
  const int s = f.size();
  l.text_size = s;
  l.ring = std::max(1, (s + 6) / 12);
  l.margin = std::max(3, 3 * s / 5);
  std::tie(l.light, l.dark) = light_and_dark(colours(scene.colours));
  const int ring = l.ring, margin = l.margin;

  // A scale bar where a column has a width.
  const double w = scene.pixel_width;
  l.scale_bar = choice.scale_bar && w > 0 && std::isfinite(w);
  if (l.scale_bar) {
    const round_length length = round_length_near(w * points_ / 5);
    l.scale_metres = length.metres();
    l.scale_label = length_label(length);
    const double columns = l.scale_metres / w;
    const auto across = static_cast<std::int32_t>(std::clamp(columns + 0.5, 1.0, static_cast<double>(points_)));
    const int thick = std::max(3, (s + 2) / 4);
    l.bar = {margin + ring, lines_ - margin - ring - thick, across, thick};
    scale_text_ = draw_text(f, l.scale_label, ring);
    const int gap = std::max(1, s / 8);
    // Centred over the bar, then kept inside the margins: the right first,
    // so that a label wider than the picture keeps its start.
    std::int32_t left = l.bar.left + across / 2 - scale_text_.width / 2;
    left = std::max(margin, std::min(left, points_ - margin - scale_text_.width));
    l.scale_text = box_of(scale_text_, left, l.bar.top - ring - gap - scale_text_.height);
  }

  if (choice.colour_bar) {
    const range_labels labels = height_labels(scene.low, scene.high, scene.unit);
    l.low_label = labels.low;
    l.high_label = labels.high;
    low_text_ = draw_text(f, l.low_label, 0);
    high_text_ = draw_text(f, l.high_label, 0);
    const int ramp_width = std::max(8, s), label_gap = std::max(3, s / 3);
    const int digits = f.digit_height(), half = (digits + 1) / 2;
    std::int32_t top = margin + half, bottom = lines_ - 1 - margin - half;
    if (bottom <= top) {
      // Too few rows for the labels' room: the ramp takes them all.
      top = 0;
      bottom = lines_ - 1;
    }
    const std::int32_t ramp_left = points_ + margin + ring;
    l.ramp = {ramp_left, top, ramp_width, bottom - top + 1};
    const std::int32_t label_left = ramp_left + ramp_width + ring + label_gap;
    // Each label's digits centred on its row: they reach `digits` rows above
    // the baseline.
    l.high_baseline = top + half;
    l.low_baseline = bottom + half;
    l.high_text = box_of(high_text_, label_left, l.high_baseline - high_text_.baseline);
    l.low_text = box_of(low_text_, label_left, l.low_baseline - low_text_.baseline);
    std::int32_t strip = label_left + std::max(low_text_.width, high_text_.width) + margin - points_;
    strip += (4 - (points_ + strip) % 4) % 4;
    l.strip = strip;
  }
}

void bars::draw_scale_bar(std::int32_t top, std::uint8_t* out) const {
  const bar_layout& l = layout_;
  const pixel_box& b = l.bar;
  if (within(top, b.top - l.ring, b.height + 2 * l.ring)) {
    span(out, b.left - l.ring, b.width + 2 * l.ring, 0, points_, l.dark);
    if (within(top, b.top, b.height)) span(out, b.left, b.width, 0, points_, l.light);
  }
  stamp(scale_text_, l.scale_text, top, out, 0, points_, l.light, l.dark);
}

void bars::draw_strip(std::int32_t top, std::uint8_t* out) const {
  const bar_layout& l = layout_;
  const std::int32_t end = width();
  span(out, points_, l.strip, points_, end, l.light);
  const pixel_box& r = l.ramp;
  if (within(top, r.top - l.ring, r.height + 2 * l.ring)) {
    span(out, r.left - l.ring, r.width + 2 * l.ring, points_, end, l.dark);
    if (within(top, r.top, r.height)) {
      // Grey 255 on the top row, 0 on the bottom one, rounded between.
      const std::int32_t below = r.top + r.height - 1 - top, rows = r.height - 1;
      const auto grey = rows == 0 ? std::uint8_t{255} : static_cast<std::uint8_t>((510 * below + rows) / (2 * rows));
      span(out, r.left, r.width, points_, end, grey);
    }
  }
  stamp(high_text_, l.high_text, top, out, points_, end, l.dark, l.dark);
  stamp(low_text_, l.low_text, top, out, points_, end, l.dark, l.dark);
}

void bars::apply(const std::uint8_t* greys, std::int32_t top, std::uint8_t* out) const {
  std::memcpy(out, greys, static_cast<std::size_t>(points_));
  if (layout_.scale_bar) draw_scale_bar(top, out);
  if (layout_.strip > 0) draw_strip(top, out);
}

}  // namespace stm2bmp
