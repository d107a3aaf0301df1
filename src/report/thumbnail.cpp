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
  sums_.assign(static_cast<std::size_t>(small_.width), 0);
}

void thumbnail_maker::add(const std::uint8_t* greys, std::size_t n) {
  while (n > 0 && bands_ < small_.height) {
    // The rest of this row, a cell of `factor_` columns at a time.
    const auto k = static_cast<std::int32_t>(std::min<std::size_t>(n, static_cast<std::size_t>(points_ - column_)));
    for (std::int32_t i = 0; i < k;) {
      const std::int32_t cell = (column_ + i) / factor_;
      const std::int32_t end = std::min(k, (cell + 1) * factor_ - column_);
      std::uint32_t sum = 0;
      for (; i < end; ++i) sum += greys[i];
      sums_[static_cast<std::size_t>(cell)] += sum;
    }
    greys += k;
    n -= static_cast<std::size_t>(k);
    column_ += k;
    if (column_ < points_) break;
    column_ = 0;
    ++rows_;
    if (rows_ == factor_ || bands_ * factor_ + rows_ == lines_) end_band();
  }
}

void thumbnail_maker::end_band() {
  std::uint8_t* out = small_.greys.data() + static_cast<std::size_t>(bands_) * static_cast<std::size_t>(small_.width);
  for (std::int32_t c = 0; c < small_.width; ++c) {
    const std::uint32_t columns = static_cast<std::uint32_t>(std::min(factor_, points_ - c * factor_));
    const std::uint32_t count = columns * static_cast<std::uint32_t>(rows_);
    out[c] = static_cast<std::uint8_t>((sums_[static_cast<std::size_t>(c)] + count / 2) / count);
  }
  std::fill(sums_.begin(), sums_.end(), 0);
  rows_ = 0;
  ++bands_;
}

void write_thumbnail(const thumbnail& small, file_writer& out) {
  write_png(small.greys, out, static_cast<std::int16_t>(small.width), static_cast<std::int16_t>(small.height),
            small.colours);
}

}  // namespace stm2bmp
