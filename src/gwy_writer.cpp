// The .gwy file: its objects' heads with their sizes worked out first, then
// the doubles, a band of rows at a time.
#include "gwy_writer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>

#include "io/errors.h"
#include "messages.h"

namespace stm2bmp {
namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::string_view magic = "GWYP";
// The rows of "level.bin" read at once, at most (at least one row).
constexpr std::size_t band_bytes = std::size_t{256} << 10;

void put(bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
void put_text(bytes& out, std::string_view s) {
  put(out, s);
  out.push_back(0);
}
void put_u32(bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_f64(std::uint8_t* at, double v) {
  const auto u = std::bit_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(u >> (8 * i));
}
void put_f64(bytes& out, double v) {
  out.resize(out.size() + 8);
  put_f64(out.data() + out.size() - 8, v);
}
// A component's name and type; its data follows.
void put_component(bytes& out, std::string_view name, char type) {
  put_text(out, name);
  out.push_back(static_cast<std::uint8_t>(type));
}
// An object whose components are all in `components`.
void put_object(bytes& out, std::string_view type, const bytes& components) {
  put_text(out, type);
  put_u32(out, static_cast<std::uint32_t>(components.size()));
  out.insert(out.end(), components.begin(), components.end());
}
bytes unit(std::string_view u) {
  bytes c;
  put_component(c, "unitstr", 's');
  put_text(c, u);
  bytes o;
  put_object(o, "GwySIUnit", c);
  return o;
}

// The file but its heads and its doubles: the data field's components up to
// its doubles, and the container's components after the data field; the
// bytes of the doubles, the data field's size and the container's.
struct layout {
  bytes field;
  bytes tail;  // the title and the metadata
  std::int64_t data = 0, field_size = 0, container = 0;
};

layout layout_of(std::int64_t points, std::int64_t lines, const gwy_field& f) {
  layout l;
  bytes& c = l.field;
  put_component(c, "xres", 'i');
  put_u32(c, static_cast<std::uint32_t>(points));
  put_component(c, "yres", 'i');
  put_u32(c, static_cast<std::uint32_t>(lines));
  put_component(c, "xreal", 'd');
  put_f64(c, f.width);
  put_component(c, "yreal", 'd');
  put_f64(c, f.height);
  put_component(c, "si_unit_xy", 'o');
  const bytes xy = unit(f.xy_unit), z = unit(f.z_unit);
  c.insert(c.end(), xy.begin(), xy.end());
  put_component(c, "si_unit_z", 'o');
  c.insert(c.end(), z.begin(), z.end());
  put_component(c, "data", 'D');
  put_u32(c, static_cast<std::uint32_t>(points * lines));
  l.data = 8 * points * lines;
  l.field_size = static_cast<std::int64_t>(c.size()) + l.data;

  put_component(l.tail, "/0/data/title", 's');
  put_text(l.tail, f.title);
  if (!f.meta.empty()) {
    bytes strings;
    for (const auto& [key, value] : f.meta) {
      put_component(strings, key, 's');
      put_text(strings, value);
    }
    put_component(l.tail, "/0/meta", 'o');
    put_object(l.tail, "GwyContainer", strings);
  }
  // "/0/data", its type, then the data field: its type's name and size.
  const auto data_head = static_cast<std::int64_t>(std::string_view("/0/data").size() + 2 +
                                                   std::string_view("GwyDataField").size() + 1 + 4);
  l.container = data_head + l.field_size + static_cast<std::int64_t>(l.tail.size());
  return l;
}

bool has_zero(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

std::int64_t gwy_length(std::int64_t points, std::int64_t lines, const gwy_field& field) {
  return static_cast<std::int64_t>(magic.size() + std::string_view("GwyContainer").size() + 1 + 4) +
         layout_of(points, lines, field).container;
}

void check_gwy(std::int64_t points, std::int64_t lines, const gwy_field& f) {
  constexpr auto most = static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max());
  if (layout_of(points, lines, f).container > most)
    throw run_error(text::gwy_cannot_hold(std::to_string(points) + " x " + std::to_string(lines) +
                                          " heights: its objects count their bytes in 32 bits, up to 4 GiB"));
  if (!(std::isfinite(f.width) && std::isfinite(f.height) && f.width > 0 && f.height > 0))
    throw run_error(text::gwy_cannot_hold("a size of " + text::number(f.width) + " by " + text::number(f.height) +
                                          ": each must be finite and above 0"));
  if (!(f.step >= 0 && std::isfinite(f.low) && std::isfinite(f.step * 65535 + f.low)))
    throw run_error(text::gwy_cannot_hold("heights from " + text::number(f.low) + " to " +
                                          text::number(f.step * 65535 + f.low) + " " + f.z_unit +
                                          ": its values must be finite"));
  bool zero = has_zero(f.title) || has_zero(f.xy_unit) || has_zero(f.z_unit);
  for (const auto& [key, value] : f.meta) zero = zero || has_zero(key) || has_zero(value);
  if (zero) throw run_error(text::gwy_cannot_hold("a text that holds a zero byte"));
}

void write_gwy(const file_reader& levelled, file_writer& out, std::int16_t points, std::int16_t lines,
               const gwy_field& field, progress& meter) {
  check_gwy(points, lines, field);
  const layout l = layout_of(points, lines, field);
  bytes head;
  put(head, magic);
  put_text(head, "GwyContainer");
  put_u32(head, static_cast<std::uint32_t>(l.container));
  put_component(head, "/0/data", 'o');
  put_text(head, "GwyDataField");
  put_u32(head, static_cast<std::uint32_t>(l.field_size));
  head.insert(head.end(), l.field.begin(), l.field.end());
  out.reserve(static_cast<std::int64_t>(head.size()) + l.data + static_cast<std::int64_t>(l.tail.size()));
  out.write(head.data(), head.size());

  // "level.bin" holds the bottom row first: its last band of rows is read
  // first, and each band's rows from its last.
  const auto row = static_cast<std::size_t>(points), count = static_cast<std::size_t>(lines);
  const std::size_t per_band = std::max<std::size_t>(1, band_bytes / (2 * row));
  bytes band(std::min(per_band, count) * 2 * row), doubles(8 * row);
  meter.start("writing the picture", lines);
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(per_band, count - done), first = count - done - n;  // its first row in the file
    const std::span<std::uint8_t> into(band.data(), n * 2 * row);
    if (levelled.read_at_shared(static_cast<std::int64_t>(first * 2 * row), into) != into.size())
      throw run_error(text::changed_length(levelled.name(), levelled.size(), static_cast<std::int64_t>(count * 2 * row)));
    for (std::size_t k = n; k-- > 0;) {
      const std::uint8_t* q = band.data() + k * 2 * row;
      for (std::size_t i = 0; i < row; ++i)
        put_f64(doubles.data() + 8 * i, (q[2 * i] << 8 | q[2 * i + 1]) * field.step + field.low);
      out.write(doubles.data(), doubles.size());
    }
    done += n;
    meter.update(static_cast<std::int64_t>(done));
  }
  out.write(l.tail.data(), l.tail.size());
  meter.finish();
}

}  // namespace stm2bmp
