// The MATRIX image file's blocks, and its parameter log beside it replayed
// up to the record of the image: sizes, retraces, the channel's unit and
// scale; the planes of the frames and directions, interleaved line by line.
#include "formats/matrix.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/header_text.h"
#include "formats/scan_fault.h"
#include "io/errors.h"
#include "io/paths.h"
#include "messages.h"

namespace stm2bmp {
namespace {

constexpr std::string_view magic = "ONTMATRX0101";
constexpr std::string_view image_magic = "ONTMATRX0101TLKB";
constexpr std::string_view parameters_magic = "ONTMATRX0101ATEM";
constexpr std::string_view image_ending = "_mtrx";
constexpr std::string_view parameters_ending = "_0001.mtrx";
constexpr sample_type stored = sample_type::i32le;
constexpr std::int64_t sample_size = 4;
// The image file's sub-blocks are few: CSED and ATAD come among the first.
constexpr int most_image_blocks = 64;

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view text) {
  return bytes.size() >= text.size() && std::equal(text.begin(), text.end(), bytes.begin());
}

std::uint32_t u32_at(const std::uint8_t* b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// The ids of blocks that carry no time after their length.
bool has_time(std::string_view id) {
  for (std::string_view untimed : {"REFX", "NACS", "TCID", "SCHC", "TSNI", "SXNC", "LNEG"})
    if (id == untimed) return false;
  return true;
}

// UTF-16 little-endian as UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8_of(std::span<const std::uint8_t> units) {
  std::string out;
  const auto put = [&](std::uint32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | c >> 18));
      out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  };
  for (std::size_t i = 0; i + 1 < units.size(); i += 2) {
    const std::uint32_t u = units[i] | static_cast<std::uint32_t>(units[i + 1]) << 8;
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < units.size()) {
      const std::uint32_t low = units[i + 2] | static_cast<std::uint32_t>(units[i + 3]) << 8;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        put(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    put(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  return out;
}

// A typed value: GNOL, LOOB and BUOD as a number, GRTS as text.
struct value {
  enum class kind { integer, boolean, real, text } k = kind::integer;
  double number = 0;
  std::string text;
};

// Raised inside a block's content: what is wrong, without the place.
struct content_fault {
  std::string what;
};
// A value of a type this reader does not know: the rest of its block cannot
// be read.
struct unknown_type {
  std::string tag;
};

// A block's content, read from the front.
class cursor {
 public:
  explicit cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool at_end() const { return at_ >= bytes_.size(); }
  std::size_t left() const { return bytes_.size() - at_; }
  void skip(std::size_t n) { take(n); }
  std::uint32_t u32() { return u32_at(take(4)); }
  std::string tag() {
    const std::uint8_t* b = take(4);
    return {reinterpret_cast<const char*>(b), 4};
  }
  std::string text() {
    const std::uint32_t units = u32();
    if (units > matrix_longest_string)
      throw content_fault{"a string of " + std::to_string(units) + " characters (at most " +
                          std::to_string(matrix_longest_string) + " are read)"};
    const std::uint8_t* b = take(2 * std::size_t{units});
    return utf8_of({b, 2 * std::size_t{units}});
  }
  value typed() {
    const std::string t = tag();
    value v;
    if (t == "GNOL") {
      v.number = static_cast<double>(static_cast<std::int32_t>(u32()));
    } else if (t == "LOOB") {
      v.k = value::kind::boolean;
      v.number = u32() != 0 ? 1 : 0;
    } else if (t == "BUOD") {
      v.k = value::kind::real;
      std::uint64_t bits = u32();
      bits |= std::uint64_t{u32()} << 32;
      v.number = std::bit_cast<double>(bits);
    } else if (t == "GRTS") {
      v.k = value::kind::text;
      v.text = text();
    } else {
      throw unknown_type{t};
    }
    return v;
  }

 private:
  const std::uint8_t* take(std::size_t n) {
    if (n > left()) throw content_fault{"it ends inside its content"};
    const std::uint8_t* b = bytes_.data() + at_;
    at_ += n;
    return b;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// `n` bytes from the reader's position on, through its buffer.
bool read_bytes(file_reader& in, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    if (in.window().empty() && !in.fill()) return false;
    const std::span<const std::uint8_t> w = in.window();
    const std::size_t k = std::min(n, w.size());
    std::memcpy(out, w.data(), k);
    in.consume(k);
    out += k;
    n -= k;
  }
  return true;
}

struct block {
  std::string id;
  std::int64_t at = 0;       // its first byte
  std::int64_t content = 0;  // its content's first byte
  std::int64_t length = 0;
  std::int64_t end() const { return content + length; }
};

// The next block at `at`, within `end`; nothing where the log ends there
// or inside the block's head or content.
std::optional<block> block_at(file_reader& in, std::int64_t at, std::int64_t end) {
  std::uint8_t head[16];
  if (at + 8 > end) return std::nullopt;
  in.seek(at);
  if (!read_bytes(in, head, 8)) return std::nullopt;
  block b{std::string(reinterpret_cast<const char*>(head), 4), at, at + 8, u32_at(head + 4)};
  if (has_time(b.id)) b.content += 8;
  if (b.end() > end) return std::nullopt;
  return b;
}

// The state the log reaches as it is replayed.
struct channel_entry {
  std::uint32_t number = 0;
  std::string name, unit;
};
struct transfer {
  std::string function;
  std::map<std::string, double, std::less<>> parameters;
};
struct log_state {
  std::map<std::string, value, std::less<>> scanner;  // XYScanner's properties
  std::vector<channel_entry> channels;
  std::map<std::uint32_t, transfer> transfers;
  bool recorded = false;  // the FERB of the image was reached
};

class log_reader {
 public:
  log_reader(file_reader& log, const std::string& image, const std::string& image_name)
      : log_(log), image_(image), image_name_(image_name) {}

  log_state replay() {
    const std::int64_t size = log_.size();
    std::int64_t at = static_cast<std::int64_t>(magic.size());
    while (const std::optional<block> b = block_at(log_, at, size)) {
      at = b->end();
      if (b->id == "DEOE") break;
      if (b->id == "APEE") {
        parameters(*b);
      } else if (b->id == "DOMP") {
        change(*b);
      } else if (b->id == "YSCC") {
        channel_tables(*b);
      } else if (b->id == "FERB") {
        cursor c(content(*b));
        guarded(*b, [&] {
          c.skip(4);
          s_.recorded = c.text() == image_name_;
        });
        if (s_.recorded) break;
      }
    }
    return std::move(s_);
  }

 private:
  [[noreturn]] void fail(const block& b, const std::string& what) const {
    throw run_error(scan_fault(image_, "its parameter file " + text::escaped(log_.name()) + ": the " +
                                           text::escaped(b.id) + " block at byte " + std::to_string(b.at) + ": " +
                                           what));
  }

  // Runs `read`, naming the block in a fault of its content.
  template <typename F>
  void guarded(const block& b, F&& read) {
    try {
      read();
    } catch (const content_fault& f) {
      fail(b, f.what);
    }
  }

  const std::vector<std::uint8_t>& content(const block& b) {
    if (b.length > matrix_largest_block)
      fail(b, std::to_string(b.length) + " bytes long (at most " + std::to_string(matrix_largest_block) +
                  " are read)");
    bytes_.resize(static_cast<std::size_t>(b.length));
    log_.seek(b.content);
    if (!read_bytes(log_, bytes_.data(), bytes_.size())) fail(b, "the file ends inside it");
    return bytes_;
  }

  // The whole parameter set: XYScanner's properties kept. A value of a type
  // this reader does not know ends the set's reading there.
  void parameters(const block& b) {
    cursor c(content(b));
    guarded(b, [&] {
      try {
        c.skip(4);
        const std::uint32_t groups = c.u32();
        for (std::uint32_t g = 0; g < groups; ++g) {
          const std::string instance = c.text();
          const std::uint32_t properties = c.u32();
          for (std::uint32_t p = 0; p < properties; ++p) {
            std::string name = c.text();
            c.text();  // the unit
            c.skip(4);
            value v = c.typed();
            if (instance == "XYScanner") s_.scanner[std::move(name)] = std::move(v);
          }
        }
      } catch (const unknown_type&) {
      }
    });
  }

  void change(const block& b) {
    cursor c(content(b));
    guarded(b, [&] {
      try {
        c.skip(4);
        const std::string instance = c.text();
        std::string property = c.text();
        c.text();  // the unit
        c.skip(4);
        value v = c.typed();
        if (instance == "XYScanner") s_.scanner[std::move(property)] = std::move(v);
      } catch (const unknown_type&) {
      }
    });
  }

  // The channel table and the transfer functions, each replacing the last.
  void channel_tables(const block& outer) {
    std::int64_t at = outer.content + 4;
    while (const std::optional<block> b = block_at(log_, at, outer.end())) {
      at = b->end();
      if (b->id == "TCID") {
        cursor c(content(*b));
        std::vector<channel_entry> channels;
        guarded(*b, [&] {
          c.skip(8);
          const std::uint32_t items = c.u32();
          for (std::uint32_t i = 0; i < items; ++i) {
            c.skip(16);
            c.text();
            c.text();
          }
          const std::uint32_t count = c.u32();
          for (std::uint32_t i = 0; i < count; ++i) {
            channel_entry e;
            c.skip(4);
            e.number = c.u32();
            c.skip(8);
            e.name = c.text();
            e.unit = c.text();
            channels.push_back(std::move(e));
          }
        });
        s_.channels = std::move(channels);
      } else if (b->id == "REFX") {
        cursor c(content(*b));
        std::map<std::uint32_t, transfer> transfers;
        guarded(*b, [&] {
          try {
            while (!c.at_end()) {
              c.skip(4);
              const std::uint32_t number = c.u32();
              transfer t;
              t.function = c.text();
              c.text();  // the unit
              const std::uint32_t count = c.u32();
              for (std::uint32_t i = 0; i < count; ++i) {
                std::string name = c.text();
                const value v = c.typed();
                if (v.k != value::kind::text) t.parameters[std::move(name)] = v.number;
              }
              transfers[number] = std::move(t);
            }
          } catch (const unknown_type&) {
          }
        });
        s_.transfers = std::move(transfers);
      }
    }
  }

  file_reader& log_;
  const std::string& image_;
  const std::string& image_name_;
  log_state s_;
  std::vector<std::uint8_t> bytes_;
};

// What the image file's own blocks say.
struct image_blocks {
  std::int64_t intended = 0, captured = 0;
  std::int64_t data = 0;  // the first sample's byte
};

image_blocks read_image_blocks(file_reader& in) {
  const auto fail = [&](const std::string& what) -> void { throw run_error(scan_fault(in.name(), what)); };
  const std::int64_t size = in.size();
  std::uint8_t head[32];
  if (in.read_at(0, head) < sizeof head) fail("the file ends inside its first 32 bytes");
  const std::int64_t end = 28 + std::int64_t{u32_at(head + 16)};
  if (end > size)
    fail("the TLKB block runs to byte " + std::to_string(end) + ", past the file's end (" + std::to_string(size) +
         " bytes)");
  image_blocks out;
  std::optional<std::int64_t> data_length;
  bool described = false;
  std::int64_t at = 32;
  for (int n = 0; n < most_image_blocks && (!described || !data_length); ++n) {
    std::uint8_t sub[8];
    if (at + 8 > end || in.read_at(at, sub) < sizeof sub) break;
    const std::string id(reinterpret_cast<const char*>(sub), 4);
    const std::int64_t length = u32_at(sub + 4), content = at + 8;
    if (content + length > end)
      fail("the " + text::escaped(id) + " block at byte " + std::to_string(at) + " runs past the TLKB block's end");
    if (id == "CSED" && !described) {
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min<std::int64_t>(length, 4096)));
      if (in.read_at(content, bytes) < bytes.size()) fail("the file ends inside the CSED block");
      cursor c(bytes);
      try {
        c.skip(20);
        out.intended = c.u32();
        out.captured = c.u32();
        const std::string type = c.text();
        if (type != "SI32")
          fail("the samples are of the type '" + text::escaped(type) + "', not SI32 (32-bit integers)");
      } catch (const content_fault& f) {
        fail("the CSED block at byte " + std::to_string(at) + ": " + f.what);
      }
      described = true;
    } else if (id == "ATAD" && !data_length) {
      out.data = content;
      data_length = length;
    }
    at = content + length;
  }
  if (!described) fail("no CSED block (the samples' description) in the file");
  if (!data_length) fail("no ATAD block (the samples) in the file");
  if (out.captured > out.intended)
    fail("the CSED block says " + std::to_string(out.captured) + " samples were captured of " +
         std::to_string(out.intended) + " intended");
  if (*data_length % sample_size != 0 || *data_length < sample_size * out.captured)
    fail("the ATAD block holds " + std::to_string(*data_length) + " bytes; the " + std::to_string(out.captured) +
         " samples captured need " + std::to_string(sample_size * out.captured));
  return out;
}

class parameter_check {
 public:
  parameter_check(const std::string& image, const log_state& s) : image_(image), s_(s) {}

  [[noreturn]] void fail(const std::string& what) const {
    throw run_error(scan_fault(image_, "its parameter file " + what));
  }

  const value& property(std::string_view name) const {
    const auto found = s_.scanner.find(name);
    if (found == s_.scanner.end()) fail("gives no XYScanner " + std::string(name));
    return found->second;
  }

  std::int64_t count(std::string_view name) const {
    const value& v = property(name);
    if (v.k == value::kind::text || v.number != std::floor(v.number) || std::abs(v.number) > 1e9)
      fail("gives XYScanner " + std::string(name) + " '" + shown(v) + "', not a whole number");
    return static_cast<std::int64_t>(v.number);
  }

  double length(std::string_view name) const {
    const value& v = property(name);
    if (v.k == value::kind::text || !std::isfinite(v.number) || v.number <= 0)
      fail("gives XYScanner " + std::string(name) + " '" + shown(v) + "': a size is a finite length above 0");
    return v.number;
  }

  bool flag(std::string_view name) const {
    const value& v = property(name);
    if (v.k == value::kind::text || (v.number != 0 && v.number != 1))
      fail("gives XYScanner " + std::string(name) + " '" + shown(v) + "', neither true nor false");
    return v.number != 0;
  }

  static std::string shown(const value& v) {
    return v.k == value::kind::text ? text::escaped(v.text) : text::number(v.number);
  }

 private:
  const std::string& image_;
  const log_state& s_;
};

// The unit's worth of one count of the channel: its transfer function's
// slope, finite and above 0.
double scale_of(const parameter_check& check, const log_state& s, const channel_entry& c) {
  const auto found = s.transfers.find(c.number);
  const std::string who = "gives channel " + text::escaped(c.name);
  if (found == s.transfers.end()) check.fail(who + " no transfer function (REFX)");
  const transfer& t = found->second;
  const auto parameter = [&](std::string_view name) {
    const auto p = t.parameters.find(name);
    if (p == t.parameters.end())
      check.fail(who + " the transfer function " + text::escaped(t.function) + " without its " + std::string(name));
    return p->second;
  };
  double scale = 0;
  if (t.function == "TFF_Linear1D") {
    scale = 1 / parameter("Factor");
  } else if (t.function == "TFF_MultiLinear1D") {
    scale = (parameter("Raw_1") - parameter("PreOffset")) / (parameter("NeutralFactor") * parameter("PreFactor"));
  } else {
    check.fail(who + " the transfer function " + text::escaped(t.function) +
               ", not one this program reads (TFF_Linear1D, TFF_MultiLinear1D)");
  }
  if (!std::isfinite(scale) || scale <= 0)
    check.fail(who + " a scale of " + text::number(scale) + " " + text::escaped(c.unit) +
               " a count: only a finite scale above 0 is read");
  return scale;
}

scan_header read_matrix_header(file_reader& in, const beside_opener& beside) {
  const auto fail = [&](const std::string& what) { throw run_error(scan_fault(in.name(), what)); };
  const matrix_names names = matrix_names_of(in.name());
  if (names.parameters.empty())
    fail("the name is not <prefix>--<run>_<cycle>.<channel>_mtrx, which tells its channel and its parameter file "
         "(<prefix>" +
         std::string(parameters_ending) + ")");
  if (names.channel.find('(') != std::string::npos)
    fail("the channel " + text::escaped(names.channel) + " holds curves (spectroscopy), not a scan image");
  const image_blocks blocks = read_image_blocks(in);

  std::optional<file_reader> log;
  try {
    log.emplace(beside(names.parameters));
  } catch (const open_failure& e) {
    fail("without its parameter file there are no sizes and no scale: " +
         (e.detail().empty() ? text::escaped(names.parameters) + " cannot be opened" : e.detail()));
  }
  std::uint8_t first[16] = {};
  if (!starts_with({first, log->read_at(0, first)}, parameters_magic))
    fail("its parameter file " + text::escaped(log->name()) + " does not start as one does (" +
         std::string(parameters_magic) + ")");
  const std::string image_name(paths::base_name(in.name()));
  const log_state s = log_reader(*log, in.name(), image_name).replay();
  log->close();

  const parameter_check check(in.name(), s);
  scan_header h;
  h.kind = &matrix_format;
  h.samples = check.count("Points");
  h.lines = check.count("Lines");
  if (!sizes_taken(h.samples, h.lines)) return h;  // refused as every format's sizes are
  const bool x_retrace = check.flag("X_Retrace"), y_retrace = check.flag("Y_Retrace");
  h.width = check.length("Width");
  h.height = check.length("Height");
  if (const auto zoom = s.scanner.find("Zoom"); zoom != s.scanner.end() && zoom->second.number != 1)
    check.fail("gives XYScanner Zoom " + parameter_check::shown(zoom->second) + ": the size of a zoomed scan is not read");
  const std::int64_t line = h.samples * (x_retrace ? 2 : 1), frame = line * h.lines;
  const std::int64_t intended = frame * (y_retrace ? 2 : 1);
  if (intended != blocks.intended)
    check.fail("gives " + std::to_string(h.samples) + " x " + std::to_string(h.lines) + " samples, " +
               (x_retrace ? "trace and retrace" : "trace only") + ", " + (y_retrace ? "up and down" : "up only") +
               ": " + std::to_string(intended) + " samples; the image file intends " +
               std::to_string(blocks.intended));

  const auto entry = std::find_if(s.channels.begin(), s.channels.end(),
                                  [&](const channel_entry& c) { return c.name == names.channel; });
  if (entry == s.channels.end()) {
    std::string listed;
    for (const channel_entry& c : s.channels) listed += (listed.empty() ? "" : ", ") + text::escaped(c.name);
    check.fail("has no channel " + text::escaped(names.channel) + " (it has " + (listed.empty() ? "none" : listed) +
               ")");
  }
  const double scale = scale_of(check, s, *entry);
  if (!s.recorded)
    h.warnings.push_back("warning: its parameter file " + text::escaped(names.parameters) + " records no image " +
                         text::escaped(image_name) + ": the sizes and the scale are those the log ends with");

  h.direction = y_retrace ? "up, then down" : "up";
  for (const char* frame_name : {" up", " down"}) {
    if (frame_name[1] == 'd' && !y_retrace) break;
    scan_channel c;
    c.name = names.channel + (y_retrace ? frame_name : "");
    c.unit = entry->unit;
    c.scale = scale;
    c.backward = x_retrace;
    h.channels.push_back(std::move(c));
  }
  h.data_offset = blocks.data;
  // Each frame's trace plane, then its retrace plane; a plane's lines are
  // recorded as far as the captured samples reach the end of its line.
  for (std::size_t f = 0; f < h.channels.size(); ++f)
    for (const bool retrace : {false, true}) {
      if (retrace && !x_retrace) break;
      const std::int64_t first_sample = static_cast<std::int64_t>(f) * frame + (retrace ? h.samples : 0);
      plane_choice p{f, retrace, static_cast<std::int64_t>(h.planes.size()),
                     blocks.data + sample_size * first_sample};
      p.stride = sample_size * line;
      p.lines_recorded = blocks.captured < first_sample + h.samples
                             ? 0
                             : std::min(h.lines, (blocks.captured - first_sample - h.samples) / line + 1);
      h.planes.push_back(p);
    }
  return h;
}

bool is_matrix_image(std::span<const std::uint8_t> first_bytes) { return starts_with(first_bytes, image_magic); }

// Retrace lines run right to left; the up frame starts with the bottom line
// of the area, the down frame (the second channel) with the top line.
plane_rows matrix_rows(const scan_header&, const plane_choice& p) { return {p.backward, p.channel == 1}; }

constexpr std::string_view endings[] = {image_ending};

}  // namespace

matrix_names matrix_names_of(const std::string& image_path) {
  const std::string_view base = paths::base_name(image_path);
  if (base.size() <= image_ending.size() || lower(base.substr(base.size() - image_ending.size())) != image_ending)
    return {};
  const std::string_view stem = base.substr(0, base.size() - image_ending.size());
  const std::size_t dot = stem.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == stem.size()) return {};
  const std::size_t cut = stem.substr(0, dot).rfind("--");
  if (cut == std::string_view::npos || cut == 0) return {};
  const std::string folder = image_path.substr(0, image_path.size() - base.size());
  return {folder + std::string(base.substr(0, cut)) + std::string(parameters_ending),
          std::string(stem.substr(dot + 1))};
}

bool is_matrix_parameters(std::span<const std::uint8_t> first_bytes) {
  return starts_with(first_bytes, parameters_magic);
}

const scan_format matrix_format = {
    .name = "Omicron MATRIX (32-bit integers)",
    .endings = endings,
    .detect = is_matrix_image,
    .signature = image_magic,
    .read_header = nullptr,
    .samples = stored,
    .unpack = nullptr,
    .orientation = matrix_rows,
    .sizes = size_rule::recorded,
    .read_header_beside = read_matrix_header,
};

}  // namespace stm2bmp
