// Levelling in memory: level() from the image in memory into a file in
// memory, and the levelled rows back; the rounds of the samples that take
// no part.
#include "memory/levelling.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <bit>
#include <cmath>
#include <optional>
#include <cstring>
#include <string>
#include <vector>

#include "io/errors.h"
#include "io/file_reader.h"
#include "io/file_writer.h"
#include "io/memory_file.h"
#include "io/unnamed_file.h"
#include "memory/heights.h"
#include "scan_files.h"
#include "simd.h"
#include "workers.h"

namespace stm2bmp {
namespace {

const std::string image_name = "the scan image in memory";
const std::string levelled_name = "the levelled image in memory";

// Rounds at most, for samples that take no part: each round moves their
// heights by a share of what is left (the share of the samples they are),
// so a mask of half the image is done in some fifteen.
constexpr std::int32_t most_rounds = 24;

geometry geometry_of(std::int64_t points, std::int64_t lines) {
  const auto p = static_cast<std::uint16_t>(points), l = static_cast<std::uint16_t>(lines);  // both at most 32767
  return derive_geometry(static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p & 0xFF),
                         static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l & 0xFF), 'f');
}

// Levels the scan image `image`, read as a file, into a new file in memory,
// whose descriptor it returns.
int levelled_file(std::span<const std::uint8_t> image, const geometry& g, const level_request& request,
                  progress& meter, level_report& report) {
  owned_fd levelled(open_in_memory(levelled_name));
  {
    file_reader ipt(image, image_name);
    file_writer opt(descriptor{levelled.another(levelled_name)}, levelled_name);
    // Not reserved: a memory file's pages cost as much set aside as written,
    // and the writing thread pays for them beside the pass.
    opt.thread_from(image_bytes(g) >= request.threads_from ? 0 : request.threads_from);
    report = level(ipt, opt, g, request, meter);
    ipt.close();
    opt.close();
  }
  return levelled.another(levelled_name);
}

// Reads `into.size()` bytes from `position` of the file of `fd`.
void read_exactly(int fd, std::int64_t position, std::span<std::uint8_t> into, const std::string& name) {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t got = ::pread(fd, into.data() + done, into.size() - done,
                                static_cast<off_t>(position + static_cast<std::int64_t>(done)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw io_failure("read", name, errno);
    if (got == 0) throw run_error(name + " ended early");
    done += static_cast<std::size_t>(got);
  }
}

// The samples that take no part, one bit each, in the image's order.
class sample_mask {
 public:
  explicit sample_mask(std::size_t n) : bits_((n + 63) / 64, 0) {}
  void set(std::size_t i) { bits_[i / 64] |= std::uint64_t{1} << (i % 64); }
  bool operator[](std::size_t i) const { return (bits_[i / 64] >> (i % 64) & 1) != 0; }
  // Calls each(i) for every sample set, in order.
  template <typename Each>
  void each(Each&& f) const {
    for (std::size_t w = 0; w < bits_.size(); ++w)
      for (std::uint64_t b = bits_[w]; b != 0; b &= b - 1) f(w * 64 + static_cast<std::size_t>(std::countr_zero(b)));
  }

 private:
  std::vector<std::uint64_t> bits_;
};

// The first heights of the samples that take no part: the mean of the
// others of their row, or of the whole image for a row of none.
void first_fills(std::uint8_t* image, const sample_mask& mask, std::size_t points, std::size_t lines) {
  double all = 0;
  std::int64_t count = 0;
  std::vector<double> row_mean(lines, -1);
  for (std::size_t r = 0; r < lines; ++r) {
    double sum = 0;
    std::int64_t k = 0;
    for (std::size_t x = 0; x < points; ++x) {
      const std::size_t i = r * points + x;
      if (mask[i]) continue;
      sum += sample_at(image + 2 * i);
      ++k;
    }
    all += sum;
    count += k;
    if (k > 0) row_mean[r] = sum / static_cast<double>(k);
  }
  const double mean = count > 0 ? all / static_cast<double>(count) : 0;
  mask.each([&](std::size_t i) {
    const double m = row_mean[i / points] >= 0 ? row_mean[i / points] : mean;
    store_sample(image + 2 * i, static_cast<std::uint16_t>(std::lround(m)));
  });
}

// Moves each sample that takes no part to the background the levelling
// `levelled` found under it: its levelled height, taken back to the scale of
// the image, is its height above that background plus `lowest`. Returns the
// largest move.
std::int32_t refill(std::uint8_t* image, const std::uint8_t* levelled, const sample_mask& mask,
                    const level_report& report) {
  const double fit = report.span > 0 ? 65535.0 / report.span : 0;
  std::int32_t most = 0;
  mask.each([&](std::size_t i) {
    const double l = sample_at(levelled + 2 * i);
    const double above = (fit > 0 ? l / fit : l) + report.lowest;
    const std::int32_t was = sample_at(image + 2 * i);
    const auto now = static_cast<std::int32_t>(std::clamp<long>(std::lround(was - above), 0, 65535));
    most = std::max(most, std::abs(now - was));
    store_sample(image + 2 * i, static_cast<std::uint16_t>(now));
  });
  return most;
}

// The levelled heights of a row of n samples (16-bit, high byte first) in
// steps of `step`.
STM2BMP_INLINE void heights_of_row(const std::uint8_t* row, std::size_t n, double step, double* out) {
  for (std::size_t x = 0; x < n; ++x) out[x] = sample_at(row + 2 * x) * step;
}

// The levelled rows of the file of `levelled` into `out`, the top row first,
// in steps of `step`, each from its mapping: on a few threads for a large
// array (`threads_from` as in_bands takes it), a band of rows each, a block
// of rows at a time, each block's pages given back behind it, so that the
// file shrinks as `out` fills. The blocks are small (256 KiB of the file)
// because `out` may come in huge pages, each made up to 2 MiB ahead of the
// rows written into it, on each of the threads: with blocks of 1 MiB the
// file left beside a full `out` was some 7 % of it, with these 1 %.
void heights_back(const owned_fd& levelled, std::int64_t points, std::int64_t lines, double step, kernels use,
                  std::int64_t threads_from, double* out) {
  const auto width = static_cast<std::size_t>(points), all = static_cast<std::size_t>(lines);
  const std::size_t row_bytes = 2 * width;
  const mapped_file back(levelled.get(), row_bytes * all, false, levelled_name);
  const std::uint8_t* rows = back.bytes().data();
  const auto rows_of = twice<heights_of_row>::pick(use);
  const std::size_t block = std::max<std::size_t>(1, (std::size_t{256} << 10) / row_bytes);
  in_bands(
      points, lines,
      [&](std::int64_t first, std::int64_t last) {
        // Rows [first, last) are the image's rows [lines - last, lines -
        // first), taken from its end down; a page that the band shares with
        // the next one goes with the file.
        auto freed = static_cast<std::int64_t>((all - static_cast<std::size_t>(first)) * row_bytes);
        for (auto top = static_cast<std::size_t>(first); top < static_cast<std::size_t>(last); top += block) {
          const std::size_t end = std::min(top + block, static_cast<std::size_t>(last));
          for (std::size_t r = top; r < end; ++r) rows_of(rows + (all - 1 - r) * row_bytes, width, step, out + r * width);
          freed = give_back_pages(levelled.get(), static_cast<std::int64_t>((all - end) * row_bytes), freed);
        }
      },
      threads_from);
}

}  // namespace

