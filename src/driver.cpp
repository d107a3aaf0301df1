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

  // Progress only where someone watches a wait long enough to matter.
  const progress meter(con, con.err_is_terminal() && g.pixels >= progress_threshold);

  con.print(text::levelling);
  const level_report levelled = level(g.first, stm, g.points, g.lines, default_buffer_size, meter);
  if (levelled.image_file_size < image_end(g))
    con.report(short_image_warning(stm, levelled.image_file_size, g, a.bias));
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

namespace {

int usage_error(const std::string& reason) {
  console con;
  con.report(reason + "\nTry 'stm2bmp --help' for more information.");
  return 2;
}

}  // namespace

int start(const std::vector<std::string>& args) {
  std::vector<std::string> operands;
  bool options_done = false;
  for (const std::string& a : args) {
    if (!options_done && a == "--") {
      options_done = true;
    } else if (!options_done && a == "--help") {
      console().print(text::usage);
      return 0;
    } else if (!options_done && a == "--version") {
      console().print(text::version);
      return 0;
    } else if (!options_done && a.size() > 1 && a[0] == '-') {
      return usage_error("unknown option '" + a + "'");
    } else {
      operands.push_back(a);
    }
  }
  if (operands.empty()) {
    console con;
    return run(con);
  }
  if (operands.size() != 2)
    return usage_error("expected an image number and f or b, not " + std::to_string(operands.size()) +
                       (operands.size() == 1 ? " argument" : " arguments"));
  const std::string& number = operands[0];
  const std::string& direction = operands[1];
  if (number.empty()) return usage_error("the image number is empty: an empty number can only be typed at the prompt");
  if (number.find('\n') != std::string::npos) return usage_error("the image number may not hold a line break");
  if (direction != "f" && direction != "b")
    return usage_error("the direction must be f or b, not '" + direction + "'");
  // The same answers as a pipe would give, so the run shows the same dialogue.
  console con = console::scripted(number + "\n" + direction);
  return run(con);
}

}  // namespace stm2bmp

#ifndef STM2BMP_NO_MAIN
int main(int argc, char** argv) { return stm2bmp::start(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
