// A picture of heights in memory: "level.bin" and "temp.bin" in memory, then
// the stages of a conversion's picture in their order.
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

  // "level.bin": the heights as 16 bits, with their range and counts as
  // levelling finds them.
  const owned_fd levelled(open_in_memory(level_file, image_bytes(g)));
  level_report report;
  {
    const mapped_file mapped(levelled.get(), 2 * n, true, level_file);
    std::uint8_t* q = mapped.bytes().data();
    map_heights_to_image(h, points, lines, m, q);
    // The range of the image, and its counts for a percentile clip, a band
    // of rows a thread.
    const bool clip = settings.greys.k == grey_scale::kind::clip;
    std::mutex adding;
    height_range written{65535, 0};
    if (clip) report.counts.assign(65536, 0);
    in_bands(points, lines, [&](std::int64_t from, std::int64_t to) {
      height_range r{65535, 0};
      histogram counts(clip ? 65536 : 0);
      const std::uint8_t* band = q + static_cast<std::size_t>(2 * from * points);
      const auto k = static_cast<std::size_t>((to - from) * points);
      for (std::size_t i = 0; i < k; ++i) {
        const std::uint16_t v = sample_at(band + 2 * i);
        r = {std::min(r.min, v), std::max(r.max, v)};
      }
      if (clip) add_counts(band, k, counts.data());
      const std::lock_guard lock(adding);
      written = {std::min(written.min, r.min), std::max(written.max, r.max)};
      for (std::size_t v = 0; v < counts.size(); ++v) report.counts[v] += counts[v];
    });
    report.written = written;
  }
  file_reader tzpt(descriptor{levelled.another(level_file)}, level_file);
  const picture_labels labels = labels_for(source, g, settings);
  const std::optional<bars> drawn = bars_for(source, g, report, settings);
  const row_filter* filter = drawn ? &*drawn : nullptr;

  const bool gwy = settings.format == picture_format::gwy;
  if (gwy) check_gwy(g.points, g.lines, gwy_labels_for(source, g));  // before the file is made
  file_writer picture(path, text::bitmap_open, default_buffer_size);
  picture.thread_from(settings.thread_from);
  if (gwy) {
    write_gwy(tzpt, picture, g.points, g.lines, gwy_labels_for(source, g), meter);
    picture.close();
    return;
  }
  if (settings.format == picture_format::png16) {
    write_png16(tzpt, picture, g.points, g.lines, labels.texts, meter, settings.use, labels.chunks);
    picture.close();
    return;
  }
  // The greys into "temp.bin" and, for a bitmap, its rows, as a conversion
  // maps them.
  const bool bmp = settings.format == picture_format::bmp;
  const owned_fd temp(open_in_memory(temp_file));
  file_writer tmpt(descriptor{temp.another(temp_file)}, temp_file, default_buffer_size / 2);
  tmpt.thread_from(settings.thread_from);
  tmpt.reserve(g.pixels);
  const std::int32_t width = filter != nullptr ? filter->width() : g.points;
  const std::int16_t pad = filter != nullptr ? bitmap_pad(width) : g.offset;
  if (bmp) picture.reserve(bitmap_length(width, g.lines, pad));
  if (bmp) write_headers(picture, width, g.lines, pad, colours(settings.palette));
  const bool same_rows = bmp && g.offset == 0 && filter == nullptr;
  if (same_rows) tmpt.also_into(picture);
  row_writer rows =
      filter != nullptr ? row_writer(picture, g.points, g.lines, *filter) : row_writer(picture, g.points, g.offset);
  grey_sink to_bitmap;
  if (bmp && !same_rows) to_bitmap = [&](const std::uint8_t* greys, std::size_t k) { rows.add(greys, k); };
  map_greys(tzpt, tmpt, g.pixels, grey_mapping(report.written, settings.greys, &report.counts, settings.use), meter,
            to_bitmap);
  tmpt.close();
  if (!bmp) {
    const file_reader greys(descriptor{temp.another(temp_file)}, temp_file);
    write_png(greys, picture, g.points, g.lines, settings.palette, labels.texts, meter, settings.use, labels.chunks,
              filter);
  }
  picture.close();
}

}  // namespace stm2bmp
