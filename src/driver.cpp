// The run: dialogue, names, the stages in their order, the batch, the exits.
#include "driver.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bitmap_writer.h"
#include "formats/scan_file.h"
#include "grey_map.h"
#include "io/errors.h"
#include "io/file_reader.h"
#include "io/file_writer.h"
#include "io/folder.h"
#include "io/paths.h"
#include "io/safe_open.h"
#include "io/unnamed_file.h"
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
  if (stmnum.find_first_of(text::path_separators) != std::string::npos)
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
  std::string stm;      // the scan image file, or the scan file (.sxm, .dat)
  std::string param;    // the scan parameter file; none for a scan file
  std::string picture;  // the bitmap or PNG, in the output folder
  bool scan_file = false;
};

// The 16-bit PNG has a name of its own, so the two PNGs of one scan can
// stand side by side.
const char* extension(picture_format format) {
  switch (format) {
    case picture_format::bmp: return ".bmp";
    case picture_format::png: return ".png";
    case picture_format::png16: return "-16.png";
  }
  return ".bmp";
}

// A scan file's name without its folder and its ending: A230101.121030.dat
// gives A230101.121030.
std::string stem_of(const std::string& file) {
  const std::string base(paths::base_name(file));
  const std::size_t dot = base.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

scan_names names_of(const answers& a, const options& settings, bool scan_file = false) {
  if (!scan_file) {
    // A number from the arguments is held to the length a typed one may have.
    if (a.stmnum.size() > longest_number) throw run_error(text::number_too_long(longest_number));
    refuse_directories(a.stmnum);
  }
  const std::string biastr = a.bias == 'f' ? "f" : "b";
  // "sub" and "sub/" alike give sub/stm1f.bmp.
  const std::string& folder = settings.output_dir;
  if (scan_file)
    return {a.stmnum, {}, paths::in_folder(folder, stem_of(a.stmnum) + biastr + extension(settings.format)), true};
  return {"tz" + a.stmnum, "tp" + a.stmnum,
          paths::in_folder(folder, "stm" + a.stmnum + biastr + extension(settings.format))};
}

// A scan file's run: a PNG unless --format says otherwise.
options for_scan_file(const options& settings) {
  options s = settings;
  if (!s.format_given) s.format = picture_format::png;
  return s;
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

// The run's own files that no name leads to, in the output folder: each is
// written once and read back from its start, and the disk forgets it when the
// run ends, however it ends.
class unnamed_files {
 public:
  explicit unnamed_files(const options& settings) : settings_(settings) {}

  // A new file called `name` in messages, for writing; `back_buffer`: the
  // buffer of the reader that reads it back.
  file_writer create(const std::string& name, std::string_view failure_text, std::size_t buffer_size,
                     std::size_t back_buffer = default_buffer_size) {
    const int fd = open_unnamed(settings_.output_dir, failure_text);
    backs_.emplace_back(descriptor{fd}, name, back_buffer);
    file_writer out(descriptor{another_descriptor(fd, name)}, name, buffer_size);
    out.thread_from(settings_.thread_from);
    return out;
  }
  // The file created as `name`, to read back.
  file_reader& back(const std::string& name) {
    for (file_reader& r : backs_)
      if (r.name() == name) return r;
    throw std::logic_error(name + " was never created");
  }

 private:
  const options& settings_;
  std::deque<file_reader> backs_;
};

// "level.bin" or "temp.bin": by its name in the working folder, as a run on
// an image number has always left it, or unnamed (`files`) for a scan file.
file_writer create_intermediate(const char* name, std::string_view failure_text, std::size_t buffer_size,
                                std::span<const file_id> scan, const options& settings, unnamed_files* files) {
  if (files != nullptr) return files->create(name, failure_text, buffer_size);
  return open_writer(name, failure_text, buffer_size, scan, settings);
}

// Levels the scan image `ipt` into "level.bin"; `scan` holds its id, so that
// no file the run writes is the scan image file under another name.
level_report level_scan(console& con, file_reader& ipt, const scan_names& n, const answers& a, const geometry& g,
                        const options& settings, std::span<const file_id> scan, progress& meter,
                        const std::string& who, unnamed_files* files) {
  file_writer opt = create_intermediate(level_file, text::level_open, default_buffer_size, scan, settings, files);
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
              const options& settings, std::span<const file_id> scan, progress& meter, unnamed_files* files) {
  const bool bmp = settings.format == picture_format::bmp;
  // A grey is half a sample: half the buffer holds the greys of a whole
  // buffer of "level.bin".
  file_writer tmpt = create_intermediate(temp_file, text::temp_open, default_buffer_size / 2, scan, settings, files);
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

// What a picture says of its scan besides the pictures' own texts.
struct picture_labels {
  std::vector<png_text> texts;
  std::vector<png_chunk> chunks;
};

// From the scan image `ipt` on: levelling into "level.bin", the greys into
// "temp.bin" and the picture. `files`: "level.bin" and "temp.bin" unnamed.
void make_picture(console& con, file_reader& ipt, const scan_names& n, const answers& a, const geometry& g,
                  const options& settings, std::span<const file_id> scan, progress& meter, bool transcript,
                  const std::string& who, unnamed_files* files, const picture_labels& labels) {
  level_report levelled = level_scan(con, ipt, n, a, g, settings, scan, meter, who, files);
  if (transcript) con.print(text::done_levelling);

  // `tzpt` is "level.bin" read back, as the program has always named it.
  std::optional<file_reader> named_level;
  file_reader& tzpt = files != nullptr
                          ? files->back(level_file)
                          : named_level.emplace(level_file, text::level_reopen, default_buffer_size, links::refuse);
  expect_length(tzpt, image_bytes(g));
  if (settings.greys.k == grey_scale::kind::clip && levelled.counts.empty())
    levelled.counts = count_heights(tzpt, g.pixels, meter);  // the scan shrank under levelling
  // The bitmap, or the PNG in its place.
  file_writer picture = open_writer(n.picture, text::bitmap_open, default_buffer_size, scan, settings);
  const bool bmp = settings.format == picture_format::bmp;
  map_scan(tzpt, picture, g, levelled, settings, scan, meter, files);
  expect_length(tzpt, image_bytes(g));
  std::optional<file_reader> reopened;
  try {
    if (files == nullptr) reopened.emplace(temp_file, text::temp_reopen, default_buffer_size, links::refuse);
  } catch (const open_failure&) {
    // The rows came from the greys: without "temp.bin" the bitmap keeps only
    // its headers and palette, as a run that copies its rows from there would.
    if (bmp) picture.cut_to(bf_off_bits);
    throw;
  }
  file_reader& tmpt = files != nullptr ? files->back(temp_file) : *reopened;
  expect_length(tmpt, g.pixels);
  if (settings.format == picture_format::png)
    write_png(tmpt, picture, g.points, g.lines, settings.palette, labels.texts, meter, settings.use, labels.chunks);
  if (settings.format == picture_format::png16)
    write_png16(tzpt, picture, g.points, g.lines, labels.texts, meter, settings.use, labels.chunks);

  tzpt.close();
  picture.close();
  tmpt.close();
}

// A number in a PNG chunk: enough digits to give the double back.
std::string real(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.10g", value);
  return buffer;
}

std::vector<std::uint8_t> bytes_of(std::initializer_list<std::string_view> pieces) {
  std::vector<std::uint8_t> out;
  for (std::string_view p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What a picture of a scan file says of it: the file, the channel and the
// direction; the size of the area in sCAL; for the 16-bit PNG what a step
// is worth, in pCAL and in the text keys that SPM analysis programs read.
picture_labels scan_file_labels(const scan_names& n, const answers& a, const geometry& g, const options& settings,
                                const scan_header& h, const plane_choice& p, const plane_summary& s) {
  const scan_channel& c = h.channels[p.channel];
  const double width = h.width;
  const double height = h.height * static_cast<double>(s.kept_lines) / static_cast<double>(h.lines);
  const double z_range = (s.zmax - s.zmin) * c.scale;  // 65535 steps, in the channel's unit
  picture_labels l;
  l.texts = {{"File", text::ascii(n.stm)},
             {"Channel", text::ascii(c.name)},
             {"Direction", a.bias == 'b' ? "backward" : "forward"},
             {"Points", std::to_string(g.points)},
             {"Lines", std::to_string(g.lines)},
             {"Levelling", name_of(level_names, settings.level)}};
  if (settings.format == picture_format::png) {
    l.texts.push_back({"Greys", greys_text(settings.greys)});
    l.texts.push_back({"Palette", name_of(palette_names, settings.palette)});
  }
  const std::string zero(1, '\0');
  // sCAL: unit 1 (metre), the width and the height of the picture.
  l.chunks.push_back({"sCAL", bytes_of({"\x01", real(width), zero, real(height)})});
  if (settings.format == picture_format::png16) {
    // pCAL: 0..65535 mapped linearly (equation 0, two parameters) onto 0..z_range.
    const std::string unit = text::ascii(c.unit);
    const std::string head = text::ascii(c.name);
    std::vector<std::uint8_t> pcal = bytes_of({head, zero});
    for (const std::uint32_t v : {std::uint32_t{0}, std::uint32_t{65535}})
      for (int i = 0; i < 4; ++i) pcal.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * i) & 0xFF));
    pcal.push_back(0);
    pcal.push_back(2);
    const std::vector<std::uint8_t> rest = bytes_of({unit, zero, "0", zero, real(z_range)});
    pcal.insert(pcal.end(), rest.begin(), rest.end());
    l.chunks.push_back({"pCAL", pcal});
    l.texts.push_back({"Gwy::XReal", real(width)});
    l.texts.push_back({"Gwy::YReal", real(height)});
    l.texts.push_back({"Gwy::XYUnit", "m"});
    l.texts.push_back({"Gwy::ZMin", "0"});
    l.texts.push_back({"Gwy::ZMax", real(z_range)});
    l.texts.push_back({"Gwy::ZUnit", unit});
    l.texts.push_back({"Gwy::Title", text::ascii(c.name)});
  }
  l.texts.push_back({"Software", std::string(text::program_version)});
  return l;
}

// The geometry of a scan image of `points` x `lines` samples, forward only.
geometry geometry_of(std::int64_t points, std::int64_t lines) {
  const auto p = static_cast<std::uint16_t>(points), l = static_cast<std::uint16_t>(lines);  // both at most 32767
  return derive_geometry(static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p & 0xFF),
                         static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l & 0xFF), 'f');
}

