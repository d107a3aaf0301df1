// A picture of heights in memory: the 16-bit PNG and the .gwy file from
// "level.bin" in memory; the others from the heights mapped onto 16 bits a
// row at a time, twice (their range and counts, then their greys, into
// "temp.bin" in memory), then the writers of a conversion's picture, which
// read them as files.
#include "memory/pictures.h"

#include <mutex>
#include <optional>
#include <vector>

#include "bitmap_writer.h"
#include "grey_map.h"
#include "gwy_writer.h"
#include "io/file_reader.h"
#include "io/file_writer.h"
#include "io/memory_file.h"
#include "io/unnamed_file.h"
#include "memory/heights.h"
#include "messages.h"
#include "png_writer.h"
#include "scan_files.h"

namespace stm2bmp {

void write_heights_picture(const double* h, std::int64_t points, std::int64_t lines, const options& settings,
                           picture_source source, const std::string& path, stored_values stored,
                           progress& meter) {
  check_array_size(points, lines, "an array");
  const auto n = static_cast<std::size_t>(points * lines);
  const auto p = static_cast<std::int16_t>(points), l = static_cast<std::int16_t>(lines);
  const geometry g = derive_geometry(static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p & 0xFF),
                                     static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l & 0xFF), 'f');
  const height_mapping m = survey_heights(h, n, stored);
  if (source.scale) source.scale->z_span = m.span();

  const picture_labels labels = labels_for(source, g, settings);
  const bool gwy = settings.format == picture_format::gwy;
  if (gwy || settings.format == picture_format::png16) {
    if (gwy) check_gwy(g.points, g.lines, gwy_labels_for(source, g));  // before the file is made
    // "level.bin": the heights as 16 bits, which the picture holds.
    const scratch_memory levelled(2 * n, level_file);
    map_heights_to_image(h, points, lines, m, levelled.bytes().data());
    const file_reader tzpt(levelled.bytes(), level_file);
    file_writer picture(path, text::bitmap_open, default_buffer_size);
    picture.thread_from(settings.thread_from);
    if (gwy) {
      write_gwy(tzpt, picture, g.points, g.lines, gwy_labels_for(source, g), meter);
    } else {
      write_png16(tzpt, picture, g.points, g.lines, labels.texts, meter, settings.use, labels.chunks);
    }
    picture.close();
    return;
  }

  // The heights' range on 16 bits, and their counts for a percentile clip,
  // as levelling finds them: a band of rows a thread, each row mapped and
  // let go; the range alone needs no pass where the mapping tells it.
  const auto width = static_cast<std::size_t>(points);
  const height_rows rows(m);
  const bool clip = settings.greys.k == grey_scale::kind::clip;
  level_report report;
  const std::optional<height_range> known = clip ? std::nullopt : rows.steps();
  if (known) {
    report.written = *known;
  } else {
    std::mutex adding;
    std::int32_t lo = 65535, hi = 0;
    if (clip) report.counts.assign(65536, 0);
    in_bands(
        points, lines,
        [&](std::int64_t first, std::int64_t last) {
          std::int32_t low = 65535, high = 0;
          histogram counts(clip ? 65536 : 0);
          std::vector<std::uint8_t> row(2 * width);
          for (std::int64_t r = first; r < last; ++r) {
            rows.map(h + static_cast<std::size_t>(r) * width, width, row.data(), &low, &high);
            if (clip) add_counts(row.data(), width, counts.data());
          }
          const std::lock_guard lock(adding);
          lo = std::min(lo, low);
          hi = std::max(hi, high);
          for (std::size_t v = 0; v < counts.size(); ++v) report.counts[v] += counts[v];
        },
        settings.thread_from);
    report.written = {static_cast<std::uint16_t>(lo), static_cast<std::uint16_t>(hi)};
  }
  const std::optional<bars> drawn = bars_for(source, g, report, settings);
  const row_filter* filter = drawn ? &*drawn : nullptr;

  // "temp.bin": the greys, the bottom row first as the image's rows, mapped
  // on the same threads from each row of heights onto 16 bits again.
  const scratch_memory greys(static_cast<std::size_t>(g.pixels), temp_file);
  {
    const grey_mapping grey(report.written, settings.greys, &report.counts, settings.use);
    in_bands(
        points, lines,
        [&](std::int64_t first, std::int64_t last) {
          std::int32_t low = 65535, high = 0;
          std::vector<std::uint8_t> row(2 * width);
          for (std::int64_t r = first; r < last; ++r) {
            rows.map(h + static_cast<std::size_t>(r) * width, width, row.data(), &low, &high);
            grey.map(row.data(), greys.bytes().data() + static_cast<std::size_t>(lines - 1 - r) * width, width);
          }
        },
        settings.thread_from);
  }
  file_writer picture(path, text::bitmap_open, default_buffer_size);
  picture.thread_from(settings.thread_from);
  if (settings.format == picture_format::png) {
    const file_reader tmpt(greys.bytes(), temp_file);
    write_png(tmpt, picture, g.points, g.lines, settings.palette, labels.texts, meter, settings.use, labels.chunks,
              filter);
    picture.close();
    return;
  }
  // The bitmap: its headers, then the rows of "temp.bin" in their order,
  // padded, or drawn through the bars.
  const std::int32_t drawn_width = filter != nullptr ? filter->width() : g.points;
  const std::int16_t pad = filter != nullptr ? bitmap_pad(drawn_width) : g.offset;
  picture.reserve(bitmap_length(drawn_width, g.lines, pad));
  write_headers(picture, drawn_width, g.lines, pad, colours(settings.palette));
  row_writer bitmap_rows =
      filter != nullptr ? row_writer(picture, g.points, g.lines, *filter) : row_writer(picture, g.points, g.offset);
  bitmap_rows.add(greys.bytes().data(), greys.bytes().size());
  picture.close();
}

}  // namespace stm2bmp
