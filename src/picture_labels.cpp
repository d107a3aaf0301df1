// The labels of every picture, from one function, so that the pictures of
// a scan pair and of a scan file say the same things the same way.
#include "picture_labels.h"

#include <cstdio>
#include <initializer_list>
#include <string_view>

#include "formats/scan_plane.h"
#include "formats/si_unit.h"
#include "grey_map.h"
#include "messages.h"
#include "named.h"

namespace stm2bmp {
namespace {

std::string greys_text(const grey_scale& g) {
  switch (g.k) {
    case grey_scale::kind::full: return "full";
    case grey_scale::kind::clip: return "clip:" + text::number(g.percent);
    case grey_scale::kind::fixed: return std::to_string(g.lo) + ":" + std::to_string(g.hi);
    case grey_scale::kind::legacy: break;
  }
  return "legacy";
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

// pCAL: 0..65535 mapped linearly (equation 0, two parameters) onto 0..z_span.
png_chunk pcal(const physical_scale& s) {
  const std::string zero(1, '\0');
  std::vector<std::uint8_t> chunk = bytes_of({text::ascii(s.channel), zero});
  for (const std::uint32_t v : {std::uint32_t{0}, std::uint32_t{65535}})
    for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * i) & 0xFF));
  chunk.push_back(0);
  chunk.push_back(2);
  const std::vector<std::uint8_t> rest = bytes_of({text::ascii(s.unit), zero, "0", zero, real(s.z_span)});
  chunk.insert(chunk.end(), rest.begin(), rest.end());
  return {"pCAL", chunk};
}

// What of a scan file's header a .gwy file's metadata says, under which
// key, and the unit its value is given in where the name alone says it.
struct gwy_meta_key {
  std::string_view name;  // in scan_header::meta
  std::string_view key, unit;
};
constexpr gwy_meta_key gwy_meta_keys[] = {
    {scan_meta::bias, "Bias", " V"},
    {scan_meta::setpoint, "Set-point", ""},
    {scan_meta::date, "Date", ""},
};

}  // namespace

// The greys and the palette make no 16-bit picture, which holds the heights
// themselves.
picture_labels labels_for(const picture_source& source, const geometry& g, const options& settings) {
  picture_labels l;
  const physical_scale* s = source.scale ? &*source.scale : nullptr;
  if (s != nullptr) {
    l.texts = {{"File", text::ascii(source.scan)}, {"Channel", text::ascii(s->channel)}};
  } else {
    l.texts = {{"Scan", text::ascii(source.scan)}};
  }
  l.texts.push_back({"Direction", source.bias == 'b' ? "backward" : "forward"});
  l.texts.push_back({"Points", std::to_string(g.points)});
  l.texts.push_back({"Lines", std::to_string(g.lines)});
  l.texts.push_back({"Levelling", source.levelling});
  if (settings.format == picture_format::png) {
    l.texts.push_back({"Greys", greys_text(settings.greys)});
    l.texts.push_back({"Palette", name_of(palette_names, settings.palette)});
  }
  if (s != nullptr) {
    // sCAL: unit 1 (metre), the width and the height of the picture. It
    // knows no other unit but the radian: a size in another has none.
    const std::string zero(1, '\0');
    if (s->size_unit == "m") l.chunks.push_back({"sCAL", bytes_of({"\x01", real(s->width), zero, real(s->height)})});
    if (settings.format == picture_format::png16) {
      l.chunks.push_back(pcal(*s));
      const std::string unit = text::ascii(s->unit);
      l.texts.push_back({"Gwy::XReal", real(s->width)});
      l.texts.push_back({"Gwy::YReal", real(s->height)});
      l.texts.push_back({"Gwy::XYUnit", text::ascii(s->size_unit)});
      l.texts.push_back({"Gwy::ZMin", "0"});
      l.texts.push_back({"Gwy::ZMax", real(s->z_span)});
      l.texts.push_back({"Gwy::ZUnit", unit});
      l.texts.push_back({"Gwy::Title", text::ascii(s->channel)});
    }
  }
  l.texts.push_back({"Software", std::string(text::program_version)});
  return l;
}

gwy_field gwy_labels_for(const picture_source& source, const geometry& g) {
  gwy_field f;
  const physical_scale* s = source.scale ? &*source.scale : nullptr;
  if (s != nullptr) {
    f.title = text::escaped(s->channel);
    // A unit with a prefix ("nA") becomes its unit ("A") and the prefix's
    // worth, as a Gwyddion file keeps its values in the unit itself. 0 of
    // "level.bin" is the lowest height, 0, as the 16-bit PNG's keys say.
    const si_unit z = read_si_unit(s->unit), xy = read_si_unit(s->size_unit);
    f.z_unit = text::escaped(z.base);
    f.xy_unit = text::escaped(xy.base);
    f.step = s->z_span / 65535 * z.factor;
    f.width = s->width * xy.factor;
    f.height = s->height * xy.factor;
    f.meta.push_back({"File", text::escaped(source.scan)});
  } else {
    // A pair's heights in counts over its samples, neither with a unit.
    f.title = std::string(1, 'Z');  // assigned from a literal, g++ 12 warns of a false overlap
    f.width = g.points;
    f.height = g.lines;
    f.meta.push_back({"Scan", text::escaped(source.scan)});
  }
  f.meta.push_back({"Direction", source.bias == 'b' ? "backward" : "forward"});
  f.meta.push_back({"Levelling", source.levelling});
  for (const gwy_meta_key& k : gwy_meta_keys)
    for (const auto& [name, value] : source.meta)
      if (name == k.name) f.meta.push_back({std::string(k.key), text::escaped(value) + std::string(k.unit)});
  f.meta.push_back({"Software", std::string(text::program_version)});
  return f;
}

std::optional<bars> bars_for(const picture_source& source, const geometry& g, const level_report& levelled,
                             const options& settings) {
  const bool eight_bits = settings.format == picture_format::bmp || settings.format == picture_format::png;
  if (!settings.bars.any() || !source.scale || !eight_bits) return std::nullopt;
  const physical_scale& s = *source.scale;
  const height_range& r = levelled.written;
  const auto [black, white] = grey_ends(r, settings.greys, &levelled.counts);
  // The heights above the lowest one, as every picture's greys start there.
  const double step = s.z_span / 65535;
  bar_scene scene;
  scene.points = g.points;
  scene.lines = g.lines;
  // A scale bar measures metres: a size in another unit, or none, has none.
  scene.pixel_width = s.size_unit == "m" ? s.width / g.points : 0;
  scene.low = (black - r.min) * step;
  scene.high = (white - r.min) * step;
  scene.unit = s.unit;
  scene.colours = settings.palette;
  return std::optional<bars>(std::in_place, settings.bars, scene);
}

}  // namespace stm2bmp
