// The Gwyddion container walked: its data fields found, each with its sizes,
// units and the place of its doubles; everything else skipped by its size.
#include "formats/gwy.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/header_text.h"
#include "formats/scan_fault.h"
#include "formats/si_unit.h"
#include "io/errors.h"

namespace stm2bmp {
namespace {

constexpr std::string_view magic = "GWYP";
// Names, titles and units are kept up to this many bytes: none that this
// reader looks for is longer, and a longer title or unit is refused. With
// the bound on the channels, what the header holds stays small whatever the
// file claims.
constexpr std::size_t longest_text = 1024;
constexpr std::size_t longest_unit = 64;
constexpr std::size_t most_channels = 512;

bool is_gwy(std::span<const std::uint8_t> first_bytes) {
  return first_bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), first_bytes.begin());
}

// A type byte as a message shows it.
std::string type_shown(std::uint8_t t) {
  static constexpr char hex[] = "0123456789ABCDEF";
  if (t > 0x20 && t < 0x7F) return {'\'', static_cast<char>(t), '\''};
  return {'0', 'x', hex[t >> 4], hex[t & 15]};
}

std::string shown(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

// Well-formed UTF-8 without control characters.
bool plain_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size() || (n == 2 && c < 0xC2) || (n == 1 && (c < 0x20 || c == 0x7F))) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// The N of a key "/N<suffix>" ("/3/data"), or nothing.
std::optional<std::int64_t> channel_number(std::string_view key, std::string_view suffix) {
  if (key.size() < 2 || key[0] != '/') return std::nullopt;
  std::size_t digits = 1;
  while (digits < key.size() && key[digits] >= '0' && key[digits] <= '9') ++digits;
  if (digits == 1 || digits > 10 || key.substr(digits) != suffix) return std::nullopt;
  return whole_in(key.substr(1, digits - 1));
}

// What a data field holds that this reader uses.
struct data_field {
  std::optional<std::int32_t> xres, yres;
  std::optional<double> xreal, yreal;
  std::string unit_xy, unit_z;  // "" where it has none
  std::optional<std::int64_t> data_at;
  std::int64_t data_count = 0;
};

class walker {
 public:
  explicit walker(file_reader& in) : in_(in) {}

  [[noreturn]] void fail(const std::string& fault) const { throw run_error(scan_fault(in_.name(), fault)); }

  std::int64_t at() const { return in_.position(); }
  void seek(std::int64_t to) { in_.seek(to); }

  std::uint8_t byte(std::int64_t end, const std::string& where) {
    if (at() >= end) fail(where + " runs past the end of the object that holds it");
    std::uint8_t b = 0;
    if (!in_.get(b)) fail("the file ends inside " + where + ": it changed while it was read");
    return b;
  }

