#include "grey_map.h"

#include "scan_files.h"

namespace stm2bmp {

grey_range scan_range(file_reader& tzpt, std::int32_t pixels) {
  std::uint8_t data1 = 0, data2 = 0;
  read_sample(tzpt, data1, data2);
  std::uint16_t value = sample_value(data1, data2);
  grey_range r{value, value, 0};
  for (std::int32_t i = 1; i < pixels; ++i) {
    read_sample(tzpt, data1, data2);
    value = sample_value(data1, data2);
    if (value > r.max) {
      r.max = value;
    } else if (value < r.min) {
      r.min = value;
    }
  }
  r.range = static_cast<std::uint16_t>(r.max - r.min);
  return r;
}

std::uint8_t scale(std::uint8_t high, std::uint8_t low, const grey_range& r) {
  if (r.range == 0) return 0;
  // Height above min, modulo 65536, widened with a zero high half.
  const std::int32_t value = static_cast<std::uint16_t>(sample_value(high, low) - r.min);
  // At most 65535 x 280 = 18349800: well inside 32 bits.
  const auto raw = static_cast<std::int16_t>(value * 280 / std::int32_t{r.range});
  return raw > 255 ? std::uint8_t{255} : static_cast<std::uint8_t>(raw);
}

void map_greys(file_reader& tzpt, file_writer& tmpt, std::int32_t pixels, const grey_range& r) {
  tzpt.seek(0);
  std::uint8_t data1 = 0, data2 = 0;
  for (std::int32_t i = 0; i < pixels; ++i) {
    read_sample(tzpt, data1, data2);
    tmpt.put(scale(data1, data2, r));
  }
}

}  // namespace stm2bmp
