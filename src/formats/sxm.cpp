// The Nanonis header: keys and their value lines, the channel table, the
// sizes checked against the file.
#include "formats/sxm.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "formats/header_text.h"
#include "formats/scan_fault.h"
#include "io/errors.h"

namespace stm2bmp {
namespace {

// Turns the text at the head of a scan file into a scan_header. read_sxm_header loads a bounded
// head, finds where it ends and has keys_of split it into a map from key to value lines. An
// sxm_parser then reads typed values out of that map, throwing run_error with the file's name on a
// missing or malformed one. The map holds views into the loaded head, so that buffer must stay
// alive and unchanged until the header is built; the scan_header itself owns copies.
constexpr std::string_view magic = ":NANONIS_VERSION:";
constexpr std::string_view last_key = ":SCANIT_END:";
constexpr std::string_view data_mark = "\x1A\x04";

using key_values = std::map<std::string, std::vector<std::string_view>, std::less<>>;

// Every ":KEY:" line of `header` with the lines that follow it.
key_values keys_of(std::string_view header) {
  // Lines before the first key are dropped, and a key that occurs twice gathers both sets of lines
  // under one entry. The pointer into the map stays good as keys are added, since std::map never
  // moves its elements.
  key_values keys;
  std::vector<std::string_view>* values = nullptr;
  while (!header.empty()) {
    const std::size_t end = std::min(header.find('\n'), header.size());
    std::string_view line = header.substr(0, end);
    // The last line may lack a newline: for "abc", end is 3, and the bound keeps remove_prefix
    // from being asked for 4 characters of 3.
    header.remove_prefix(std::min(end + 1, header.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The length test keeps a lone ":" from passing as both the opening and the closing colon.
    if (line.size() >= 2 && line.front() == ':' && line.back() == ':') {
      values = &keys[std::string(line.substr(1, line.size() - 2))];
    } else if (values != nullptr) {
      values->push_back(line);
    }
  }
  return keys;
}

// Words split at blanks (or, with `tabs`, at tabs only).
std::vector<std::string_view> words(std::string_view line, bool tabs = false) {
  // A run of separators counts as one, so a leading tab yields no empty first word.
  std::vector<std::string_view> out;
  const std::string_view gaps = tabs ? "\t" : " \t\r";
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t start = line.find_first_not_of(gaps, i);
    if (start == std::string_view::npos) break;
    const std::size_t stop = std::min(line.find_first_of(gaps, start), line.size());
    out.push_back(trimmed(line.substr(start, stop - start)));
    i = stop;
  }
  return out;
}

// Holds references only: the file name and the map must outlive the parser.
class sxm_parser {
 public:
  sxm_parser(const std::string& file, const key_values& keys) : file_(file), keys_(keys) {}

  [[noreturn]] void fail(const std::string& fault) const { throw run_error(scan_fault(file_, fault)); }

  // The words of a key's first non-empty value line.
  std::vector<std::string_view> value_words(std::string_view key) const {
    const auto found = keys_.find(key);
    if (found == keys_.end()) fail(std::string(key) + " missing from the header");
    // Blank value lines are skipped and lines after the first filled one ignored. read_sxm_header
    // takes front() of the result, so it must never be empty.
    for (std::string_view line : found->second)
      if (!trimmed(line).empty()) return words(line);
    fail(std::string(key) + " has no value in the header");
  }

  std::pair<double, double> two_decimals(std::string_view key) const {
    const auto w = value_words(key);
    // A wrong word count leaves both empty, so one test below covers that and an unreadable
    // number.
    const auto a = w.size() == 2 ? decimal_in(w[0]) : std::nullopt;
    const auto b = w.size() == 2 ? decimal_in(w[1]) : std::nullopt;
    if (!a || !b) fail(std::string(key) + " is not two numbers");
    return {*a, *b};
  }

  std::pair<std::int64_t, std::int64_t> two_wholes(std::string_view key) const {
    const auto w = value_words(key);
    const auto a = w.size() == 2 ? whole_in(w[0]) : std::nullopt;
    const auto b = w.size() == 2 ? whole_in(w[1]) : std::nullopt;
    if (!a || !b) fail(std::string(key) + " is not two whole numbers");
    return {*a, *b};
  }

  std::vector<scan_channel> channels() const {
    const auto found = keys_.find("DATA_INFO");
    if (found == keys_.end()) fail("DATA_INFO missing from the header");
    std::vector<scan_channel> out;
    // A negative `name` means the title row is still to come; the first non-empty line is taken as
    // that row.
    std::ptrdiff_t name = -1, unit = -1, direction = -1;
    for (std::string_view line : found->second) {
      const auto cells = words(line, true);
      if (cells.empty()) continue;
      if (name < 0) {  // the table's own header row
        const auto column = [&](std::string_view title) {
          const auto at = std::find(cells.begin(), cells.end(), title);
          if (at == cells.end()) fail("DATA_INFO has no " + std::string(title) + " column");
          return at - cells.begin();
        };
        // Columns are found by title, so their order and extra ones don't matter, but the titles
        // must match in case.
        name = column("Name");
        unit = column("Unit");
        direction = column("Direction");
        continue;
      }
      const auto cell = [&](std::ptrdiff_t i) {
        // A row shorter than the title row gives empty cells: fatal for the name or direction,
        // accepted for the unit.
        return static_cast<std::size_t>(i) < cells.size() ? std::string(cells[static_cast<std::size_t>(i)]) : std::string();
      };
      scan_channel c;
      c.name = cell(name);
      c.unit = cell(unit);
      const std::string d = lower(cell(direction));
      if (d == "both") {
        c.forward = c.backward = true;
      } else if (d == "forward") {
        c.forward = true;
        c.backward = false;
      } else if (d == "backward") {
        c.forward = false;
        c.backward = true;
      } else {
        fail("DATA_INFO gives channel " + c.name + " the direction '" + cell(direction) +
             "' (not both, forward or backward)");
      }
      if (c.name.empty()) fail("DATA_INFO has a channel without a name");
      out.push_back(c);
    }
    if (out.empty()) fail("DATA_INFO lists no channel");
    return out;
  }

 private:
  const std::string& file_;
  const key_values& keys_;
};

// The row of the samples SCANIT_TYPE gives: FLOAT or DOUBLE, MSBFIRST or
// LSBFIRST (FLOAT MSBFIRST where the header does not say, as Nanonis writes
// them). Integers are refused: the header gives neither their width nor
// what one is worth in the channel's unit (its Calibration is the signal's,
// and the floats are already in the unit).
const scan_format* format_of(const sxm_parser& p, const key_values& keys) {
  if (!keys.contains("SCANIT_TYPE")) return &sxm_format;
  const auto w = p.value_words("SCANIT_TYPE");
  const std::string type = w.size() == 2 ? lower(w[0]) : "", order = w.size() == 2 ? lower(w[1]) : "";
  std::string given;
  for (std::string_view word : w) {
    if (!given.empty()) given += ' ';
    given += word;
  }
  if (type == "int" || type == "uint")
    p.fail("SCANIT_TYPE is '" + given + "': integer samples are not read (the header gives neither their width "
           "nor their worth in the channel's unit)");
  if ((type != "float" && type != "double") || (order != "msbfirst" && order != "lsbfirst"))
    p.fail("SCANIT_TYPE is '" + given + "', not FLOAT or DOUBLE followed by MSBFIRST or LSBFIRST");
  const bool big = order == "msbfirst";
  if (type == "float") return big ? &sxm_format : &sxm_f32le_format;
  return big ? &sxm_f64be_format : &sxm_f64le_format;
}

bool is_sxm(std::span<const std::uint8_t> first_bytes) {
  // The size test comes first, so a shorter file is never read past its end.
  return first_bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), first_bytes.begin());
}

scan_header read_sxm_header(file_reader& in) {
  const std::int64_t size = in.size();
  std::string head(static_cast<std::size_t>(std::min(size, sxm_header_limit)), '\0');
  head.resize(in.read_at(0, {reinterpret_cast<std::uint8_t*>(head.data()), head.size()}));
  const std::size_t end = head.find(last_key);
  const std::size_t mark = end == std::string::npos ? end : head.find(data_mark, end);
  if (mark == std::string::npos)
    throw run_error(scan_fault(in.name(), "no end of the header (" + std::string(last_key) +
                                              " and the bytes 1A 04) in its first " +
                                              std::to_string(sxm_header_limit) + " bytes"));
  const key_values keys = keys_of(std::string_view(head).substr(0, end));
  const sxm_parser p(in.name(), keys);

  scan_header h;
  h.kind = format_of(p, keys);
  h.data_offset = static_cast<std::int64_t>(mark + data_mark.size());
  const auto version = whole_in(p.value_words("NANONIS_VERSION").front());
  auto [samples, lines] = p.two_wholes("SCAN_PIXELS");
  if (version && *version == 1) std::swap(samples, lines);
  h.samples = samples;
  h.lines = lines;
  std::tie(h.width, h.height) = p.two_decimals("SCAN_RANGE");
  const auto dir = keys.find("SCAN_DIR");
  h.direction = "down";  // the usual way, where the header does not say
  if (dir != keys.end()) {
    for (std::string_view line : dir->second)
      if (!trimmed(line).empty()) {
        h.direction = lower(trimmed(line));
        break;
      }
  }
  if (h.direction != "up" && h.direction != "down") p.fail("SCAN_DIR is '" + h.direction + "', not up or down");
  h.channels = p.channels();
  // Each channel's planes in turn, forward, then backward, one after the
  // other (their places only for sizes that will be taken).
  const std::int64_t plane_bytes =
      sizes_taken(h.samples, h.lines) ? h.samples * h.lines * sample_bytes(h.kind->samples) : 0;
  const auto add = [&](std::size_t c, bool backward) {
    const auto index = static_cast<std::int64_t>(h.planes.size());
    h.planes.push_back({c, backward, index, h.data_offset + index * plane_bytes});
  };
  for (std::size_t c = 0; c < h.channels.size(); ++c) {
    if (h.channels[c].forward) add(c, false);
    if (h.channels[c].backward) add(c, true);
  }
  return h;
}

// Backward rows are stored right to left; a scan made down begins with its
// top line, one made up with its bottom line.
plane_rows sxm_rows(const scan_header& h, const plane_choice& p) { return {p.backward, h.direction == "down"}; }

constexpr std::string_view endings[] = {".sxm"};

}  // namespace

