// What --info says of a scan: a scan file's header, or a scan pair's
// geometry and what its scan image file holds.
#include "describe.h"

#include <exception>

#include "formats/scan_file.h"
#include "io/errors.h"
#include "io/file_reader.h"
#include "messages.h"
#include "scan_files.h"

namespace stm2bmp {
namespace {

std::string file_info(const std::string& file) {
  file_reader in(file, text::image_open, std::size_t{64} << 10);
  const scan_header h = read_scan_header(in);
  std::vector<text::channel_line> channels;
  for (const scan_channel& c : h.channels) {
    channels.push_back({c.name, c.unit,
                        c.forward && c.backward ? "forward and backward" : c.forward ? "forward" : "backward"});
    // Sizes of its own, where they are not the header's.
    if (const std::optional<scan_extent>& e = c.extent;
        e && (e->samples != h.samples || e->lines != h.lines || e->width != h.width || e->height != h.height ||
              e->size_unit != h.size_unit))
      channels.back().size = std::to_string(e->samples) + " x " + std::to_string(e->lines) + " samples, " +
                             text::area(e->width, e->height, e->size_unit);
  }
  return text::scan_info(file, format_name(h.kind), h.samples, h.lines, h.width, h.height, h.direction, channels,
                         lines_scanned(in, h), h.size_unit);
}

// A pair holds no scale: its samples and how many of its two images the
// scan image file holds.
std::string pair_info(const std::string& number) {
  const std::string param = "tp" + number, stm = "tz" + number;
  file_reader tppt(param, text::param_open);
  const geometry g = read_geometry(tppt, 'f');
  const file_reader tzpt(stm, text::image_open);
  return text::pair_info(number, g.points, g.lines, tzpt.size(), image_bytes(g));
}

}  // namespace

int describe(console& con, const std::vector<std::string>& scans) {
  int status = 0;
  for (const std::string& scan : scans) {
    try {
      con.print(is_scan_operand(scan) ? file_info(scan) : pair_info(scan));
    } catch (const open_failure& e) {
      // What is in the file's place, or why it cannot be opened.
      con.report(e.detail().empty() ? text::file_named(scan) + text::first_line(e.what()) : e.detail());
      status = 1;
    } catch (const std::exception& e) {
      con.report(e.what());
      status = 1;
    }
  }
  return status;
}

}  // namespace stm2bmp
