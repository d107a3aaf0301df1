#include "level.h"

#include <vector>

#include "messages.h"
#include "scan_files.h"

namespace stm2bmp {
namespace {

// The low 16 bits of the truncated quotient: (100 + 1) / 2 gives 50.
std::uint16_t average(std::int32_t total, std::int32_t count) {
  return static_cast<std::uint16_t>(total / count);
}

// The edge averages of the chosen image, read by seeking. Every read goes
// through the stage's one walker, so a short file repeats the bytes last read
// here in the levelling pass too.
struct edges {
  file_reader& ipt;
  sample_walker& image;

  std::uint16_t next() { return sample_at(image.next()); }

  // The average of `points` samples from byte `start` on.
  std::uint16_t row_average(std::int64_t start, std::int16_t points) {
    ipt.seek(start);
    std::int32_t total = 0;  // at most 32767 x 65535: no overflow
    for (std::int32_t x = 0; x < points; ++x) total += next();
    return average(total, points);
  }

  // The average of one column over rows 0 to lines - 2; `levwind` is the row
  // length in bytes. Every read is followed by a seek to the next row.
  std::uint16_t column_average(std::int64_t start, std::int16_t lines, std::int32_t levwind) {
    ipt.seek(start);
    std::int32_t total = 0;
    for (std::int32_t y = 1; y < lines; ++y) {
      total += next();
      ipt.skip(levwind - 2);
    }
    return average(total, lines - 1);
  }
};

}  // namespace

float slope(std::uint16_t from, std::uint16_t to, std::int16_t count) {
  // Both operands are exact in single precision, so this is the single value
  // nearest to the exact quotient.
  return static_cast<float>(std::int32_t{to} - std::int32_t{from}) / static_cast<float>(count);
}

std::int32_t plane_term(std::int32_t counter, float slope) {
  // A 16-bit counter times a 24-bit mantissa is exact in double; rounding it to
  // single first would turn 3 x (80/3) = 79.99999809 into 80.
  return static_cast<std::int32_t>(static_cast<double>(counter) * static_cast<double>(slope));
}

level_report level(std::int32_t first, const std::string& stm, std::int16_t points,
                   std::int16_t lines, std::size_t buffer_size, progress& meter,
                   std::span<const file_id> keep) {
  file_reader ipt(stm, text::image_open, buffer_size);
  std::vector<file_id> kept(keep.begin(), keep.end());
  kept.push_back(ipt.id());
  file_writer opt(level_file, text::level_open, buffer_size, kept);
  const level_report report{ipt.size(), ipt.id()};
  sample_walker image(ipt);
  edges edge{ipt, image};

  // From the start of row 0 to the start of the last row. lines - 1 is formed
  // in 16 bits; the product stays below 2^31 for every accepted geometry.
  std::int32_t levwind = std::int32_t{points} * static_cast<std::int16_t>(lines - 1) * 2;
  const std::uint16_t linex1 = edge.row_average(first, points);
  const std::uint16_t linex2 = edge.row_average(std::int64_t{first} + levwind, points);
  // Divided by lines, not by the lines - 1 rows between the two averages.
  const float gradient = slope(linex1, linex2, lines);

  levwind = std::int32_t{points} * 2;
  const std::uint16_t liney1 = edge.column_average(first, lines, levwind);
  const std::uint16_t liney2 = edge.column_average(std::int64_t{first} + levwind - 2, lines, levwind);
  const float gradient2 = slope(liney1, liney2, points);

  // The column terms, once per column. Subtracting their low 16 bits wraps
  // to the same sample as subtracting the 32-bit terms.
  std::vector<std::uint16_t> column_terms(static_cast<std::size_t>(points));
  for (std::int32_t x = 0; x < points; ++x)
    column_terms[static_cast<std::size_t>(x)] = static_cast<std::uint16_t>(plane_term(x, gradient2));

  ipt.seek(first);
  meter.start("levelling", lines);
  // Rows count from 1, so row 0 loses 1 x gradient. The counter is 32-bit:
  // a 16-bit one could never pass lines = 32767.
  for (std::int32_t y = 1; y <= lines; ++y) {
    const auto xlevel = static_cast<std::uint16_t>(plane_term(y, gradient));
    const std::uint16_t* ylevel = column_terms.data();
    // Wraps modulo 65536: a height of -16 becomes 65520.
    image.rewrite(points, opt, [&](std::uint16_t sample) {
      return static_cast<std::uint16_t>(sample - xlevel - *ylevel++);
    });
    meter.update(y);
  }
  meter.finish();
  ipt.close();
  opt.close();
  return report;
}

}  // namespace stm2bmp
