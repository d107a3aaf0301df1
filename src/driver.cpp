// The run: dialogue, names, the stages in their order, the batch, the exits.
#include "driver.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bitmap_writer.h"
#include "grey_map.h"
#include "io/errors.h"
#include "io/file_reader.h"
#include "io/file_writer.h"
#include "io/folder.h"
#include "io/safe_open.h"
#include "level.h"
#include "messages.h"
#include "png_writer.h"
#include "scan_files.h"

namespace stm2bmp {
namespace {

constexpr std::int32_t progress_threshold = 4 * 1024 * 1024;  // samples
// Longer than any name the system opens (PATH_MAX): a longer line is refused
// before it fills the memory.
constexpr std::size_t longest_number = 4096;

answers ask(console& con, const options& settings) {
  con.print(text::banner);
  con.print(text::number_prompt);
  if (settings.given) {
    // Answers from the command line show as piped answers do: the key is
    // echoed, the number is not.
    con.print(text::direction_prompt);
    con.print(std::string_view(&settings.given->bias, 1));
    return *settings.given;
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

// Two runs in one folder would write the same intermediate files, and two
// runs with one output folder the same pictures. The working folder and the
// output folder are locked before the first file is opened and held to the
// end of the run, in the order of their identities, so that two runs that
// need the same two folders cannot each hold one and wait for the other.
std::vector<folder_lock> lock_folders(console& con, const std::string& output_dir) {
  std::vector<std::string> folders{"."};
  if (!output_dir.empty()) {
    const auto here = folder_identity("."), there = folder_identity(output_dir);
    if (here != there) folders.insert(there < here ? folders.begin() : folders.end(), output_dir);
  }
  std::vector<folder_lock> locks;
  bool said = false;
  for (const std::string& folder : folders) {
    folder_lock& lock = locks.emplace_back(folder);
    if (lock.try_take()) continue;
    if (!said) con.report(folder == "." ? std::string(text::waiting) : text::waiting_for(folder));
    said = true;
    lock.take();
  }
  return locks;
}

// The files of one scan.
struct scan_names {
  std::string stm;      // the scan image file
  std::string param;    // the scan parameter file
  std::string picture;  // the bitmap or PNG, in the output folder
};

const char* extension(picture_format format) {
  return format == picture_format::bmp ? ".bmp" : ".png";
}

scan_names names_of(const answers& a, const options& settings) {
  // A number from the arguments is held to the length a typed one may have.
  if (a.stmnum.size() > longest_number) throw run_error(text::number_too_long(longest_number));
  refuse_directories(a.stmnum);
  const std::string biastr = a.bias == 'f' ? "f" : "b";
  // "sub" and "sub/" alike give sub/stm1f.bmp.
  std::string folder = settings.output_dir;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return {"tz" + a.stmnum, "tp" + a.stmnum, folder + "stm" + a.stmnum + biastr + extension(settings.format)};
}

std::string greys_text(const grey_scale& g) {
  switch (g.k) {
    case grey_scale::kind::full: return "full";
    case grey_scale::kind::clip: return "clip:" + text::number(g.percent);
    case grey_scale::kind::fixed: return std::to_string(g.lo) + ":" + std::to_string(g.hi);
    case grey_scale::kind::legacy: break;
  }
  return "legacy";
}

// What a PNG says of how it was made; the greys and the palette make no
// 16-bit picture, which holds the heights themselves.
std::vector<png_text> png_texts(const answers& a, const geometry& g, const options& settings) {
  std::vector<png_text> texts = {{"Scan", text::ascii(a.stmnum)},
                                 {"Direction", a.bias == 'b' ? "backward" : "forward"},
                                 {"Points", std::to_string(g.points)},
                                 {"Lines", std::to_string(g.lines)},
                                 {"Levelling", level_text(settings.level, settings.poly_degree)}};
  if (settings.format == picture_format::png) {
    texts.push_back({"Greys", greys_text(settings.greys)});
    texts.push_back({"Palette", name_of(palette_names, settings.palette)});
  }
  texts.push_back({"Software", std::string(text::program_version)});
  return texts;
}

// The scan geometry from the scan parameter file; `scan` gets its id.
geometry read_scan_geometry(const scan_names& n, char bias, std::vector<file_id>& scan) {
  file_reader tppt(n.param, text::param_open);
  const geometry g = read_geometry(tppt, bias);
  scan.push_back(tppt.id());
  tppt.close();
  return g;
}

// A file the run writes: none of the scan files, written by a thread from
// the length the options give.
file_writer open_writer(const std::string& name, std::string_view failure_text, std::size_t buffer_size,
                        std::span<const file_id> scan, const options& settings) {
  file_writer out(name, failure_text, buffer_size, scan);
  out.thread_from(settings.thread_from);
  return out;
}

// Levels the scan image file into "level.bin"; `scan` gets its id, so that
// no file the run writes is the scan image file under another name.
level_report level_scan(console& con, const scan_names& n, const answers& a, const geometry& g,
                        const options& settings, std::vector<file_id>& scan, progress& meter,
                        const std::string& who) {
  file_reader ipt(n.stm, text::image_open);
  scan.push_back(ipt.id());
  file_writer opt = open_writer(level_file, text::level_open, default_buffer_size, scan, settings);
  opt.reserve(image_bytes(g));
  const std::int64_t image_file_size = ipt.size();
  const bool clip = settings.greys.k == grey_scale::kind::clip;
  level_request request{settings.level, settings.use, clip, settings.thread_from};
  request.degree = settings.poly_degree;
  const level_report levelled = level(ipt, opt, g, request, meter);
  // Another process may cut or extend the scan while it is read: then the
  // picture is of neither the old file nor the new one, which the user is told.
  const std::int64_t size_after = ipt.size();
  ipt.close();
  opt.close();
  if (image_file_size < image_end(g))
    con.report(who + text::short_image(n.stm, image_file_size, a.bias, image_end(g)));
  if (size_after != image_file_size) con.report(who + text::changed_scan(n.stm, image_file_size, size_after));
  if (levelled.clamped > 0) con.report(who + text::clamped_heights(levelled.clamped));
  return levelled;
}

// The grey bytes into "temp.bin" and, for a bitmap, its headers and rows
// into `picture` as well.
void map_scan(file_reader& tzpt, file_writer& picture, const geometry& g, const level_report& levelled,
              const options& settings, std::span<const file_id> scan, progress& meter) {
  const bool bmp = settings.format == picture_format::bmp;
  // A grey is half a sample: half the buffer holds the greys of a whole
  // buffer of "level.bin".
  file_writer tmpt = open_writer(temp_file, text::temp_open, default_buffer_size / 2, scan, settings);
  tmpt.reserve(g.pixels);
  if (bmp) picture.reserve(bitmap_length(g.points, g.lines, g.offset));
  // The range of the heights, and for a percentile clip the count of every
  // height, as levelling wrote them.
  const height_range r = levelled.written;
  // The bitmap's rows go out with the greys, behind its headers and palette.
  if (bmp) write_headers(picture, g.points, g.lines, g.offset, colours(settings.palette));
  // Rows without pad bytes are "temp.bin" byte for byte: its buffers go to
  // the bitmap too, so the greys are neither copied nor held twice.
  const bool same_rows = bmp && g.offset == 0;
  if (same_rows) tmpt.also_into(picture);
  row_writer rows(picture, g.points, g.offset);
  grey_sink to_bitmap;
  if (bmp && !same_rows) to_bitmap = [&](const std::uint8_t* greys, std::size_t k) { rows.add(greys, k); };
  map_greys(tzpt, tmpt, g.pixels, grey_mapping(r, settings.greys, &levelled.counts, settings.use), meter, to_bitmap);
  tmpt.close();
}

// One conversion after the dialogue: the scan geometry, levelling, grey
// mapping and the picture. With `transcript`, the stages show on standard
// output as they always have; `who` names the scan in a batch, on the
// progress line and before each warning ("scan 2: ").
void convert_scan(console& con, const answers& a, const scan_names& n, const options& settings, bool transcript,
                  const std::string& who = {}, const std::string& stage = {}) {
  std::vector<file_id> scan;  // no file the run writes may be one of these
  const geometry g = read_scan_geometry(n, a.bias, scan);

  // Progress only where someone watches a wait long enough to matter.
  progress_line meter(con, con.err_is_terminal() && g.pixels >= progress_threshold, stage);

  if (transcript) con.print(text::levelling);
  level_report levelled = level_scan(con, n, a, g, settings, scan, meter, who);
  if (transcript) con.print(text::done_levelling);

  // `tzpt` is "level.bin" read back, as the program has always named it.
  file_reader tzpt(level_file, text::level_reopen, default_buffer_size, links::refuse);
  expect_length(tzpt, image_bytes(g));
  if (settings.greys.k == grey_scale::kind::clip && levelled.counts.empty())
    levelled.counts = count_heights(tzpt, g.pixels, meter);  // the scan shrank under levelling
  // The bitmap, or the PNG in its place.
  file_writer picture = open_writer(n.picture, text::bitmap_open, default_buffer_size, scan, settings);
  const bool bmp = settings.format == picture_format::bmp;
  map_scan(tzpt, picture, g, levelled, settings, scan, meter);
  expect_length(tzpt, image_bytes(g));
  std::optional<file_reader> reopened;
  try {
    reopened.emplace(temp_file, text::temp_reopen, default_buffer_size, links::refuse);
  } catch (const open_failure&) {
    // The rows came from the greys: without "temp.bin" the bitmap keeps only
    // its headers and palette, as a run that copies its rows from there would.
    if (bmp) picture.cut_to(bf_off_bits);
    throw;
  }
  file_reader& tmpt = *reopened;
  expect_length(tmpt, g.pixels);
  if (settings.format == picture_format::png)
    write_png(tmpt, picture, g.points, g.lines, settings.palette, png_texts(a, g, settings), meter, settings.use);
  if (settings.format == picture_format::png16)
    write_png16(tzpt, picture, g.points, g.lines, png_texts(a, g, settings), meter, settings.use);

  tzpt.close();
  picture.close();
  tmpt.close();
}

void convert(console& con, const options& settings) {
  const answers a = ask(con, settings);
  const scan_names n = names_of(a, settings);
  // A script reads the name as it is; a terminal must not be steered by it.
  con.print(text::saving(con.out_is_terminal() ? text::escaped(n.picture) : n.picture));
  const auto locks = lock_folders(con, settings.output_dir);
  convert_scan(con, a, n, settings, true);
  con.print(text::complete);
}

// Natural order: runs of digits compare as numbers, so 2 comes before 10.
bool natural_less(const std::string& a, const std::string& b) {
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      // Leading zeros do not count; then the longer number is the larger.
      std::size_t si = i, sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      const std::string_view x(a.data() + si, ei - si), y(b.data() + sj, ej - sj);
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  return a < b;  // equal but for leading zeros: any fixed order
}

// Every N with both tp<N> and tz<N> in the working folder, in natural
// order, whatever they are: one that cannot be converted is reported.
std::vector<std::string> scans_here() {
  std::vector<std::string> numbers;
  for (const std::string& name : folder_names(".")) {
    if (name.size() > 2 && name.compare(0, 2, "tp") == 0 && something_at("tz" + name.substr(2)))
      numbers.push_back(name.substr(2));
  }
  std::sort(numbers.begin(), numbers.end(), natural_less);
  return numbers;
}

// Many scans, one after the other: a line each on standard output, then one
// summary of those not converted on standard error. 0 if all were converted.
int convert_batch(console& con, const options& settings) {
  const batch& b = *settings.scans;
  const std::vector<std::string> numbers = b.all ? scans_here() : b.numbers;
  if (numbers.empty()) {
    con.report(text::no_scans);
    return 1;
  }
  const auto locks = lock_folders(con, settings.output_dir);
  std::vector<std::pair<std::string, std::string>> failed;  // number, reason
  const std::size_t total = numbers.size();
  for (std::size_t i = 0; i < total; ++i) {
    const answers a{numbers[i], b.bias};
    // One line a scan, whatever its name holds: escaped, as on standard error.
    try {
      const scan_names n = names_of(a, settings);
      convert_scan(con, a, n, settings, false, text::scan_named(a.stmnum), text::scan_of(i + 1, total));
      con.print(text::escaped(n.picture) + "\n");
      continue;
    } catch (const open_failure& e) {
      failed.emplace_back(a.stmnum, text::first_line(e.what()) + (e.detail().empty() ? "" : ": " + e.detail()));
    } catch (const std::exception& e) {
      failed.emplace_back(a.stmnum, e.what());
    }
    con.print(text::not_converted(text::escaped(a.stmnum)) + "\n");
  }
  con.report(text::batch_summary(total - failed.size(), total, failed));
  return failed.empty() ? 0 : 1;
}

}  // namespace

int run(console& con, const options& settings) {
  // The streams of the run are locals of convert(): by the time a message is
  // shown here, each has flushed and closed, so what was written stays on disk.
  try {
    if (settings.scans) return convert_batch(con, settings);
    convert(con, settings);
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
