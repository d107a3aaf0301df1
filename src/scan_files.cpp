#include "scan_files.h"

#include "messages.h"

namespace stm2bmp {
namespace {

// The two bytes, high first, as a signed 16-bit two's complement value.
std::int16_t signed_pair(std::uint8_t high, std::uint8_t low) {
  return static_cast<std::int16_t>(sample_value(high, low));
}

std::int16_t pad_bytes(std::int16_t points) {
  std::int16_t offset = points % 2 != 0 ? 1 : 0;
  const auto pointsof = static_cast<std::int16_t>(points + offset);  // wraps at 32767 + 1
  if (pointsof % 4 != 0) offset = static_cast<std::int16_t>(offset + 2);
  return offset;
}

}  // namespace

geometry derive_geometry(std::uint8_t high1, std::uint8_t low1, std::uint8_t high2,
                         std::uint8_t low2, char bias) {
  geometry g{};
  g.points = signed_pair(high1, low1);
  g.lines = signed_pair(high2, low2);
  // Two signed 16-bit values always multiply within 32 bits.
  g.pixels = std::int32_t{g.points} * std::int32_t{g.lines};
  g.offset = pad_bytes(g.points);
  // 2 x pixels can pass 2^31 - 1 only for negative geometry, which is refused;
  // wrap it explicitly rather than overflow.
  g.first = bias == 'b' ? static_cast<std::int32_t>(2 * static_cast<std::uint32_t>(g.pixels)) : 0;
  return g;
}

geometry read_geometry(file_reader& tppt, char bias) {
  std::uint8_t high1 = 0, low1 = 0, high2 = 0, low2 = 0;
  tppt.seek(30);
  bool whole = tppt.get(high1) && tppt.get(low1);
  tppt.seek(34);
  whole = tppt.get(high2) && tppt.get(low2) && whole;
  if (!whole) {
    throw run_error(text::short_parameter_file(tppt.name(), tppt.size(), param_file_min_size));
  }
  const geometry g = derive_geometry(high1, low1, high2, low2, bias);
  if (g.points < 1 || g.lines < 2) {
    throw run_error(text::no_image(tppt.name(), g.points, g.lines));
  }
  return g;
}

}  // namespace stm2bmp
