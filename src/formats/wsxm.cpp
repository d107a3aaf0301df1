// The WSxM header: the three lines before it, its sections and keys, the
// amplitudes read each in its own unit, the sizes checked.
#include "formats/wsxm.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "formats/header_text.h"
#include "formats/scan_fault.h"
#include "formats/si_unit.h"
#include "io/errors.h"

namespace stm2bmp {
namespace {

constexpr std::string_view magic = "WSxM file copyright";
constexpr std::string_view image_line = "SxM Image file";
constexpr std::string_view size_line = "Image header size:";
constexpr std::string_view end_mark = "\n[Header end]";
// The header is read a block at a time until its end mark.
constexpr std::size_t header_block = std::size_t{64} << 10;

bool starts_with(std::string_view s, std::string_view start) { return s.substr(0, start.size()) == start; }

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The line of `text` that starts at `at` (its line end left off), and
// where the next starts; npos as the next where the line has no end.
std::pair<std::string_view, std::size_t> line_at(std::string_view text, std::size_t at) {
  const std::size_t end = text.find('\n', at);
  std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return {line, end == std::string_view::npos ? end : end + 1};
}

// Its first two lines, as far as the first bytes reach: a WSxM file, and
// (where line 2 is there to see) an image or not.
enum class wsxm_kind { none, image, other };
wsxm_kind kind_of(std::span<const std::uint8_t> first_bytes) {
  const std::string_view text = as_text(first_bytes);
  if (!starts_with(text, magic)) return wsxm_kind::none;
  const std::size_t second_at = text.find('\n');
  if (second_at == std::string_view::npos) return wsxm_kind::image;  // cut in line 1: its reader says why
  const auto [second, after] = line_at(text, second_at + 1);
  // Line 2 cut short: an image's while it may still become one.
  if (after == std::string_view::npos) return starts_with(image_line, second) ? wsxm_kind::image : wsxm_kind::other;
  return second == image_line ? wsxm_kind::image : wsxm_kind::other;
}

bool is_wsxm_image(std::span<const std::uint8_t> first_bytes) { return kind_of(first_bytes) == wsxm_kind::image; }

// Latin-1 as UTF-8.
std::string utf8_of(std::string_view latin1) {
  std::string out;
  for (const char ch : latin1) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// "Section::Key" -> value, the first of a name counting.
using key_values = std::map<std::string, std::string, std::less<>>;

key_values keys_of(std::string_view header) {
  key_values keys;
  std::string section;
  for (std::size_t at = 0; at != std::string_view::npos && at < header.size();) {
    const auto [raw, next] = line_at(header, at);
    at = next;
    const std::string_view line = trimmed(raw);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = std::string(line.substr(1, line.size() - 2));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    keys.emplace(section + "::" + std::string(trimmed(line.substr(0, colon))),
                 std::string(trimmed(line.substr(colon + 1))));
  }
  return keys;
}

// An amplitude: a number and a unit, "600 nm".
struct amplitude {
  double value = 0;  // in `unit`
  std::string unit;  // "m", "A", ...; "" for none
};

class wsxm_parser {
 public:
  wsxm_parser(const std::string& file, const key_values& keys) : file_(file), keys_(keys) {}

  [[noreturn]] void fail(const std::string& fault) const { throw run_error(scan_fault(file_, fault)); }

  static std::string shown(std::string_view key) { return std::string(key.substr(key.find("::") + 2)); }

  std::optional<std::string_view> value(std::string_view key) const {
    const auto found = keys_.find(key);
    if (found == keys_.end()) return std::nullopt;
    return found->second;
  }

  std::int64_t whole(std::string_view key) const {
    const auto v = value(key);
    if (!v) fail(shown(key) + " missing from the header");
    const auto w = whole_in(*v);
    if (!w) fail(shown(key) + " is not a whole number");
    return *w;
  }

  // A positive amplitude, read in its own unit.
  std::optional<amplitude> amplitude_of(std::string_view key) const {
    const auto v = value(key);
    if (!v) return std::nullopt;
    const std::size_t blank = v->find_first_of(" \t");
    const std::string_view number = v->substr(0, blank);
    const std::string_view unit = blank == std::string_view::npos ? std::string_view() : trimmed(v->substr(blank));
    const auto d = decimal_in(number);
    if (!d) fail(shown(key) + " is not a number and a unit ('" + utf8_of(*v) + "')");
    const si_unit u = read_si_unit(utf8_of(unit));
    const double worth = *d * u.factor;
    if (!(worth > 0) || !std::isfinite(worth)) fail(shown(key) + " is " + utf8_of(*v) + ": it must be above 0");
    return amplitude{worth, u.base};
  }

 private:
  const std::string& file_;
  const key_values& keys_;
};

// The header's text, up to its end mark, and where the data starts.
struct header_text {
  std::string text;
  std::int64_t data_offset = 0;
};

header_text header_of(file_reader& in) {
  header_text h;
  const std::int64_t size = std::min(in.size(), wsxm_header_limit);
  while (static_cast<std::int64_t>(h.text.size()) < size) {
    const std::size_t from = h.text.size();
    h.text.resize(std::min(from + header_block, static_cast<std::size_t>(size)));
    h.text.resize(from + in.read_at(static_cast<std::int64_t>(from),
                                    {reinterpret_cast<std::uint8_t*>(h.text.data() + from), h.text.size() - from}));
    if (h.text.size() == from) break;
    // The mark may straddle the blocks; its line end must be there too.
    const std::size_t look = from >= end_mark.size() + 2 ? from - end_mark.size() - 2 : 0;
    const std::size_t mark = h.text.find(end_mark, look);
    if (mark == std::string::npos) continue;
    const std::size_t after = mark + end_mark.size();
    if (h.text.compare(after, 2, "\r\n") == 0) {
      h.data_offset = static_cast<std::int64_t>(after + 2);
    } else if (h.text.compare(after, 1, "\n") == 0) {
      h.data_offset = static_cast<std::int64_t>(after + 1);
    } else if (after + 2 <= h.text.size()) {
      throw run_error(scan_fault(in.name(), "its [Header end] line goes on past the mark"));
    } else {
      continue;  // its line end in the next block
    }
    h.text.resize(mark + 1);
    return h;
  }
  throw run_error(scan_fault(in.name(), "no [Header end] line in its first " + std::to_string(wsxm_header_limit) +
                                            " bytes"));
}

scan_header read_wsxm_header(file_reader& in) {
  const header_text head = header_of(in);
  const std::string_view text = head.text;
  // The three lines before the header.
  const auto [first, second_at] = line_at(text, 0);
  const auto [second, third_at] = second_at == std::string_view::npos ? std::pair{std::string_view(), second_at}
                                                                      : line_at(text, second_at);
  const std::string_view third = third_at == std::string_view::npos ? std::string_view() : line_at(text, third_at).first;
  if (!starts_with(first, magic) || second != image_line || !starts_with(third, size_line))
    throw run_error(scan_fault(in.name(), "its first three lines are not WSxM's (" + std::string(magic) + "..., " +
                                              std::string(image_line) + ", " + std::string(size_line) + " N)"));

  const key_values keys = keys_of(text.substr(third_at));
  const wsxm_parser p(in.name(), keys);
  scan_header h;
  h.data_offset = head.data_offset;
  const std::string type = lower(p.value("General Info::Image Data Type").value_or("short"));
  if (type == "short" || type == "integer") {
    h.kind = &wsxm_int16_format;
  } else if (type == "float") {
    h.kind = &wsxm_float_format;
  } else if (type == "double") {
    h.kind = &wsxm_double_format;
  } else {
    p.fail("Image Data Type is '" + utf8_of(*p.value("General Info::Image Data Type")) +
           "', not short, integer, float or double");
  }
  h.samples = p.whole("General Info::Number of columns");
  h.lines = p.whole("General Info::Number of rows");

  const std::optional<amplitude> x = p.amplitude_of("Control::X Amplitude");
  if (!x) p.fail("X Amplitude missing from the header");
  const amplitude y = p.amplitude_of("Control::Y Amplitude").value_or(*x);
  if (x->unit != y.unit)
    p.fail("X Amplitude is in '" + x->unit + "' and Y Amplitude in '" + y.unit + "': the sizes need one unit");
  h.width = x->value;
  h.height = y.value;
  h.size_unit = x->unit;

  const std::optional<amplitude> z = p.amplitude_of("General Info::Z Amplitude");
  if (!z) p.fail("Z Amplitude missing from the header");
  scan_channel c;
  c.name = utf8_of(p.value("General Info::Acquisition channel").value_or("Image"));
  if (c.name.empty()) c.name = "Image";
  c.unit = z->unit;
  c.span = z->value;
  const std::string_view x_said = p.value("General Info::X scanning direction").value_or("Forward");
  const std::string x_way = lower(x_said);
  if (x_way != "forward" && x_way != "backward")
    p.fail("X scanning direction is '" + utf8_of(x_said) + "', not Forward or Backward");
  c.forward = x_way == "forward";
  c.backward = !c.forward;
  h.channels = {c};
  h.planes = {{0, c.backward, 0, h.data_offset}};

  // Said, not used: the picture is turned the same way whichever it is.
  const std::string y_way = lower(p.value("General Info::Y scanning direction").value_or(""));
  h.direction = y_way == "up" || y_way == "down" ? y_way : "";
  return h;
}

// Turned by 180 degrees: the last stored row is the top one, each right to left.
plane_rows wsxm_rows(const scan_header&, const plane_choice&) { return {true, false}; }

constexpr std::string_view endings[] = {".stp", ".top"};

}  // namespace

bool is_wsxm_other(std::span<const std::uint8_t> first_bytes) { return kind_of(first_bytes) == wsxm_kind::other; }

const scan_format wsxm_int16_format = {
    .name = "WSxM (16-bit integers)",
    .endings = endings,
    .detect = is_wsxm_image,
    .signature = magic,
    .read_header = read_wsxm_header,
    .samples = sample_type::i16le,
    .unpack = nullptr,
    .orientation = wsxm_rows,
    .sizes = size_rule::at_least,
};

const scan_format wsxm_float_format = {
    .name = "WSxM (float32)",
    .endings = endings,
    .detect = nullptr,
    .signature = {},
    .read_header = read_wsxm_header,
    .samples = sample_type::f32le,
    .unpack = nullptr,
    .orientation = wsxm_rows,
    .sizes = size_rule::at_least,
};

const scan_format wsxm_double_format = {
    .name = "WSxM (float64)",
    .endings = endings,
    .detect = nullptr,
    .signature = {},
    .read_header = read_wsxm_header,
    .samples = sample_type::f64le,
    .unpack = nullptr,
    .orientation = wsxm_rows,
    .sizes = size_rule::at_least,
};

}  // namespace stm2bmp
