// One scan's conversion: the names, the folder locks, and the stages in
// their order, from the scan image to the picture.
#include "conversion.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bitmap_writer.h"
#include "formats/scan_file.h"
#include "grey_map.h"
#include "gwy_writer.h"
#include "io/errors.h"
#include "io/file_reader.h"
#include "io/file_writer.h"
#include "io/heap.h"
#include "io/paths.h"
#include "io/safe_open.h"
#include "io/stream_buffer.h"
#include "io/unnamed_file.h"
#include "level.h"
#include "messages.h"
#include "picture_labels.h"
#include "png_writer.h"
#include "scan_files.h"

namespace stm2bmp {
namespace {

constexpr std::int32_t progress_threshold = 4 * 1024 * 1024;  // samples
constexpr std::size_t held_buffer = 4096;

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

// The 16-bit PNG has a name of its own, so the two PNGs of one scan can
// stand side by side.
const char* extension(picture_format format) {
  switch (format) {
    case picture_format::bmp: return ".bmp";
    case picture_format::png: return ".png";
    case picture_format::png16: return "-16.png";
    case picture_format::gwy: return ".gwy";
  }
  return ".bmp";
}

}  // namespace

// A scan file's name without its folder and its ending: A230101.121030.dat
// gives A230101.121030.
std::string stem_of(const std::string& file) {
  const std::string base(paths::base_name(file));
  // The format's ending, where it has one: x--1_1.Z_mtrx gives x--1_1.Z, as x--1_1.I_mtrx must not.
  if (const std::size_t ending = scan_ending_size(base); ending > 0 && ending < base.size())
    return base.substr(0, base.size() - ending);
  const std::size_t dot = base.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

scan_names names_of(const answers& a, const options& settings, bool scan_file) {
  if (!scan_file) {
    // A number from the arguments is held to the length a typed one may have.
    if (a.stmnum.size() > longest_number) throw run_error(text::number_too_long(longest_number));
    refuse_directories(a.stmnum);
  }
  const std::string biastr = a.bias == 'f' ? "f" : "b";
  // "sub" and "sub/" alike give sub/stm1f.bmp. The intermediates a run
  // leaves go where its pictures go.
  const std::string& folder = settings.output_dir;
  const std::string level = paths::in_folder(folder, level_file), temp = paths::in_folder(folder, temp_file);
  if (scan_file)
    return {a.stmnum, {}, paths::in_folder(folder, stem_of(a.stmnum) + biastr + extension(settings.format)), level,
            temp, true};
  return {"tz" + a.stmnum, "tp" + a.stmnum,
          paths::in_folder(folder, "stm" + a.stmnum + biastr + extension(settings.format)), level, temp};
}

// A scan file's run: unless the options say otherwise, a PNG, levelled by
// auto, its greys from the lowest height to the highest.
options for_scan_file(const options& settings) {
  options s = settings;
  if (!s.format_given) s.format = picture_format::png;
  if (!s.level_given) s.level = level_method::automatic;
  if (!s.greys_given) s.greys.k = grey_scale::kind::full;
  return s;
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
    if (!lock.try_take()) {
      if (!said) con.report(folder == "." ? std::string(text::waiting) : text::waiting_for(folder));
      said = true;
      lock.take();
    }
    // Unlocked, the run goes on; the user is told what that risks.
    if (lock.error() != 0) con.report(text::unlocked(folder == "." ? "" : folder, std::strerror(lock.error())));
  }
  return locks;
}

namespace {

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
  // buffer of the reader that reads it back. With `kept`, the file `kept`
  // holds, made there first if it holds none, and written again from its
  // start: what it held past the end of what is written now is cut off when
  // the writer is done, however it ends, as it is when a file is emptied.
  file_writer create(const std::string& name, std::string_view failure_text, std::size_t buffer_size,
                     std::size_t back_buffer = default_buffer_size, std::optional<file_reader>* kept = nullptr) {
    int fd;
    if (kept == nullptr) {
      fd = open_unnamed(settings_.output_dir, failure_text);
    } else {
      // Held with a buffer of a page: the batch reads it past the buffer.
      if (!*kept) kept->emplace(descriptor{open_unnamed(settings_.output_dir, failure_text)}, name, held_buffer);
      fd = another_descriptor((*kept)->shared_descriptor(), name);
    }
    backs_.emplace_back(descriptor{fd}, name, back_buffer);
    // Its last descriptor: the blocks of a file that none keeps (the scan
    // image, 2 bytes a sample) are given back on the closing thread.
    if (kept == nullptr) backs_.back().close_on_thread();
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

// Where "level.bin" and "temp.bin" go: by their names in the output folder
// (no `files`), as a run on an image number has always left them; or
// unnamed in `files`, as a scan file's, known in messages by `level` and
// `temp`; with `held`, into the unnamed files it keeps, each marked as
// opened when it is.
struct intermediates {
  unnamed_files* files = nullptr;
  std::string level = level_file, temp = temp_file;
  held_intermediates* held = nullptr;
};

// "level.bin" (`temp` false) or "temp.bin", at `path` or as `where` says.
file_writer create_intermediate(bool temp, const std::string& path, std::string_view failure_text,
                                std::size_t buffer_size, std::span<const file_id> scan, const options& settings,
                                const intermediates& where) {
  if (where.files == nullptr) return open_writer(path, failure_text, buffer_size, scan, settings);
  held_intermediates* held = where.held;
  std::optional<file_reader>* kept = held == nullptr ? nullptr : temp ? &held->temp : &held->level;
  file_writer out =
      where.files->create(temp ? where.temp : where.level, failure_text, buffer_size, default_buffer_size, kept);
  if (held != nullptr) (temp ? held->temp_opened : held->level_opened) = true;
  return out;
}

// Levels the scan image `ipt` into "level.bin"; `scan` holds its id, so that
// no file the run writes is the scan image file under another name.
level_report level_scan(console& con, file_reader& ipt, const scan_names& n, const answers& a, const geometry& g,
                        const options& settings, std::span<const file_id> scan, progress& meter,
                        const std::string& who, const intermediates& files) {
  file_writer opt = create_intermediate(false, n.level, text::level_open, default_buffer_size, scan, settings, files);
  opt.reserve(image_bytes(g));
  const std::int64_t image_file_size = ipt.size();
  const bool clip = settings.greys.k == grey_scale::kind::clip;
  level_request request{settings.level, settings.use, clip, settings.thread_from};
  request.degree = settings.poly_degree;
  request.fit_span = n.scan_file;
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
  // A method that falls back on another where it cannot tell says so; auto
  // is one that always chooses.
  if (levelled.chose && settings.level != level_method::automatic)
    con.report(who + text::levelled_as(name_of(level_names, settings.level), name_of(level_names, *levelled.chose)));
  return levelled;
}

// The grey bytes into "temp.bin" and, for a bitmap, its headers and rows
// into `picture` as well, each row through `drawn` if given; with `counted`,
// every height of "level.bin" counted there as it goes by, and with `small`,
// the greys given to the thumbnail too.
void map_scan(file_reader& tzpt, file_writer& picture, const scan_names& n, const geometry& g,
              const level_report& levelled, const options& settings, std::span<const file_id> scan, progress& meter,
              const intermediates& files, const row_filter* drawn, histogram* counted, thumbnail_maker* small) {
  const bool bmp = settings.format == picture_format::bmp;
  // A grey is half a sample: half the buffer holds the greys of a whole
  // buffer of "level.bin".
  file_writer tmpt = create_intermediate(true, n.temp, text::temp_open, default_buffer_size / 2, scan, settings, files);
  tmpt.reserve(g.pixels);
  const std::int32_t width = drawn != nullptr ? drawn->width() : g.points;
  const std::int16_t pad = drawn != nullptr ? bitmap_pad(width) : g.offset;
  if (bmp) picture.reserve(bitmap_length(width, g.lines, pad));
  // The range of the heights, and for a percentile clip the count of every
  // height, as levelling wrote them.
  const height_range r = levelled.written;
  // The bitmap's rows go out with the greys, behind its headers and palette.
  if (bmp) write_headers(picture, width, g.lines, pad, colours(settings.palette));
  // Rows without pad bytes are "temp.bin" byte for byte: its buffers go to
  // the bitmap too, so the greys are neither copied nor held twice.
  const bool same_rows = bmp && g.offset == 0 && drawn == nullptr;
  if (same_rows) tmpt.also_into(picture);
  row_writer rows =
      drawn != nullptr ? row_writer(picture, g.points, g.lines, *drawn) : row_writer(picture, g.points, g.offset);
  grey_sink to_bitmap;
  const bool to_rows = bmp && !same_rows;
  if (small != nullptr)
    to_bitmap = [&rows, small, to_rows](const std::uint8_t* greys, std::size_t k) {
      if (to_rows) rows.add(greys, k);
      small->add(greys, k);
    };
  else if (to_rows)
    to_bitmap = [&](const std::uint8_t* greys, std::size_t k) { rows.add(greys, k); };
  map_greys(tzpt, tmpt, g.pixels, grey_mapping(r, settings.greys, &levelled.counts, settings.use), meter, to_bitmap,
            counted);
  tmpt.close();
}

// The buffer a PNG picture is written through.
constexpr std::size_t png_buffer_size = std::size_t{64} << 10;

// From the scan image `ipt` on: levelling into "level.bin", the greys into
// "temp.bin" and the picture, which says what `source` and the levelling
// tell of it; `files` says where the first two go. `settle`, where given,
// says whether the scan can be trusted: it runs before any file of the run
// that has a name is made (before level.bin where a run one at a time names
// it, else before the picture), so that a scan that cannot leaves none of
// them, and a conversion beside others opens no level.bin either. What it
// made, but for its sizes and what the header says.
converted make_picture(console& con, file_reader& ipt, const scan_names& n, const answers& a, const geometry& g,
                            const options& settings, std::span<const file_id> scan, progress& meter, const voice& v,
                            const intermediates& files, picture_source source,
                            const std::function<void()>& settle = nullptr) {
  // A scan too large for a .gwy file is refused before any file is made.
  if (settings.format == picture_format::gwy) check_gwy(g.points, g.lines, gwy_labels_for(source, g));
  const bool named = files.files == nullptr || files.held != nullptr;
  if (settle && named) settle();
  level_report levelled = level_scan(con, ipt, n, a, g, settings, scan, meter, v.who, files);
  if (settle && !named) settle();
  if (v.transcript) con.print(text::done_levelling);
  source.levelling = level_text(settings.level, settings.poly_degree, levelled.chose);
  // 0..65535 spanned 65535 of the scan image's steps; now the levelled span.
  if (source.scale) source.scale->z_span *= levelled.span / 65535;
  const picture_labels labels = labels_for(source, g, settings);

  // `tzpt` is "level.bin" read back, as the program has always named it.
  std::optional<file_reader> named_level;
  file_reader& tzpt = files.files != nullptr
                          ? files.files->back(files.level)
                          : named_level.emplace(n.level, text::level_reopen, default_buffer_size, links::refuse);
  expect_length(tzpt, image_bytes(g));
  if (settings.greys.k == grey_scale::kind::clip && levelled.counts.empty())
    levelled.counts = count_heights(tzpt, g.pixels, meter);  // the scan shrank under levelling
  // The bars, if asked for, drawn on the rows as they go out.
  const std::optional<bars> drawn = bars_for(source, g, levelled, settings);
  const row_filter* filter = drawn ? &*drawn : nullptr;
  // The bitmap, or the PNG or the .gwy file in its place.
  // A PNG's bands go out through its buffers while the bands in flight hold
  // the run's peak: smaller ones there cost a few more writes of the same
  // bytes and keep 384 KiB out of it.
  const bool bmp = settings.format == picture_format::bmp;
  const bool png = settings.format == picture_format::png || settings.format == picture_format::png16;
  file_writer picture =
      open_writer(n.picture, text::bitmap_open, png ? png_buffer_size : default_buffer_size, scan, settings);
  // For a table or a contact sheet: the heights counted, the thumbnail made,
  // as the mapping pass goes.
  const bool survey = !settings.table.empty() || !settings.gallery.empty();
  histogram counted(survey ? 65536 : 0);
  std::optional<thumbnail_maker> small;
  // The 16-bit PNG and the .gwy file hold heights, with no palette: their
  // thumbnails are grey.
  const bool heights_only = settings.format == picture_format::png16 || settings.format == picture_format::gwy;
  if (!settings.gallery.empty()) small.emplace(g.points, g.lines, heights_only ? palette_name::grey : settings.palette);
  map_scan(tzpt, picture, n, g, levelled, settings, scan, meter, files, filter, survey ? &counted : nullptr,
           small ? &*small : nullptr);
  expect_length(tzpt, image_bytes(g));
  // The PNG and the bitmap read "level.bin" no more: an unnamed one is
  // given back now, beside the picture, rather than after it, and a named
  // one's buffer before a PNG's bands, which are the run's peak.
  const bool levelled_read_again = settings.format != picture_format::png && settings.format != picture_format::bmp;
  if (!levelled_read_again && (files.files != nullptr || !bmp)) tzpt.close();
  // The PNG's bands and the .gwy writer make buffers of sizes of their own,
  // and are a large run's peak: the pages of the buffers the passes before
  // gave back go back to the system first. The bitmap makes none; a small
  // picture has a band or two, and a batch would fault the pages in again
  // for every scan.
  if (!bmp && image_bytes(g) >= settings.thread_from) give_back_unused_buffers();
  std::optional<file_reader> reopened;
  try {
    if (files.files == nullptr) reopened.emplace(n.temp, text::temp_reopen, default_buffer_size, links::refuse);
  } catch (const open_failure&) {
    // The rows came from the greys: without "temp.bin" the bitmap keeps only
    // its headers and palette, as a run that copies its rows from there would.
    if (bmp) picture.cut_to(bf_off_bits);
    throw;
  }
  file_reader& tmpt = files.files != nullptr ? files.files->back(files.temp) : *reopened;
  expect_length(tmpt, g.pixels);
  if (settings.format == picture_format::png)
    write_png(tmpt, picture, g.points, g.lines, settings.palette, labels.texts, meter, settings.use, labels.chunks,
              filter);
  if (settings.format == picture_format::png16)
    write_png16(tzpt, picture, g.points, g.lines, labels.texts, meter, settings.use, labels.chunks);
  if (settings.format == picture_format::gwy) write_gwy(tzpt, picture, g.points, g.lines, gwy_labels_for(source, g), meter);

  tzpt.close();
  picture.close();
  tmpt.close();
  converted made;
  made.source = std::move(source);
  made.points = g.points;
  made.lines = g.lines;
  made.lines_planned = g.lines;
  if (survey) made.heights = survey_heights(counted, levelled.written);
  if (small) made.small = small->made();
  return made;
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
  std::vector<file_id> beside;  // the files its header was read from beside it
};

// The scratch space a scan file's run needs at once in its output folder:
// the scratch file of compressed data beside the scan image it is mapped
// into, then the scan image, level.bin and temp.bin. Refused, with both
// figures, where the folder's file system has less free.
void check_scratch_space(const scan_header& h, const plane_choice& p, const scan_names& n, const options& settings) {
  const std::int64_t samples = plane_samples(h, p);
  const std::int64_t need = std::max(scratch_bytes(h, p) + 2 * samples, (2 + 2 + 1) * samples);
  const std::int64_t free = free_bytes(settings.output_dir);
  if (free >= 0 && need > free)
    throw run_error(text::file_named(n.stm) + text::scratch_too_large(settings.output_dir, need, free));
}

// The chosen plane of the scan file `source` into the unnamed scan image
// `image_name` of `files`; the rest of compressed data into `check`. Its
// streams and buffers but `source` are gone when it returns, before the
// stages begin.
scan_plane read_scan_plane(file_reader& source, data_check& check, const scan_names& n, const answers& a,
                           const options& settings, unnamed_files& files, const std::string& image_name) {
  std::vector<file_id> beside;
  const scan_header whole = read_scan_header(source, [&](const std::string& path) {
    file_reader f(path, text::image_open, std::size_t{64} << 10);
    beside.push_back(f.id());
    return f;
  });
  const plane_choice p = choose_plane(whole, settings.channel, a.bias, n.stm);
  const scan_header h = sized_for(whole, p);
  check_scratch_space(h, p, n, settings);
  file_writer image = files.create(image_name, text::image_open, default_buffer_size);
  std::optional<file_writer> floats;
  std::optional<scratch_file> scratch;
  if (needs_scratch(h)) {
    // Read back only past its buffer, a block at a time.
    const std::string floats_name = "the plane of " + n.stm;
    floats.emplace(files.create(floats_name, text::image_open, default_buffer_size, 4096));
    scratch.emplace(scratch_file{*floats, files.back(floats_name)});
  }
  const plane_summary s =
      write_scan_image(source, h, p, image, scratch ? &*scratch : nullptr, settings.thread_from, &check, settings.use);
  image.close();
  if (scratch) scratch->back.close();  // its space back before the stages need theirs
  // The passes' buffers, so that the stages' peak does not stand on them;
  // a small scan's stages stay far below that peak, and a batch of small
  // scans would only take the pages back again, scan after scan.
  if (2 * plane_samples(h, p) >= settings.thread_from) give_back_free_heap();
  return {h, p, s, source.id(), beside};
}

// What a scan file's picture says of its scale.
physical_scale scale_of(const scan_plane& plane) {
  const scan_channel& c = plane.header.channels[plane.choice.channel];
  const plane_summary& s = plane.summary;
  const scan_header& h = plane.header;
  physical_scale scale{c.name, c.unit};
  scale.width = h.width;
  scale.height = h.height * static_cast<double>(s.kept_lines) / static_cast<double>(h.lines);
  scale.size_unit = h.size_unit;
  scale.z_span = (s.zmax - s.zmin) * value_worth(c, s);  // 65535 steps, in the channel's unit
  return scale;
}

// "level.bin" and "temp.bin" of a run that names them (a pair's, a scan
// file's kept ones): by their names, or unnamed in `files` and held in
// `held` for a run beside others.
intermediates named_ones(const scan_names& n, unnamed_files* files, held_intermediates* held) {
  if (held == nullptr || files == nullptr) return {};
  return {files, n.level, n.temp, held};
}

// A scan file's conversion: its chosen plane into an unnamed scan image in
// the output folder, then the stages as for a number.
converted convert_scan_file(console& con, const answers& a, const scan_names& n, const options& settings,
                            const voice& v, held_intermediates* held) {
  unnamed_files files(settings);
  const std::string image_name = "the scan image of " + n.stm;
  file_reader source(n.stm, text::image_open, std::size_t{64} << 10);
  data_check check;  // the rest of compressed data, beside the stages
  const scan_plane plane = read_scan_plane(source, check, n, a, settings, files, image_name);
  const plane_summary& s = plane.summary;
  const scan_header& h = plane.header;
  for (const std::string& doubt : h.warnings) con.report(v.who + doubt);
  if (s.kept_lines < h.lines) con.report(v.who + text::lines_scanned(s.kept_lines, h.lines));
  if (s.nonfinite > 0) con.report(v.who + text::nonfinite_heights(s.nonfinite - s.infinite, s.infinite));

  std::vector<file_id> scan{plane.id};  // the scan file, and the files read beside it, are never written
  scan.insert(scan.end(), plane.beside.begin(), plane.beside.end());
  const geometry g = geometry_of(h.samples, s.kept_lines);
  progress_line meter(con, con.err_is_terminal() && g.pixels >= progress_threshold, v.stage);
  if (v.transcript) con.print(text::levelling);
  const auto settle = [&] {
    const std::string warning = check.wait();
    source.close();
    if (!warning.empty()) con.report(v.who + warning);
  };
  const intermediates where = settings.keep_intermediates ? named_ones(n, &files, held) : intermediates{&files};
  converted made = make_picture(con, files.back(image_name), n, a, g, settings, scan, meter, v, where,
                                {n.stm, a.bias, {}, scale_of(plane), plane.header.meta}, settle);
  made.format = format_name(h.kind);
  made.lines_planned = h.lines;
  return made;
}

}  // namespace

// One conversion after the dialogue: the scan geometry, levelling, grey
// mapping and the picture.
converted convert_scan(console& con, const answers& a, const scan_names& n, const options& settings, const voice& v,
                       held_intermediates* held) {
  if (n.scan_file) return convert_scan_file(con, a, n, settings, v, held);
  std::vector<file_id> scan;  // no file the run writes may be one of these
  const geometry g = read_scan_geometry(n, a.bias, scan);

  // Progress only where someone watches a wait long enough to matter.
  progress_line meter(con, con.err_is_terminal() && g.pixels >= progress_threshold, v.stage);

  if (v.transcript) con.print(text::levelling);
  file_reader ipt(n.stm, text::image_open);
  scan.push_back(ipt.id());
  std::optional<unnamed_files> files;
  if (held != nullptr) files.emplace(settings);
  return make_picture(con, ipt, n, a, g, settings, scan, meter, v, named_ones(n, files ? &*files : nullptr, held),
                      {a.stmnum, a.bias, {}, std::nullopt});
}

}  // namespace stm2bmp
