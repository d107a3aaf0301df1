// The scan geometry, the edge columns read at the row boundaries, and an
// image read in bands on a few threads.
#include "scan_files.h"

#include <algorithm>
#include <atomic>

#include "io/errors.h"
#include "messages.h"
#include "workers.h"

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

column_sums edge_column_sums(file_reader& in, std::int64_t first, std::int16_t points, std::int16_t lines) {
  const std::int64_t row = 2 * std::int64_t{points};
  column_sums sums{0, 0};
  const auto add_rows = [&](const std::uint8_t* rows, std::int64_t n) {
    for (std::int64_t r = 0; r < n; ++r) {
      sums.left += sample_at(rows + r * row);
      sums.right += sample_at(rows + r * row + row - 2);
    }
  };
  // Long rows: the stretch mapped into memory half a megabyte at a time (so
  // the mapped pages never weigh much), four bytes taken at each boundary;
  // reading each boundary cost a system call apiece. Short rows, or a file
  // that changed under the mapping: the rows read whole, a quarter megabyte
  // at a time, into a stream's buffer (whose placement keeps the copy fast).
  if (row > 4096) {
    const std::int64_t rows_per_view = std::max<std::int64_t>(1, (std::int64_t{512} << 10) / row);
    bool mapped = true;
    for (std::int64_t r0 = 0; mapped && r0 < lines - 1; r0 += rows_per_view) {
      const std::int64_t n = std::min<std::int64_t>(rows_per_view, lines - 1 - r0);
      mapped = in.look_at(first + r0 * row, static_cast<std::size_t>(n * row),
                          [&](const std::uint8_t* rows) { add_rows(rows, n); });
    }
    if (mapped) return sums;
    sums = {0, 0};  // the file changed under the mapping: read it instead
  }
  const std::int64_t rows_per_block =
      std::min<std::int64_t>(lines - 1, std::max<std::int64_t>(1, (std::int64_t{256} << 10) / row));
  const stream_buffer block(static_cast<std::size_t>(rows_per_block * row));
  for (std::int64_t r0 = 0; r0 < lines - 1; r0 += rows_per_block) {
    const std::int64_t n = std::min<std::int64_t>(rows_per_block, lines - 1 - r0);
    in.read_at(first + r0 * row, std::span(block.get(), static_cast<std::size_t>(n * row)));
    add_rows(block.get(), n);
  }
  return sums;
}

bool read_in_bands(const file_reader& in, const geometry& g, unsigned threads, const row_visit& each,
                   progress& meter, std::int64_t done_before, sample_walker* walker) {
  const auto row = static_cast<std::size_t>(2 * std::int64_t{g.points});
  const std::size_t rows_a_read = std::max<std::size_t>(1, default_buffer_size / row);
  std::atomic<bool> came_short{false};
  std::atomic<std::int64_t> rows_done{0};
  std::array<std::uint8_t, sample_walker::width> last{};
  run_together(threads, [&](unsigned w) {
    const auto y0 = static_cast<std::int32_t>(std::int64_t{g.lines} * w / threads);
    const auto y1 = static_cast<std::int32_t>(std::int64_t{g.lines} * (w + 1) / threads);
    const stream_buffer block(rows_a_read * row);
    for (std::int32_t y = y0; y < y1 && !came_short.load(std::memory_order_relaxed);) {
      const std::size_t n = std::min<std::size_t>(rows_a_read, static_cast<std::size_t>(y1 - y));
      const std::int64_t at = g.first + static_cast<std::int64_t>(y) * static_cast<std::int64_t>(row);
      if (in.read_at_shared(at, std::span(block.get(), n * row)) < n * row) {
        came_short = true;
        return;
      }
      // The walker's pass would end on the image's last sample.
      if (y + static_cast<std::int32_t>(n) == g.lines)
        std::copy_n(block.get() + n * row - sample_walker::width, sample_walker::width, last.begin());
      for (std::size_t i = 0; i < n; ++i, ++y) each(w, y, block.get() + i * row);
      const std::int64_t done = rows_done += static_cast<std::int64_t>(n);
      if (w == 0) meter.update(done_before + done);  // the meter is the main thread's
    }
  });
  if (came_short) return false;
  if (walker != nullptr) walker->last = last;
  return true;
}

}  // namespace stm2bmp