  // `n` little-endian bytes.
  std::uint64_t bytes(int n, std::int64_t end, const std::string& where) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint64_t{byte(end, where)} << (8 * i);
    return v;
  }
  std::uint32_t u32(std::int64_t end, const std::string& where) {
    return static_cast<std::uint32_t>(bytes(4, end, where));
  }
  std::int32_t i32(std::int64_t end, const std::string& where) {
    return static_cast<std::int32_t>(u32(end, where));
  }
  double f64(std::int64_t end, const std::string& where) { return std::bit_cast<double>(bytes(8, end, where)); }

  // A NUL-terminated string, kept up to longest_text bytes; `whole` is
  // false where it was longer.
  std::string text(std::int64_t end, const std::string& where, bool* whole = nullptr) {
    std::string s;
    bool kept_all = true;
    for (std::uint8_t b = byte(end, where); b != 0; b = byte(end, where)) {
      if (s.size() < longest_text) {
        s += static_cast<char>(b);
      } else {
        kept_all = false;
      }
    }
    if (whole) *whole = kept_all;
    return s;
  }

  void skip(std::int64_t count, std::int64_t item, std::int64_t end, const std::string& where) {
    if (count > (end - at()) / item)
      fail(where + " holds " + std::to_string(count) + " items of " + std::to_string(item) +
           " bytes, past the end of the object that holds it");
    seek(at() + count * item);
  }

  // An object's head: its type and where its components end (inside `end`).
  struct head {
    std::string type;
    std::int64_t end = 0;
  };
  head object(std::int64_t end, const std::string& where) {
    head h;
    h.type = text(end, where);
    const std::int64_t size = u32(end, where);
    if (size > end - at())
      fail(where + " (" + h.type + ") claims " + std::to_string(size) + " bytes, but " +
           std::to_string(end - at()) + " are left of what holds it");
    h.end = at() + size;
    return h;
  }

  // A component's data of type `type`, passed by.
  void skip_value(std::uint8_t type, std::int64_t end, const std::string& where) {
    switch (type) {
      case 'b':
      case 'c': return skip(1, 1, end, where);
      case 'i': return skip(1, 4, end, where);
      case 'q':
      case 'd': return skip(1, 8, end, where);
      case 's': text(end, where); return;
      case 'o': seek(object(end, where).end); return;
      case 'C': return skip(u32(end, where), 1, end, where);
      case 'I': return skip(u32(end, where), 4, end, where);
      case 'Q':
      case 'D': return skip(u32(end, where), 8, end, where);
      case 'S':
      case 'O': {
        // Each item at least a byte, an object at least five: the count is
        // bounded by what is left before any is read.
        const std::int64_t count = u32(end, where), least = type == 'S' ? 1 : 5;
        if (count > (end - at()) / least)
          fail(where + " holds " + std::to_string(count) + " items, more than the bytes left of its object");
        for (std::int64_t i = 0; i < count; ++i) {
          if (type == 'S') {
            text(end, where);
          } else {
            seek(object(end, where).end);
          }
        }
        return;
      }
      default:
        fail(where + " has the type " + type_shown(type) + ", which no Gwyddion file has: it cannot be passed by");
    }
  }

  // A GwySIUnit's unitstr; "" where it has none.
  std::string si_unit(std::int64_t end, const std::string& where) {
    const head h = object(end, where);
    if (h.type != "GwySIUnit") fail(where + " is a " + h.type + ", not a GwySIUnit");
    std::optional<std::string> unit;
    while (at() < h.end) {
      const std::string name = text(h.end, where);
      const std::uint8_t type = byte(h.end, where + " " + name);
      if (name != "unitstr") {
        skip_value(type, h.end, where + " " + name);
        continue;
      }
      if (unit) fail(where + " holds unitstr twice");
      if (type != 's') fail(where + " unitstr has the type " + type_shown(type) + ", not 's'");
      bool whole = true;
      unit = text(h.end, where + " unitstr", &whole);
      if (!whole || unit->size() > longest_unit || !plain_utf8(*unit))
        fail(where + " is no unit this program reads (longer than " + std::to_string(longest_unit) +
             " bytes, or not plain UTF-8 text)");
      if (has_si_prefix(*unit))
        fail(where + " is '" + *unit + "', a unit with a prefix: a Gwyddion file keeps its values in the unit itself");
    }
    return unit.value_or("");
  }

  // A GwyDataField, checked.
  data_field field(std::int64_t end, const std::string& key) {
    const head h = object(end, key);
    if (h.type != "GwyDataField") fail(key + " is a " + h.type + ", not a GwyDataField");
    data_field f;
    bool units[2] = {false, false};
    while (at() < h.end) {
      const std::string name = text(h.end, key);
      const std::string where = key + " " + name;
      const std::uint8_t type = byte(h.end, where);
      const auto want = [&](char t, bool seen) {
        if (seen) fail(key + " holds " + name + " twice");
        if (type != t) fail(where + " has the type " + type_shown(type) + ", not '" + std::string(1, t) + "'");
      };
      if (name == "xres" || name == "yres") {
        std::optional<std::int32_t>& v = name == "xres" ? f.xres : f.yres;
        want('i', v.has_value());
        v = i32(h.end, where);
      } else if (name == "xreal" || name == "yreal") {
        std::optional<double>& v = name == "xreal" ? f.xreal : f.yreal;
        want('d', v.has_value());
        v = f64(h.end, where);
      } else if (name == "si_unit_xy" || name == "si_unit_z") {
        const bool xy = name == "si_unit_xy";
        want('o', units[xy ? 0 : 1]);
        units[xy ? 0 : 1] = true;
        (xy ? f.unit_xy : f.unit_z) = si_unit(h.end, where);
      } else if (name == "data") {
        want('D', f.data_at.has_value());
        f.data_count = u32(h.end, where);
        f.data_at = at();
        skip(f.data_count, 8, h.end, where);
      } else {
        skip_value(type, h.end, where);
      }
    }
    for (const auto& [missing, name] : {std::pair{!f.xres, "xres"}, std::pair{!f.yres, "yres"},
                                        std::pair{!f.xreal, "xreal"}, std::pair{!f.yreal, "yreal"},
                                        std::pair{!f.data_at, "data"}})
      if (missing) fail(key + " has no " + name);
    if (*f.xres < 1 || *f.yres < 1)
      fail(key + " is " + std::to_string(*f.xres) + " x " + std::to_string(*f.yres) + " samples: each must be 1 or more");
    if (f.data_count != std::int64_t{*f.xres} * *f.yres)
      fail(key + " holds " + std::to_string(f.data_count) + " values, but " + std::to_string(*f.xres) + " x " +
           std::to_string(*f.yres) + " samples");
    for (const double real : {*f.xreal, *f.yreal})
      if (!std::isfinite(real) || real <= 0)
        fail(key + " is " + shown(*f.xreal) + " by " + shown(*f.yreal) +
             " (xreal by yreal): each must be finite and above 0");
    return f;
  }

 private:
  file_reader& in_;
};

