#include "driver.h"

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "bitmap_writer.h"
#include "byte_stream.h"
#include "grey_map.h"
#include "level.h"
#include "messages.h"
#include "scan_files.h"

namespace stm2bmp {
namespace {

constexpr std::int32_t progress_threshold = 4 * 1024 * 1024;  // samples
// Longer than any name the system opens (PATH_MAX): a longer line is refused
// before it fills the memory.
constexpr std::size_t longest_number = 4096;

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
  switch (con.read_line(a.stmnum, longest_number)) {
    case console::line_result::ended: throw run_error(std::string(text::no_number));
    case console::line_result::too_long: throw run_error(text::number_too_long(longest_number));
    case console::line_result::line: break;
  }
  // Only the two lower-case letters end the loop; every other key, Enter and
  // upper-case F and B included, is echoed and asked again.
  std::string key;
  do {
    con.print(text::direction_prompt);
    if (!con.read_key(key)) throw run_error(std::string(text::no_direction));
  } while (key != "f" && key != "b");
  a.bias = key[0];
  return a;
}

// The names carry no directory: a '/' would reach outside the working
// directory, and a zero byte would cut the name short.
void refuse_directories(const std::string& stmnum) {
  if (stmnum.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    throw run_error(std::string(text::number_with_directory));
}

// A file the run wrote must read back at the length it wrote.
void expect_length(const file_reader& in, std::int64_t written) {
  const std::int64_t size = in.size();
  if (size != written || in.ran_short()) throw run_error(text::changed_length(in.name(), size, written));
}

// Two runs in one folder would write the same intermediate files. The lock
// is taken before the first file is opened and held to the end of the run.
folder_lock lock_folder(console& con) {
  folder_lock lock;
  if (!lock.try_take()) {
    con.report(text::waiting);
    lock.take();
  }
  return lock;
}

void convert(console& con, const options& opts) {
  const answers a = ask(con, opts);
  refuse_directories(a.stmnum);
  const std::string stm = "tz" + a.stmnum;
  const std::string param = "tp" + a.stmnum;
  const std::string biastr = a.bias == 'f' ? "f" : "b";
  const std::string bitmap = "stm" + a.stmnum + biastr + ".bmp";
  // A script reads the name as it is; a terminal must not be steered by it.
  con.print(text::saving(con.out_is_terminal() ? text::escaped(bitmap) : bitmap));
  const folder_lock lock = lock_folder(con);

  geometry g{};
  std::vector<file_id> scan;  // no file the run writes may be one of these
  {
    file_reader tppt(param, text::param_open);
    g = read_geometry(tppt, a.bias);
    scan.push_back(tppt.id());
    tppt.close();
  }

  // Progress only where someone watches a wait long enough to matter.
  progress_line meter(con, con.err_is_terminal() && g.pixels >= progress_threshold);

  con.print(text::levelling);
  const level_report levelled =
      level(g.first, stm, g.points, g.lines, default_buffer_size, meter, scan, opts.level);
  scan.push_back(levelled.image_file);
  if (levelled.image_file_size < image_end(g))
    con.report(text::short_image(stm, levelled.image_file_size, a.bias, image_end(g)));
  if (levelled.clamped > 0) con.report(text::clamped_heights(levelled.clamped));
  con.print(text::done_levelling);

  file_reader tzpt(level_file, text::level_reopen, default_buffer_size, links::refuse);
  expect_length(tzpt, image_bytes(g));
  file_writer bmpt(bitmap, text::bitmap_open, default_buffer_size, scan);
  {
    file_writer tmpt(temp_file, text::temp_open, default_buffer_size, scan);
    // Only a percentile clip needs the count of every height.
    histogram counts;
    const bool clip = opts.greys.k == grey_scale::kind::clip;
    const grey_range r = scan_range(tzpt, g.pixels, meter, clip ? &counts : nullptr);
    map_greys(tzpt, tmpt, g.pixels, make_grey_table(r, opts.greys, &counts), meter);
    tmpt.close();
  }
  expect_length(tzpt, image_bytes(g));
  write_headers(bmpt, g.points, g.lines, g.offset, colours(opts.palette));
  file_reader tmpt(temp_file, text::temp_reopen, default_buffer_size, links::refuse);
  expect_length(tmpt, g.pixels);
  write_rows(tmpt, bmpt, g.points, g.lines, g.offset, meter);
  expect_length(tmpt, g.pixels);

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
    if (!e.detail().empty()) con.report(e.detail());
    con.print(e.what());
  } catch (const std::exception& e) {
    con.report(e.what());
  }
  return 1;
}

}  // namespace stm2bmp
