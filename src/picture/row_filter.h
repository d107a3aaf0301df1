// What a picture's writer asks of a stage that draws on its rows: each row
// of greys in, the row the picture shows out, as wide as the stage says.
#pragma once

#include <cstdint>

namespace stm2bmp {

class row_filter {
 public:
  virtual ~row_filter() = default;
  // Of the rows given out, in pixels.
  virtual std::int32_t width() const = 0;
  // The row `top` rows below the picture's top, whose greys are `greys`,
  // into `out`, width() bytes. Called by several threads at once, for the
  // rows in any order: it changes nothing.
  virtual void apply(const std::uint8_t* greys, std::int32_t top, std::uint8_t* out) const = 0;
};

}  // namespace stm2bmp
