#include "grey_map.h"

#include <algorithm>
#include <array>

#include "scan_files.h"

namespace stm2bmp {

grey_range scan_range(file_reader& tzpt, std::int32_t pixels, progress& meter) {
  sample_walker samples(tzpt);
  const std::uint16_t value = sample_at(samples.next());
  // The first sample sets both. A sample above max cannot be below min, so
  // plain min and max give what "above max, else below min" gives.
  std::uint16_t min = value, max = value;
  std::int64_t done = 1;
  meter.start("range scan", pixels);
  samples.walk(std::int64_t{pixels} - 1, [&](const std::uint8_t* in, std::size_t n) {
    std::uint16_t lo = min, hi = max;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint16_t v = sample_at(in + 2 * i);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    min = lo;
    max = hi;
    meter.update(done += static_cast<std::int64_t>(n));
    return n;
  });
  meter.finish();
  return grey_range{min, max, static_cast<std::uint16_t>(max - min)};
}

std::uint8_t scale(std::uint8_t high, std::uint8_t low, const grey_range& r) {
  if (r.range == 0) return 0;
  // Height above min, modulo 65536, widened with a zero high half.
  const std::int32_t value = static_cast<std::uint16_t>(sample_value(high, low) - r.min);
  // At most 65535 x 280 = 18349800: well inside 32 bits.
  const auto raw = static_cast<std::int16_t>(value * 280 / std::int32_t{r.range});
  return raw > 255 ? std::uint8_t{255} : static_cast<std::uint8_t>(raw);
}

void map_greys(file_reader& tzpt, file_writer& tmpt, std::int32_t pixels, const grey_range& r,
               progress& meter) {
  // Every grey once, then a lookup per sample: the same bytes as calling
  // scale() for each.
  std::array<std::uint8_t, 65536> grey{};
  for (std::uint32_t v = 0; v < grey.size(); ++v)
    grey[v] = scale(static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF), r);

  tzpt.seek(0);
  sample_walker samples(tzpt);
  std::int64_t done = 0;
  meter.start("mapping", pixels);
  samples.walk(pixels, [&](const std::uint8_t* in, std::size_t n) {
    const std::span<std::uint8_t> room = tmpt.space();
    const std::size_t k = std::min(n, room.size());
    for (std::size_t i = 0; i < k; ++i) room[i] = grey[sample_at(in + 2 * i)];
    tmpt.commit(k);
    meter.update(done += static_cast<std::int64_t>(k));
    return k;
  });
  meter.finish();
}

}  // namespace stm2bmp
