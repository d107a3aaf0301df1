#include "driver.h"

#include <exception>
#include <string>
#include <string_view>

#include "bitmap_writer.h"
#include "byte_stream.h"
#include "grey_map.h"
#include "level.h"
#include "messages.h"
#include "scan_files.h"

namespace stm2bmp {
namespace {

constexpr std::int32_t progress_threshold = 4 * 1024 * 1024;  // samples

answers ask(console& con, const options& opts) {
  con.print(text::banner);
  con.print(text::number_prompt);
  if (opts.given) {
    // Answers from the command line show as piped answers do: the key is
    // echoed, the number is not.
    con.print(text::direction_prompt);
    con.print(std::string_view(&opts.given->bias, 1));
    return *opts.given;
  }
  answers a{};
  if (!con.read_line(a.stmnum)) throw run_error(std::string(text::no_number));
  // Only the two lower-case letters end the loop; every other key, Enter and
  // upper-case F and B included, is echoed and asked again.
  do {
    con.print(text::direction_prompt);
    if (!con.read_key(a.bias)) throw run_error(std::string(text::no_direction));
  } while (a.bias != 'f' && a.bias != 'b');
  return a;
}

// The names carry no directory: a '/' would reach outside the working
// directory, and a zero byte would cut the name short.
void refuse_directories(const std::string& stmnum) {
  if (stmnum.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    throw run_error(std::string(text::number_with_directory));
}

void convert(console& con, const options& opts) {
  const answers a = ask(con, opts);
  refuse_directories(a.stmnum);
  const std::string stm = "tz" + a.stmnum;
  const std::string param = "tp" + a.stmnum;
  const std::string biastr = a.bias == 'f' ? "f" : "b";
  const std::string bitmap = "stm" + a.stmnum + biastr + ".bmp";
  con.print(text::saving(bitmap));

  geometry g{};
  {
    file_reader tppt(param, text::param_open);
    g = read_geometry(tppt, a.bias);
    tppt.close();
  }

  // Progress only where someone watches a wait long enough to matter.
  progress_line meter(con, con.err_is_terminal() && g.pixels >= progress_threshold);

  con.print(text::levelling);
  const level_report levelled = level(g.first, stm, g.points, g.lines, default_buffer_size, meter);
  if (levelled.image_file_size < image_end(g))
    con.report(text::short_image(stm, levelled.image_file_size, a.bias, image_end(g)));
  con.print(text::done_levelling);

  file_reader tzpt(level_file, text::level_reopen);
  file_writer bmpt(bitmap, text::bitmap_open);
  {
    file_writer tmpt(temp_file, text::temp_open);
    const grey_range r = scan_range(tzpt, g.pixels, meter);
    map_greys(tzpt, tmpt, g.pixels, r, meter);
    tmpt.close();
  }
  write_headers(bmpt, g.points, g.lines, g.offset);
  file_reader tmpt(temp_file, text::temp_reopen);
  write_rows(tmpt, bmpt, g.points, g.lines, g.offset, meter);

  tzpt.close();
  bmpt.close();
  tmpt.close();
  con.print(text::complete);
}

}  // namespace

int run(console& con, const options& opts) {
  // The streams of the run are locals of convert(): by the time a message is
  // shown here, each has flushed and closed, so what was written stays on disk.
  try {
    convert(con, opts);
    return 0;
  } catch (const open_failure& e) {
    con.print(e.what());
  } catch (const std::exception& e) {
    con.report(e.what());
  }
  return 1;
}

}  // namespace stm2bmp