// What a scan file holds, and what the passes over its chosen plane found.
struct scan_plane {
  scan_header header;
  plane_choice choice;
  plane_summary summary;
  file_id id;
};

// The chosen plane of the scan file into the unnamed scan image `image_name`
// of `files`. Its streams and buffers are gone when it returns, before the
// stages begin.
scan_plane read_scan_plane(const scan_names& n, const answers& a, const options& settings, unnamed_files& files,
                           const std::string& image_name) {
  file_reader source(n.stm, text::image_open, std::size_t{64} << 10);
  const scan_header h = read_scan_header(source);
  const plane_choice p = choose_plane(h, settings.channel, a.bias, n.stm);
  file_writer image = files.create(image_name, text::image_open, default_buffer_size);
  std::optional<file_writer> floats;
  std::optional<scratch_file> scratch;
  if (needs_scratch(h)) {
    // Read back only past its buffer, a block at a time.
    const std::string floats_name = "the plane of " + n.stm;
    floats.emplace(files.create(floats_name, text::image_open, default_buffer_size, 4096));
    scratch.emplace(scratch_file{*floats, files.back(floats_name)});
  }
  const plane_summary s = write_scan_image(source, h, p, image, scratch ? &*scratch : nullptr, settings.thread_from);
  image.close();
  source.close();
  return {h, p, s, source.id()};
}

