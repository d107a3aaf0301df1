// The table and the contact sheet of a batch, a picture at a time.
#include "batch_reports.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "formats/scan_plane.h"
#include "io/errors.h"
#include "io/file_writer.h"
#include "io/paths.h"
#include "messages.h"
#include "picture/quantities.h"
#include "report/gallery.h"

namespace stm2bmp {
namespace {

namespace fs = std::filesystem;

// The header's value named `name`, or "".
std::string meta_value(const converted& c, const char* name) {
  for (const auto& [key, value] : c.source.meta)
    if (key == name) return value;
  return {};
}

// The number `text` begins with, if it is one.
std::optional<double> number_in(const std::string& text) {
  double v;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, v);
  if (error != std::errc() || (stop != end && *stop != ' ')) return std::nullopt;
  return v;
}

// The set-point "3e-11 A" as its number and unit.
std::pair<std::string, std::string> setpoint_of(const converted& c) {
  const std::string sp = meta_value(c, scan_meta::setpoint);
  const std::size_t space = sp.find(' ');
  std::string value = space == std::string::npos ? sp : sp.substr(0, space);
  std::string unit = space == std::string::npos ? std::string() : sp.substr(space + 1);
  if (const std::optional<double> v = number_in(value)) value = table_number(*v);
  return {text::escaped(value), text::escaped(unit)};
}

// What a step of level.bin is worth in the picture's height unit.
double step_worth(const converted& c) { return c.source.scale ? c.source.scale->z_span / 65535 : 1.0; }

std::string height_unit(const converted& c) {
  return c.source.scale ? text::escaped(c.source.scale->unit) : std::string("counts");
}

// A size on a card: four significant digits.
std::string short_number(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.4g", value);
  return buffer;
}

// The page's folder, as an absolute path.
fs::path folder_of(const std::string& page) {
  return fs::absolute(fs::path(page)).lexically_normal().parent_path();
}

// `target` as a link from the page `page`, '/' between folders.
std::string relative_link(const std::string& page, const std::string& target) {
  const fs::path to = fs::absolute(fs::path(target)).lexically_normal();
  const fs::path link = to.lexically_relative(folder_of(page));
  return (link.empty() ? to : link).generic_string();
}

}  // namespace

table_row row_of(const std::string& scan, const scan_names& n, const converted& c,
                 const std::vector<std::string>& warnings) {
  table_row r;
  const physical_scale* s = c.source.scale ? &*c.source.scale : nullptr;
  r.source = text::escaped(scan);
  r.format = c.format.empty() ? std::string("scan pair") : text::escaped(c.format);
  r.channel = s != nullptr ? text::escaped(s->channel) : std::string();
  r.direction = c.source.bias == 'b' ? "backward" : "forward";
  r.samples = std::to_string(c.points);
  r.lines = std::to_string(c.lines);
  r.lines_planned = std::to_string(c.lines_planned);
  if (s != nullptr && s->size_unit == "m") {
    r.width_nm = table_number(s->width * 1e9);
    r.height_nm = table_number(s->height * 1e9);
  }
  const double worth = step_worth(c);
  r.z_range = table_number(c.heights.range * worth);
  r.sq = table_number(c.heights.sq * worth);
  r.sa = table_number(c.heights.sa * worth);
  r.z_unit = height_unit(c);
  r.levelling = c.source.levelling;
  const std::string bias = meta_value(c, scan_meta::bias);
  const std::optional<double> volts = number_in(bias);
  r.bias_v = volts ? table_number(*volts) : text::escaped(bias);
  std::tie(r.setpoint, r.setpoint_unit) = setpoint_of(c);
  r.date = text::escaped(meta_value(c, scan_meta::date));
  r.picture = text::escaped(n.picture);
  r.warnings = warnings;
  return r;
}

std::string batch_reports::thumbnail_path(const std::string& page, const std::string& picture) {
  const std::string_view base = paths::base_name(page);
  const std::size_t dot = base.find_last_of('.');
  const std::string stem(dot == std::string_view::npos || dot == 0 ? base : base.substr(0, dot));
  const std::string folder = page.substr(0, page.size() - base.size()) + stem + ".thumbs";
  const std::string_view shown = paths::base_name(picture);
  const std::size_t pdot = shown.find_last_of('.');
  const std::string pstem(pdot == std::string_view::npos || pdot == 0 ? shown : shown.substr(0, pdot));
  return folder + "/" + pstem + ".png";
}

batch_reports::batch_reports(const options& settings) : kind_(table_kind_of(settings.table)) {
  if (!settings.table.empty()) {
    table_.emplace(settings.table, text::table_open);
    table_->add(table_head(*kind_));
  }
  if (!settings.gallery.empty()) {
    page_name_ = settings.gallery;
    const std::string folder = fs::path(thumbnail_path(page_name_, "x")).parent_path().string();
    std::error_code error;
    fs::create_directory(folder, error);
    if (error) throw run_error(text::stream_failed("make the folder", folder, error.message()));
    page_.emplace(settings.gallery, text::gallery_open);
    page_->add(gallery_head("stm2bmp: " + text::escaped(std::string(paths::base_name(page_name_)))));
  }
}

reported_picture batch_reports::report(const std::string& scan, const scan_names& n, const converted& c,
                                       const std::vector<std::string>& warnings) const {
  reported_picture p;
  const table_row r = row_of(scan, n, c, warnings);
  if (table_) p.row = table_line(*kind_, r);
  if (!page_ || !c.small) return p;
  const std::string thumb = thumbnail_path(page_name_, n.picture);
  try {
    file_writer out(thumb, text::thumbnail_open, std::size_t{64} << 10);
    write_thumbnail(*c.small, out);
    out.close();
  } catch (const open_failure& e) {
    throw run_error(text::thumbnail_failed(thumb, e.detail().empty() ? text::first_line(e.what()) : e.detail()));
  }
  gallery_card card;
  card.name = text::escaped(std::string(paths::base_name(n.picture)));
  card.picture = relative_link(page_name_, n.picture);
  card.thumbnail = relative_link(page_name_, thumb);
  card.source = r.source;
  card.size = r.width_nm.empty() ? "" : short_number(c.source.scale->width * 1e9) + " \u00d7 " +
                                            short_number(c.source.scale->height * 1e9) + " nm, ";
  card.size += r.samples + " \u00d7 " + r.lines + " samples";
  card.channel = r.channel;
  if (!r.bias_v.empty()) card.bias = r.bias_v + (number_in(r.bias_v) ? " V" : "");
  if (!r.setpoint.empty()) {
    const std::optional<double> sp = number_in(r.setpoint);
    card.setpoint = sp && *sp > 0 ? height_labels(0, *sp, r.setpoint_unit).high
                                  : r.setpoint + (r.setpoint_unit.empty() ? "" : " " + r.setpoint_unit);
  }
  card.range = c.source.scale ? height_labels(0, c.heights.range * step_worth(c), c.source.scale->unit).high
                              : r.z_range + " counts";
  card.date = r.date;
  p.card = gallery_card_html(card);
  return p;
}

void batch_reports::add(const reported_picture& p) {
  if (table_) table_->add(p.row);
  if (page_ && !p.card.empty()) page_->add(p.card);
}

void batch_reports::finish() {
  if (table_) table_->finish();
  if (page_) {
    page_->add(gallery_tail());
    page_->finish();
  }
}

}  // namespace stm2bmp
