// What --info says of a scan.
#include "describe.h"

#include <exception>

#include "formats/scan_file.h"
#include "io/errors.h"
#include "io/file_reader.h"
#include "messages.h"

namespace stm2bmp {

int describe(console& con, const std::vector<std::string>& files) {
  int status = 0;
  for (const std::string& file : files) {
    try {
      file_reader in(file, text::image_open, std::size_t{64} << 10);
      const scan_header h = read_scan_header(in);
      std::vector<text::channel_line> channels;
      for (const scan_channel& c : h.channels)
        channels.push_back({c.name, c.unit,
                            c.forward && c.backward ? "forward and backward" : c.forward ? "forward" : "backward"});
      con.print(text::scan_info(file, format_name(h.kind), h.samples, h.lines, h.width, h.height, h.direction,
                                channels, lines_scanned(in, h)));
    } catch (const open_failure& e) {
      con.report(text::file_named(file) + text::first_line(e.what()) + (e.detail().empty() ? "" : ": " + e.detail()));
      status = 1;
    } catch (const std::exception& e) {
      con.report(e.what());
      status = 1;
    }
  }
  return status;
}

}  // namespace stm2bmp