const scan_format sxm_format = {
    .name = "Nanonis SXM (big-endian float32)",
    .endings = endings,
    .detect = is_sxm,
    .signature = magic,
    .read_header = read_sxm_header,
    .samples = sample_type::f32be,
    .unpack = nullptr,
    .orientation = sxm_rows,
    .sizes = size_rule::exact,
};

// The other samples SCANIT_TYPE may give: rows that the header chooses.
const scan_format sxm_f32le_format = {
    .name = "Nanonis SXM (little-endian float32)",
    .endings = endings,
    .detect = nullptr,
    .signature = {},
    .read_header = read_sxm_header,
    .samples = sample_type::f32le,
    .unpack = nullptr,
    .orientation = sxm_rows,
    .sizes = size_rule::exact,
};

const scan_format sxm_f64be_format = {
    .name = "Nanonis SXM (big-endian float64)",
    .endings = endings,
    .detect = nullptr,
    .signature = {},
    .read_header = read_sxm_header,
    .samples = sample_type::f64be,
    .unpack = nullptr,
    .orientation = sxm_rows,
    .sizes = size_rule::exact,
};

const scan_format sxm_f64le_format = {
    .name = "Nanonis SXM (little-endian float64)",
    .endings = endings,
    .detect = nullptr,
    .signature = {},
    .read_header = read_sxm_header,
    .samples = sample_type::f64le,
    .unpack = nullptr,
    .orientation = sxm_rows,
    .sizes = size_rule::exact,
};

}  // namespace stm2bmp
