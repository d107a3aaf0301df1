// A picture's thumbnail for the contact sheet (--gallery): its greys
// averaged over squares of samples, so that its longer side is at most
// thumbnail_size, made from the greys as the mapping pass writes them, in
// the memory of the thumbnail and of a sum for each column of the picture
// (4 bytes a column), whatever its number of lines; then a small PNG in the
// picture's palette.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/file_writer.h"
#include "palette.h"

namespace stm2bmp {

inline constexpr std::int32_t thumbnail_size = 256;

struct thumbnail {
  std::int32_t width = 0, height = 0;
  std::vector<std::uint8_t> greys;  // width x height, the bottom row first, as "temp.bin" holds a picture
  palette_name colours = palette_name::grey;
};

// Takes the greys of a picture of `points` x `lines` samples, bottom row
// first, in blocks of any length; each grey of the thumbnail is the mean of
// a square of `factor` x `factor` greys (fewer at the right and top edges),
// rounded to the nearest.
class thumbnail_maker {
 public:
  thumbnail_maker(std::int32_t points, std::int32_t lines, palette_name colours,
                  std::int32_t most = thumbnail_size);
  void add(const std::uint8_t* greys, std::size_t n);
  // The thumbnail, once every grey has been added; what is missing of it is
  // black.
  const thumbnail& made() const { return small_; }
  std::int32_t factor() const { return factor_; }

 private:
  void end_band();

  std::int32_t points_, lines_, factor_;
  thumbnail small_;
  std::vector<std::uint32_t> columns_;  // of the band of rows under way, one a column of the picture
  std::int32_t column_ = 0;          // of the next grey in its row
  std::int32_t rows_ = 0;            // of the band under way, done
  std::int32_t bands_ = 0;           // rows of the thumbnail done
};

// The thumbnail as an 8-bit PNG: grey, or indexed in its palette.
void write_thumbnail(const thumbnail& small, file_writer& out);

}  // namespace stm2bmp