// A scan file's conversion: its chosen plane into an unnamed scan image in
// the output folder, then the stages as for a number.
void convert_scan_file(console& con, const answers& a, const scan_names& n, const options& settings, bool transcript,
                       const std::string& who, const std::string& stage) {
  unnamed_files files(settings);
  const std::string image_name = "the scan image of " + n.stm;
  const scan_plane plane = read_scan_plane(n, a, settings, files, image_name);
  const plane_summary& s = plane.summary;
  const scan_header& h = plane.header;
  if (s.kept_lines < h.lines) con.report(who + text::lines_scanned(s.kept_lines, h.lines));
  if (s.nonfinite > 0) con.report(who + text::nonfinite_heights(s.nonfinite));

  const std::vector<file_id> scan{plane.id};  // the scan file is never written
  const geometry g = geometry_of(h.samples, s.kept_lines);
  progress_line meter(con, con.err_is_terminal() && g.pixels >= progress_threshold, stage);
  if (transcript) con.print(text::levelling);
  make_picture(con, files.back(image_name), n, a, g, settings, scan, meter, transcript, who,
               settings.keep_intermediates ? nullptr : &files, scan_file_labels(n, a, g, settings, h, plane.choice, s));
}

// One conversion after the dialogue: the scan geometry, levelling, grey
// mapping and the picture. With `transcript`, the stages show on standard
// output as they always have; `who` names the scan in a batch, on the
// progress line and before each warning ("scan 2: ").
void convert_scan(console& con, const answers& a, const scan_names& n, const options& settings, bool transcript,
                  const std::string& who = {}, const std::string& stage = {}) {
  if (n.scan_file) return convert_scan_file(con, a, n, settings, transcript, who, stage);
  std::vector<file_id> scan;  // no file the run writes may be one of these
  const geometry g = read_scan_geometry(n, a.bias, scan);

  // Progress only where someone watches a wait long enough to matter.
  progress_line meter(con, con.err_is_terminal() && g.pixels >= progress_threshold, stage);

  if (transcript) con.print(text::levelling);
  file_reader ipt(n.stm, text::image_open);
  scan.push_back(ipt.id());
  make_picture(con, ipt, n, a, g, settings, scan, meter, transcript, who, nullptr, {png_texts(a, g, settings), {}});
}

