// The thumbnail: box means over the greys as they go by, then its PNG.
#include "report/thumbnail.h"

#include <algorithm>

#include "png_writer.h"

namespace stm2bmp {

thumbnail_maker::thumbnail_maker(std::int32_t points, std::int32_t lines, palette_name colours, std::int32_t most)
    : points_(points), lines_(lines), factor_((std::max(points, lines) + most - 1) / most) {
  factor_ = std::max(factor_, 1);
  small_.width = (points + factor_ - 1) / factor_;
  small_.height = (lines + factor_ - 1) / factor_;
  small_.colours = colours;
  small_.greys.assign(static_cast<std::size_t>(small_.width) * static_cast<std::size_t>(small_.height), 0);
  columns_.assign(static_cast<std::size_t>(points), 0);
}

void thumbnail_maker::add(const std::uint8_t* greys, std::size_t n) {
  while (n > 0 && bands_ < small_.height) {
    // The rest of this row, added to its columns' sums: one add a grey.
    const auto k = std::min<std::size_t>(n, static_cast<std::size_t>(points_ - column_));
    std::uint32_t* sums = columns_.data() + column_;
    for (std::size_t i = 0; i < k; ++i) sums[i] += greys[i];
    greys += k;
    n -= k;
    column_ += static_cast<std::int32_t>(k);
    if (column_ < points_) break;
    column_ = 0;
    ++rows_;
    if (rows_ == factor_ || bands_ * factor_ + rows_ == lines_) end_band();
  }
}

void thumbnail_maker::end_band() {
  std::uint8_t* out = small_.greys.data() + static_cast<std::size_t>(bands_) * static_cast<std::size_t>(small_.width);
  for (std::int32_t c = 0; c < small_.width; ++c) {
    const std::int32_t first = c * factor_, columns = std::min(factor_, points_ - first);
    std::uint32_t sum = 0;
    for (std::int32_t x = first; x < first + columns; ++x) sum += columns_[static_cast<std::size_t>(x)];
    const std::uint32_t count = static_cast<std::uint32_t>(columns) * static_cast<std::uint32_t>(rows_);
    out[c] = static_cast<std::uint8_t>((sum + count / 2) / count);
  }
  std::fill(columns_.begin(), columns_.end(), 0);
  rows_ = 0;
  ++bands_;
}

void write_thumbnail(const thumbnail& small, file_writer& out) {
  write_png(small.greys, out, static_cast<std::int16_t>(small.width), static_cast<std::int16_t>(small.height),
            small.colours);
}

}  // namespace stm2bmp
