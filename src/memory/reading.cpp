// A scan file's plane into memory: the header and the plane chosen as a
// conversion chooses them, pass 1 with its checks, then the kept rows.
#include "memory/reading.h"

#include <optional>

#include "formats/scan_file.h"
#include "formats/scan_format.h"
#include "io/file_reader.h"
#include "io/file_writer.h"
#include "io/memory_file.h"
#include "io/unnamed_file.h"
#include "messages.h"

namespace stm2bmp {

scan_in_memory read_scan_heights(const std::string& path, const std::string& channel, char bias,
                                 const std::function<double*(const scan_in_memory&)>& place) {
  file_reader source(path, text::image_open, std::size_t{64} << 10);
  scan_in_memory scan;
  scan.header = read_scan_header(source);
  scan.choice = choose_plane(scan.header, channel, bias, path);
  // Compressed data is inflated once, into a file in memory.
  const std::string floats_name = "the plane of " + path;
  std::optional<owned_fd> floats;
  std::optional<file_writer> out;
  std::optional<file_reader> back;
  std::optional<scratch_file> scratch;
  if (needs_scratch(scan.header)) {
    floats.emplace(open_in_memory(floats_name));
    out.emplace(descriptor{floats->another(floats_name)}, floats_name);
    back.emplace(descriptor{floats->another(floats_name)}, floats_name, 4096);
    scratch.emplace(scratch_file{*out, *back});
  }
  scan.sized = sized_for(scan.header, scan.choice);
  const scan_channel& c = scan.header.channels[scan.choice.channel];
  scan.whole = scan.header.kind->samples == sample_type::i32le;
  const auto width = static_cast<std::size_t>(scan.sized.samples);
  double* heights = nullptr;
  scan.warnings = scan.header.warnings;
  data_check check;  // the rest of compressed data, beside the rows read
  read_scan_rows(
      source, scan.header, scan.choice, scratch ? &*scratch : nullptr,
      [&](const plane_summary& s, double origin) {
        scan.summary = s;
        scan.lines_scanned = s.kept_lines;
        scan.origin = origin;
        // Negative for a channel whose stored values fall as it rises.
        scan.worth = c.inverted ? -value_worth(c, s) : value_worth(c, s);
        heights = place(scan);
      },
      [&](std::int64_t row, const double* z) {
        double* to = heights + static_cast<std::size_t>(row) * width;
        for (std::size_t x = 0; x < width; ++x) to[x] = (z[x] + scan.origin) * scan.worth;
      },
      file_writer::background_from, &check);
  if (const std::string warning = check.wait(); !warning.empty()) scan.warnings.push_back(warning);
  return scan;
}

scan_in_memory describe_scan(const std::string& path) {
  file_reader in(path, text::image_open, std::size_t{64} << 10);
  scan_in_memory scan;
  scan.header = read_scan_header(in);
  scan.lines_scanned = lines_scanned(in, scan.header);
  return scan;
}

}  // namespace stm2bmp