scan_header read_gwy_header(file_reader& in) {
  walker w(in);
  std::uint8_t first[magic.size()] = {};
  if (in.read_at(0, first) < magic.size() || !is_gwy(first))
    w.fail("it does not start with " + std::string(magic));
  const std::int64_t size = in.size();
  w.seek(static_cast<std::int64_t>(magic.size()));
  const walker::head top = w.object(size, "its top object");
  if (top.type != "GwyContainer") w.fail("it holds a " + top.type + ", not a GwyContainer");

  std::map<std::int64_t, data_field> fields;
  std::map<std::int64_t, std::string> titles;
  while (w.at() < top.end) {
    const std::string key = w.text(top.end, "a key of its container");
    const std::uint8_t type = w.byte(top.end, key);
    if (const auto n = channel_number(key, "/data")) {
      if (type != 'o') w.fail(key + " has the type " + type_shown(type) + ", not 'o' (a GwyDataField)");
      if (fields.count(*n)) w.fail("its container holds " + key + " twice");
      if (fields.size() == most_channels)
        w.fail("its container holds more than " + std::to_string(most_channels) + " data fields");
      fields[*n] = w.field(top.end, key);
    } else if (const auto t = channel_number(key, "/data/title")) {
      if (type != 's') w.fail(key + " has the type " + type_shown(type) + ", not 's'");
      if (titles.count(*t)) w.fail("its container holds " + key + " twice");
      if (titles.size() == most_channels)
        w.fail("its container holds more than " + std::to_string(most_channels) + " titles of data fields");
      bool whole = true;
      titles[*t] = w.text(top.end, key, &whole);
      if (!whole) w.fail(key + " is longer than " + std::to_string(longest_text) + " bytes");
    } else {
      w.skip_value(type, top.end, key);
    }
  }
  if (fields.empty()) w.fail("holds no image: its container has no data field (/N/data)");

  scan_header h;
  h.kind = &gwy_format;
  for (const auto& [n, f] : fields) {
    scan_channel c;
    const auto title = titles.find(n);
    c.name = title != titles.end() && !title->second.empty() ? title->second : "Channel " + std::to_string(n);
    // Titles may repeat: a later one is told apart by its number.
    const auto taken = [&](const std::string& name) {
      return std::any_of(h.channels.begin(), h.channels.end(),
                         [&](const scan_channel& o) { return lower(o.name) == lower(name); });
    };
    while (taken(c.name)) c.name += " (" + std::to_string(n) + ")";
    c.unit = f.unit_z;
    c.extent = scan_extent{*f.xres, *f.yres, *f.xreal, *f.yreal, f.unit_xy};
    const auto index = static_cast<std::int64_t>(h.channels.size());
    h.planes.push_back({h.channels.size(), false, index, *f.data_at});
    h.channels.push_back(c);
  }
  const scan_extent& e = *h.channels.front().extent;
  h.samples = e.samples;
  h.lines = e.lines;
  h.width = e.width;
  h.height = e.height;
  h.size_unit = e.size_unit;
  h.data_offset = h.planes.front().offset;
  return h;
}

// Row 0 is the top of the picture, each row left to right.
plane_rows gwy_rows(const scan_header&, const plane_choice&) { return {false, true}; }

constexpr std::string_view endings[] = {".gwy"};

}  // namespace

const scan_format gwy_format = {
    .name = "Gwyddion GWY (float64)",
    .endings = endings,
    .detect = is_gwy,
    .signature = magic,
    .read_header = read_gwy_header,
    .samples = sample_type::f64le,
    .unpack = nullptr,
    .orientation = gwy_rows,
    .sizes = size_rule::placed,
};

}  // namespace stm2bmp
