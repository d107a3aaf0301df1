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

struct answers {
  std::string stmnum;  // the image number exactly as typed
  char bias;           // 'f' or 'b'
};

answers ask(console& con) {
  con.print(text::banner);
  con.print(text::number_prompt);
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

std::string short_image_warning(const std::string& stm, std::int64_t size, const geometry& g, char bias) {
  return "warning: scan image file " + stm + " is " + std::to_string(size) + " bytes long, but the " +
         (bias == 'b' ? "backward" : "forward") + " image needs " + std::to_string(image_end(g)) +
         ": the samples past its end repeat the last bytes read";
}

void convert(console& con) {
  const answers a = ask(con);
  refuse_directories(a.stmnum);
  const std::string stm = "tz" + a.stmnum;
  const std::string param = "tp" + a.stmnum;
  const std::string biastr = a.bias == 'f' ? "f" : "b";
  const std::string bitmap = "stm" + a.stmnum + biastr + ".bmp";
  con.print(std::string(text::saving_before).append(bitmap).append(text::saving_after));

  geometry g{};
  {
    file_reader tppt(param, text::param_open);
    g = read_geometry(tppt, a.bias);
    tppt.close();
  }

  con.print(text::levelling);
  const level_report levelled = level(g.first, stm, g.points, g.lines);
  if (levelled.image_file_size < image_end(g))
    con.report(short_image_warning(stm, levelled.image_file_size, g, a.bias));
  con.print(text::done_levelling);

  file_reader tzpt(level_file, text::level_reopen);
  file_writer bmpt(bitmap, text::bitmap_open);
  {
    file_writer tmpt(temp_file, text::temp_open);
    const grey_range r = scan_range(tzpt, g.pixels);
    map_greys(tzpt, tmpt, g.pixels, r);
    tmpt.close();
  }
  write_headers(bmpt, g.points, g.lines, g.offset);
  file_reader tmpt(temp_file, text::temp_reopen);
  write_rows(tmpt, bmpt, g.points, g.lines, g.offset);

  tzpt.close();
  bmpt.close();
  tmpt.close();
  con.print(text::complete);
}

}  // namespace

int run(console& con) {
  // The streams of the run are locals of convert(): by the time a message is
  // shown here, each has flushed and closed, so what was written stays on disk.
  try {
    convert(con);
    return 0;
  } catch (const open_failure& e) {
    con.print(e.what());
  } catch (const std::exception& e) {
    con.report(e.what());
  }
  return 1;
}

}  // namespace stm2bmp

#ifndef STM2BMP_NO_MAIN
int main() {
  stm2bmp::console con;
  return stm2bmp::run(con);
}
#endif
