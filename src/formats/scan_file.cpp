// The door to the scan files: the table of formats walked for a file's
// first bytes, its header read and checked, the channel chosen, and the two
// passes run over the chosen plane. No format is known here by name.
#include "formats/scan_file.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "formats/header_text.h"
#include "formats/plane_passes.h"
#include "formats/scan_fault.h"
#include "formats/scan_formats.h"
#include "io/errors.h"
#include "io/paths.h"
#include "messages.h"
#include "workers.h"

namespace stm2bmp {
namespace {

bool ends_with(std::string_view name, std::string_view ending) {
  return name.size() >= ending.size() && lower(name.substr(name.size() - ending.size())) == ending;
}

file_identity identity_of(std::span<const std::uint8_t> first_bytes) {
  for (const scan_format* f : scan_formats())
    if (f->detect && f->detect(first_bytes)) return {f, {}};
  for (const not_a_scan& n : scan_neighbours())
    if (n.detect(first_bytes)) return {nullptr, n.what};
  return {};
}

// What `in` is: the row its first bytes tell, unless the files of that row
// may hold no image and this one holds none.
file_identity identity_of(file_reader& in) {
  std::uint8_t first[first_bytes_size] = {};
  const file_identity id = identity_of({first, in.read_at(0, first)});
  if (id.format && id.format->imageless)
    if (const std::string_view what = id.format->imageless(in); !what.empty()) return {nullptr, what};
  return id;
}

// Why a file that no row reads is refused: what it is, where that is known,
// or what the files of every row start with.
std::string refusal(const file_identity& id) {
  if (!id.what.empty()) return text::not_a_scan_image(id.what);
  std::vector<std::string_view> signatures;
  for (const scan_format* f : scan_formats())
    if (f->detect) signatures.push_back(f->shown_signature.empty() ? f->signature : f->shown_signature);
  return text::not_a_scan_file(signatures);
}

// The lines of plane `p` a pass looks at: those the plane or the header
// says were recorded, where one says.
std::int64_t lines_to_read(const scan_header& h, const plane_choice& p) {
  const std::int64_t said = p.lines_recorded >= 0 ? p.lines_recorded : h.lines_recorded;
  return said >= 0 && said < h.lines ? said : h.lines;
}

stored_plane stored(const scan_header& h, const plane_choice& p) {
  return {p.offset, h.samples, h.lines, h.kind->samples, h.kind->orientation(h, p), p.stride,
          h.channels[p.channel].inverted, 0};
}

// The bytes a plane's recorded rows reach, from the file's start.
std::int64_t recorded_end(const scan_header& h, const plane_choice& p) {
  const std::int64_t rows = lines_to_read(h, p), row = h.samples * sample_bytes(h.kind->samples);
  return rows == 0 ? 0 : p.offset + (rows - 1) * (p.stride > 0 ? p.stride : row) + row;
}

file_reader open_plainly(const std::string& path) {
  return file_reader(path, text::image_open, std::size_t{64} << 10);
}

void check_sizes(const std::string& file, std::int64_t samples, std::int64_t lines, const std::string& whose) {
  if (!sizes_taken(samples, lines))
    throw run_error(scan_fault(file, whose + " " + std::to_string(samples) + " x " + std::to_string(lines) +
                                         " samples: 1 to " + std::to_string(most_samples) + " samples by " +
                                         std::to_string(fewest_lines) + " to " + std::to_string(most_samples) +
                                         " lines are read"));
}

}  // namespace

bool is_scan_operand(const std::string& operand) {
  return scan_ending_size(operand) > 0 || paths::has_folder(operand);
}

std::size_t scan_ending_size(std::string_view name) {
  for (const scan_format* f : scan_formats())
    for (std::string_view ending : f->endings)
      if (ends_with(name, ending)) return ending.size();
  return 0;
}

file_identity identify_scan_file(file_reader& in) noexcept {
  try {
    return identity_of(in);
  } catch (...) {
    return {};  // unreadable: nothing known
  }
}

const char* format_name(scan_kind kind) { return kind ? kind->name : ""; }

scan_header read_scan_header(file_reader& in, const beside_opener& beside) {
  const file_identity id = identity_of(in);
  if (!id.format) throw run_error(scan_fault(in.name(), refusal(id)));
  scan_header h = id.format->read_header_beside ? id.format->read_header_beside(in, beside ? beside : open_plainly)
                                                 : id.format->read_header(in);
  if (!h.kind) h.kind = id.format;
  check_sizes(in.name(), h.samples, h.lines, "the header gives");
  for (const scan_channel& c : h.channels)
    if (c.extent) check_sizes(in.name(), c.extent->samples, c.extent->lines, "channel " + c.name + " has");
  // A picture's size, and the scale its labels give, need both sides.
  const auto side = [](double length) { return std::isfinite(length) && length > 0; };
  if (!side(h.width) || !side(h.height))
    throw run_error(scan_fault(in.name(), "the header gives the scanned area as " + text::number(h.width) + " x " +
                                              text::number(h.height) + " m: each side must be a length above 0"));
  for (const scan_channel& c : h.channels)
    if (c.extent && (!side(c.extent->width) || !side(c.extent->height)))
      throw run_error(scan_fault(in.name(), "channel " + c.name + " has the sides " + text::number(c.extent->width) +
                                                " x " + text::number(c.extent->height) + ": each must be above 0"));
  if (h.kind->sizes == size_rule::recorded) {
    std::int64_t need = 0;
    for (const plane_choice& p : h.planes) need = std::max(need, recorded_end(h, p));
    if (in.size() < need)
      throw run_error(scan_fault(in.name(), "the file holds " + std::to_string(in.size()) +
                                                " bytes, the recorded lines of its planes need " +
                                                std::to_string(need)));
  } else if (const size_rule rule = h.kind->sizes; rule == size_rule::exact || rule == size_rule::at_least) {
    const std::int64_t need =
        static_cast<std::int64_t>(h.planes.size()) * h.samples * h.lines * sample_bytes(h.kind->samples);
    const std::int64_t have = std::max<std::int64_t>(in.size() - h.data_offset, 0);
    if (rule == size_rule::exact ? have != need : have < need)
      throw run_error(scan_fault(in.name(), "the file holds " + std::to_string(have) +
                                                " bytes of data, the header's channels need " + std::to_string(need)));
  }
  return h;
}

plane_choice choose_plane(const scan_header& h, const std::string& channel, char bias, const std::string& file) {
  const bool backward = bias == 'b';
  std::string names;
  for (const scan_channel& c : h.channels) names += (names.empty() ? "" : ", ") + c.name;
  std::size_t wanted = 0;
  if (!channel.empty()) {
    const auto at = std::find_if(h.channels.begin(), h.channels.end(),
                                 [&](const scan_channel& c) { return lower(c.name) == lower(channel); });
    if (at == h.channels.end())
      throw run_error(scan_fault(file, "no channel named '" + channel + "'; it has " + names));
    wanted = static_cast<std::size_t>(at - h.channels.begin());
  }
  for (const plane_choice& p : h.planes)
    if (p.channel == wanted && p.backward == backward) return p;
  throw run_error(scan_fault(file, "channel " + h.channels[wanted].name + " has no " +
                                       (backward ? "backward" : "forward") + " plane"));
}

scan_header sized_for(const scan_header& h, const plane_choice& p) {
  scan_header sized = h;
  if (const std::optional<scan_extent>& e = h.channels[p.channel].extent) {
    sized.samples = e->samples;
    sized.lines = e->lines;
    sized.width = e->width;
    sized.height = e->height;
    sized.size_unit = e->size_unit;
  }
  return sized;
}

double value_worth(const scan_channel& c, const plane_summary& s) {
  if (c.span <= 0) return c.scale;
  return s.zmax > s.zmin ? c.span / (s.zmax - s.zmin) : 0;
}

bool needs_scratch(const scan_header& h) { return h.kind->unpack != nullptr; }

std::int64_t plane_samples(const scan_header& h, const plane_choice& p) { return lines_to_read(h, p) * h.samples; }

std::int64_t scratch_bytes(const scan_header& h, const plane_choice& p) {
  return needs_scratch(h) ? plane_samples(h, p) * sample_bytes(h.kind->samples) : 0;
}

data_check::~data_check() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void data_check::run() {
  try {
    warning_ = rest_(stop_);
  } catch (...) {
    failure_ = std::current_exception();
  }
}

void data_check::start(rest_of_data rest) {
  rest_ = std::move(rest);
  try {
    thread_ = worker_thread([this] { run(); });
  } catch (const std::system_error&) {
    run();  // no thread to be had: here, at once
  }
}

std::string data_check::wait() {
  if (thread_.joinable()) thread_.join();
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  return std::exchange(warning_, {});
}

namespace {

// Pass 1 over plane `p` and its checks: the header in the plane's sizes,
// where its kept rows are to be read from (the file, or the scratch file it
// was inflated into), and what it found.
struct surveyed {
  scan_header h;
  stored_plane plane;
  const file_reader* from;
  survey s;
};

surveyed survey_chosen(file_reader& in, const scan_header& whole, const plane_choice& p, scratch_file* scratch,
                       std::int64_t threads_from, data_check* check) {
  const scan_header h = sized_for(whole, p);
  const std::int64_t rows = lines_to_read(h, p);
  if (rows == 0) throw run_error(scan_fault(in.name(), text::no_scan_line(h.lines)));
  stored_plane plane = stored(h, p);
  const file_reader* from = &in;
  survey s;
  if (needs_scratch(h)) {
    // Inflated once: pass 1 on the rows as they come, pass 2 from the scratch file.
    scratch->out.reserve(rows * h.samples * sample_bytes(plane.type));  // a writing thread for a large plane
    std::vector<float> z(static_cast<std::size_t>(h.samples));
    const row_decoder decode = decoder_for(plane.type);
    rest_of_data rest = h.kind->unpack(in, h, p, rows, scratch->out, [&](std::int64_t r, const std::uint8_t* bytes) {
      decode(bytes, z.size(), z.data());
      s.add(r, z.data(), z.size());
    });
    if (check != nullptr) {
      check->start(std::move(rest));  // beside the second pass and what follows it
    } else {
      const std::atomic<bool> go_on{false};
      rest(go_on);
    }
    scratch->out.close();
    from = &scratch->back;
    plane.offset = 0;
  } else {
    plane = with_origin(in, plane);
    s = survey_plane(in, plane, rows, threads_from);
  }
  const scan_channel& c = h.channels[p.channel];
  const std::string name = c.name + (p.backward ? " backward" : " forward");
  if (s.kept == 0) throw run_error(scan_fault(in.name(), "the plane " + name + " holds no finite height"));
  if (s.kept < fewest_lines)
    throw run_error(scan_fault(in.name(), "only 1 of " + std::to_string(h.lines) + " lines of the plane " + name +
                                              " was scanned: a picture needs 2"));
  if (c.span > 0 && s.zmin == s.zmax)
    throw run_error(scan_fault(in.name(), "the plane " + name +
                                              " holds one height, so the span its header gives it sets no scale"));
  return {h, plane, from, s};
}

plane_summary summary_of(const surveyed& found) {
  const survey& s = found.s;
  return {s.kept, s.nonfinite, s.infinite, double{s.zmin} + found.plane.origin, double{s.zmax} + found.plane.origin};
}

}  // namespace

plane_summary write_scan_image(file_reader& in, const scan_header& whole, const plane_choice& p, file_writer& image,
                               scratch_file* scratch, std::int64_t threads_from, data_check* check, kernels use) {
  const surveyed found = survey_chosen(in, whole, p, scratch, threads_from, check);
  image.reserve(2 * found.h.samples * found.s.kept);  // its blocks at once, and a writing thread for a large one
  map_plane(*found.from, found.plane, found.s, image, threads_from, use);
  return summary_of(found);
}

plane_summary read_scan_rows(file_reader& in, const scan_header& whole, const plane_choice& p, scratch_file* scratch,
                             const std::function<void(const plane_summary&, double)>& start,
                             const std::function<void(std::int64_t, const double*)>& row, std::int64_t threads_from,
                             data_check* check) {
  const surveyed found = survey_chosen(in, whole, p, scratch, threads_from, check);
  const plane_summary summary = summary_of(found);
  start(summary, found.plane.origin);
  read_kept_rows(*found.from, found.plane, found.s, threads_from, row);
  return summary;
}

std::int64_t lines_scanned(file_reader& in, const scan_header& h) {
  // Where the header does not say, the first plane tells (read as stored:
  // its orientation changes nothing of the count).
  const plane_choice& first = h.planes.front();
  if (h.lines_recorded >= 0 || first.lines_recorded >= 0 || needs_scratch(h)) return lines_to_read(h, first);
  const scan_header sized = sized_for(h, first);
  return survey_plane(in, with_origin(in, stored(sized, first)), sized.lines, file_writer::background_from).kept;
}

}  // namespace stm2bmp