level_report level_in_memory(std::span<const std::uint8_t> image, std::int16_t points, std::int16_t lines,
                             const level_request& request, std::span<std::uint8_t> out, progress& meter) {
  check_array_size(points, lines, "an image");
  const geometry g = geometry_of(points, lines);
  const auto bytes = static_cast<std::size_t>(image_bytes(g));
  if (image.size() != bytes || out.size() != bytes) throw run_error("an image and its levelled rows of " + std::to_string(bytes) + " bytes are needed");
  level_report report;
  const owned_fd levelled(levelled_file(image, g, request, meter, report));
  read_exactly(levelled.get(), 0, out, levelled_name);
  return report;
}

heights_levelled level_heights(const double* in, std::int64_t points, std::int64_t lines,
                               const level_request& request, stored_values stored, double* out, progress& meter) {
  check_array_size(points, lines, "an array");
  const auto n = static_cast<std::size_t>(points * lines), width = static_cast<std::size_t>(points);
  const height_mapping m = survey_heights(in, n, stored);
  if (m.finite == 0) throw run_error("an array without a finite height has nothing to level");
  const geometry g = geometry_of(points, lines);
  heights_levelled result;
  result.masked = static_cast<std::int64_t>(n) - m.finite;

  std::optional<owned_fd> levelled;
  std::optional<sample_mask> mask;
  // The scan image in the first quarter of `out`, read from there as a
  // file, until the levelled heights take its place: no file in memory,
  // and those pages of `out` made once.
  const std::span<std::uint8_t> image(reinterpret_cast<std::uint8_t*>(out), 2 * n);
  {
    std::uint8_t* q = image.data();
    map_heights_to_image(in, points, lines, m, q);
    if (result.masked > 0) {
      // In the image's order: its row y is row lines - 1 - y of the heights.
      mask.emplace(n);
      for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(in[i])) mask->set((static_cast<std::size_t>(lines) - 1 - i / width) * width + i % width);
      first_fills(q, *mask, width, static_cast<std::size_t>(lines));
    }
    // The image is read from memory, not copied out of the page cache as a
    // file's is: eight threads read it faster than four (4096 x 4096, auto:
    // some 8 ms of 50). The levelling gives the same bits on any number.
    level_request in_memory = request;
    if (in_memory.threads == 0) in_memory.threads = threads_for(8);
    std::int32_t least_move = INT32_MAX, stalled = 0;
    for (result.rounds = 1;; ++result.rounds) {
      levelled.emplace(levelled_file(image, g, in_memory, meter, result.report));
      if (!mask) break;
      const mapped_file back(levelled->get(), 2 * n, false, levelled_name);
      const std::int32_t move = refill(q, back.bytes().data(), *mask, result.report);
      // Done when they barely move, or when they stop coming closer.
      stalled = move < least_move ? 0 : stalled + 1;
      least_move = std::min(least_move, move);
      if (move <= 1 || stalled >= 3 || result.rounds >= most_rounds) break;
    }
  }

  result.z_span = m.span() * (result.report.span / 65535);
  heights_back(*levelled, points, lines, result.z_span / 65535, request.use, request.threads_from, out);
  // The heights that took no part, as they went in.
  if (mask)
    mask->each([&](std::size_t i) {
      const std::size_t at = (static_cast<std::size_t>(lines) - 1 - i / width) * width + i % width;
      out[at] = in[at];
    });
  return result;
}

}  // namespace stm2bmp