void convert(console& con, const options& settings) {
  const answers a = ask(con, settings);
  // Only a command line names a scan file; a typed number is always a number.
  const bool scan_file = settings.given && is_scan_operand(a.stmnum);
  const options s = scan_file ? for_scan_file(settings) : settings;
  const scan_names n = names_of(a, s, scan_file);
  // A script reads the name as it is; a terminal must not be steered by it.
  con.print(text::saving(con.out_is_terminal() ? text::escaped(n.picture) : n.picture));
  const auto locks = lock_folders(con, s.output_dir);
  convert_scan(con, a, n, s, true);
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

// A scan of a batch: an image number or a scan file.
struct batch_scan {
  std::string name;
  bool scan_file = false;
};

// Every N with both tp<N> and tz<N> in the working folder, in natural
// order, whatever they are: one that cannot be converted is reported; then
// every scan file (*.sxm, *.dat, any case), in natural order too.
std::vector<batch_scan> scans_here() {
  std::vector<std::string> numbers, files;
  for (const std::string& name : folder_names(".")) {
    if (name.size() > 2 && name.compare(0, 2, "tp") == 0 && something_at("tz" + name.substr(2)))
      numbers.push_back(name.substr(2));
    else if (is_scan_operand(name))
      files.push_back(name);
  }
  std::sort(numbers.begin(), numbers.end(), natural_less);
  std::sort(files.begin(), files.end(), natural_less);
  std::vector<batch_scan> scans;
  for (const std::string& n : numbers) scans.push_back({n, false});
  for (const std::string& f : files) scans.push_back({f, true});
  return scans;
}

using identity = std::pair<std::uint64_t, std::uint64_t>;  // as folder_identity gives it; {0, 0}: none

// The scans the operands name, each once: an operand given again, or a scan
// file given again under another name (the same file into the same picture),
// is converted once, with a warning.
std::vector<batch_scan> distinct_scans(console& con, const std::vector<std::string>& operands) {
  std::vector<batch_scan> scans;
  std::set<std::string> given, warned;
  std::map<std::pair<identity, std::string>, std::string> files;  // file and stem: the first name given
  for (const std::string& operand : operands) {
    if (!given.insert(operand).second) {
      if (warned.insert(operand).second) con.report(text::given_again(operand));
      continue;
    }
    const bool file = is_scan_operand(operand);
    if (const identity id = file ? folder_identity(operand) : identity{}; id != identity{}) {
      const auto [first, fresh] = files.try_emplace({id, stem_of(operand)}, operand);
      if (!fresh) {
        con.report(text::same_file_again(operand, first->second));
        continue;
      }
    }
    scans.push_back({operand, file});
  }
  return scans;
}

// The pictures of a batch, each the first scan's that names it, so that no
// scan writes over an earlier scan's picture: by its path, and by the file
// there once that scan has run (where the file system folds case, or two
// names are hard links of one file, two paths are one picture).
class batch_pictures {
 public:
  // The scan that has `picture` already, as scan_label names it; none if no
  // earlier scan has it.
  std::optional<std::string> owner(const std::string& picture) const {
    if (const auto at = paths_.find(picture); at != paths_.end()) return at->second;
    if (const auto at = files_.find(folder_identity(picture)); at != files_.end()) return at->second;
    return std::nullopt;
  }
  // `picture` is `scan`'s from now on, whether or not the scan converts.
  void claim(const std::string& picture, const std::string& scan) { paths_.emplace(picture, scan); }
  // The scan that claimed `picture` has run: the file there is its too.
  void settle(const std::string& picture) {
    if (const identity id = folder_identity(picture); id != identity{}) files_.emplace(id, paths_.at(picture));
  }

 private:
  std::map<std::string, std::string> paths_;
  std::map<identity, std::string> files_;
};

// Many scans, one after the other: a line each on standard output, then one
// summary of those not converted on standard error. 0 if all were converted.
int convert_batch(console& con, const options& settings) {
  const batch& b = *settings.scans;
  const std::vector<batch_scan> numbers = b.all ? scans_here() : distinct_scans(con, b.numbers);
  if (numbers.empty()) {
    con.report(text::no_scans);
    return 1;
  }
  const auto locks = lock_folders(con, settings.output_dir);
  std::vector<std::pair<std::string, std::string>> failed;  // number, reason
  batch_pictures pictures;
  const std::size_t total = numbers.size();
  for (std::size_t i = 0; i < total; ++i) {
    const answers a{numbers[i].name, b.bias};
    const bool file = numbers[i].scan_file;
    std::string picture;  // once claimed
    bool converted = false;
    // One line a scan, whatever its name holds: escaped, as on standard error.
    try {
      const options s = file ? for_scan_file(settings) : settings;
      const scan_names n = names_of(a, s, file);
      if (const std::optional<std::string> earlier = pictures.owner(n.picture)) {
        // Refused before it writes anything, so the earlier scan's files stay.
        const std::string reason = text::picture_taken(n.picture, *earlier);
        con.report((file ? text::file_named(a.stmnum) : text::scan_named(a.stmnum)) + reason + "; not converted");
        throw run_error(reason);
      }
      pictures.claim(n.picture, text::scan_label(a.stmnum, file));
      picture = n.picture;
      convert_scan(con, a, n, s, false, text::scan_named(a.stmnum), text::scan_of(i + 1, total));
      con.print(text::escaped(n.picture) + "\n");
      converted = true;
    } catch (const open_failure& e) {
      failed.emplace_back(a.stmnum, text::first_line(e.what()) + (e.detail().empty() ? "" : ": " + e.detail()));
    } catch (const std::exception& e) {
      failed.emplace_back(a.stmnum, e.what());
    }
    if (!picture.empty()) pictures.settle(picture);
    if (!converted) con.print(text::not_converted(text::escaped(a.stmnum)) + "\n");
  }
  con.report(text::batch_summary(total - failed.size(), total, failed));
  return failed.empty() ? 0 : 1;
}

// --info: what each scan file holds, on standard output; nothing written.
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

}  // namespace

int run(console& con, const options& settings) {
  // The streams of the run are locals of convert(): by the time a message is
  // shown here, each has flushed and closed, so what was written stays on disk.
  try {
    if (settings.info) return describe(con, *settings.info);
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
