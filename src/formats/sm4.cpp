// The RHK header: the records walked from the file header to every page,
// each image page's header and strings read and checked, and the pages of
// one label made a channel.
#include "formats/sm4.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/header_text.h"
#include "formats/scan_fault.h"
#include "io/errors.h"
#include "messages.h"

namespace stm2bmp {
namespace {

// The header size (56) and "STiMage 005." in UTF-16LE; the text alone
// tells a file, as the version after it may change.
constexpr char magic_bytes[] = "8\0S\0T\0i\0M\0a\0g\0e\0 \0" "0\0" "0\0" "5\0.\0";
constexpr std::string_view magic(magic_bytes, sizeof magic_bytes - 1);
constexpr std::ptrdiff_t text_from = 2;

constexpr std::int64_t header_end = 58;  // the size field, and the 56 bytes it counts
constexpr std::uint16_t header_size = 56;
constexpr std::int64_t record_size = 12;
constexpr std::int64_t index_header_size = 16;
constexpr std::int64_t entry_size = 32;
constexpr std::int64_t page_header_size = 180;
constexpr std::uint32_t most_records = 4096;     // in one list; real files have a few dozen
constexpr std::size_t most_image_pages = 1024;   // real files have a few
constexpr std::size_t strings_read = 14;         // up to the lines completed
constexpr std::size_t strings_needed = 10;       // up to the z unit

// Object types.
constexpr std::uint32_t index_header_object = 1, index_object = 2, page_header_object = 3, page_data_object = 4,
                        strings_object = 10;
// Data types of a page: 0 an image; 1, 2 and 3 graphs (a spectrum, xy
// points, an annotated spectrum); the others text and sequences.
constexpr std::uint32_t image_data = 0, last_graph_data = 3;
// Scan directions of an image page.
constexpr std::uint32_t right = 0, left = 1, up = 2, down = 3;
// Page type of the topography.
constexpr std::uint32_t topographic = 1;

using bytes = std::vector<std::uint8_t>;

std::uint32_t u16_at(const bytes& b, std::size_t at) { return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8; }
std::uint32_t u32_at(const bytes& b, std::size_t at) { return u16_at(b, at) | u16_at(b, at + 2) << 16; }
float f32_at(const bytes& b, std::size_t at) { return std::bit_cast<float>(u32_at(b, at)); }

// UTF-16LE units as UTF-8, up to the first NUL (a label may carry one, and
// more after it); a lone surrogate becomes U+FFFD.
std::string utf8_of(const bytes& b) {
  std::string out;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    std::uint32_t c = u16_at(b, i);
    if (c == 0) break;
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < b.size()) {
      const std::uint32_t low = u16_at(b, i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
    const auto put = [&](std::uint32_t v) { out.push_back(static_cast<char>(v)); };
    if (c < 0x80) {
      put(c);
    } else if (c < 0x800) {
      put(0xC0 | c >> 6);
      put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      put(0xE0 | c >> 12);
      put(0x80 | (c >> 6 & 0x3F));
      put(0x80 | (c & 0x3F));
    } else {
      put(0xF0 | c >> 18);
      put(0x80 | (c >> 12 & 0x3F));
      put(0x80 | (c >> 6 & 0x3F));
      put(0x80 | (c & 0x3F));
    }
  }
  return out;
}

struct record {
  std::uint32_t type = 0;
  std::int64_t offset = 0, size = 0;
};

// The first record of `type` whose object is there (size above 0).
std::optional<record> find(const std::vector<record>& list, std::uint32_t type) {
  for (const record& r : list)
    if (r.type == type && r.size > 0) return r;
  return std::nullopt;
}

// An image page as its index entry gives it; `number` counts the pages from 1.
struct page_entry {
  std::uint32_t number = 0;
  std::optional<record> header, data;
};

struct page_list {
  std::vector<page_entry> images;
  std::int64_t graphs = 0, others = 0;  // the pages that are no image

  // What a file without an image page is, as a message names it.
  std::string_view no_image() const {
    return others == 0 && graphs > 0 ? "an RHK SM4 file of spectra only" : "an RHK SM4 file with no image page";
  }
};

// An image page's header and strings.
struct image_page {
  std::uint32_t number = 0;
  std::uint32_t page_type = 0, direction = 0;
  std::int64_t samples = 0, lines = 0;
  double x_scale = 0, y_scale = 0, z_scale = 0;
  std::int64_t data = 0;  // the offset of its counts
  std::string label, z_unit;
  std::optional<std::int64_t> completed;  // lines, where its strings say
};

std::string page_name(std::uint32_t number) { return "page " + std::to_string(number); }

class sm4_file {
 public:
  explicit sm4_file(file_reader& in) : in_(in), size_(in.size()) {}

  [[noreturn]] void fail(const std::string& fault) const { throw run_error(scan_fault(in_.name(), fault)); }

  // Every page, walked from the file header through the page index.
  page_list pages() const {
    if (size_ < header_end)
      fail("the file is " + std::to_string(size_) + " bytes long: its header needs " + std::to_string(header_end));
    const bytes head = read(0, header_end, "the file header");
    if (u16_at(head, 0) != header_size)
      fail("its file header is " + std::to_string(u16_at(head, 0)) + " bytes long, not " +
           std::to_string(header_size));
    if (u32_at(head, 46) != record_size)
      fail("its object records are " + std::to_string(u32_at(head, 46)) + " bytes long, not " +
           std::to_string(record_size));
    const std::uint32_t total = u32_at(head, 38);
    const auto index = find(records(header_end, u32_at(head, 42), "the file header"), index_header_object);
    if (!index || index->size < index_header_size) fail("the file header names no page index header");
    const bytes index_head = read(index->offset, index_header_size, "the page index header");
    const std::uint32_t count = u32_at(index_head, 0);
    if (count != total)
      fail("the file header gives " + std::to_string(total) + " pages, the page index header " +
           std::to_string(count));
    if (count == 0) return {};
    const auto array = find(records(index->offset + index->size, u32_at(index_head, 4), "the page index header"),
                            index_object);
    if (!array) fail("the page index header names no page index");
    if (count > (size_ - array->offset) / entry_size)
      fail("the page index of " + std::to_string(count) + " pages runs past the end of the file");
    page_list out;
    std::int64_t at = array->offset;
    for (std::uint32_t number = 1; number <= count; ++number) {
      const std::string name = page_name(number);
      const bytes entry = read(at, entry_size, "the page index entry of " + name);
      const std::uint32_t objects = u32_at(entry, 24);
      const std::vector<record> list = records(at + entry_size, objects, name + "'s index entry");
      at += entry_size + record_size * objects;
      const std::uint32_t type = u32_at(entry, 16);
      if (type != image_data) {
        ++(type <= last_graph_data ? out.graphs : out.others);
        continue;
      }
      if (out.images.size() == most_image_pages)
        fail("the file has more than " + std::to_string(most_image_pages) + " image pages: at most " +
             std::to_string(most_image_pages) + " are read");
      out.images.push_back({number, find(list, page_header_object), find(list, page_data_object)});
    }
    return out;
  }

  // An image page's header and strings, every size and scale checked.
  image_page image(const page_entry& e) const {
    const std::string name = page_name(e.number);
    if (!e.header || e.header->size < page_header_size)
      fail(name + " has no page header of " + std::to_string(page_header_size) + " bytes");
    const bytes h = read(e.header->offset, page_header_size, name + "'s header");
    image_page p;
    p.number = e.number;
    p.page_type = u32_at(h, 4);
    p.samples = u32_at(h, 24);
    p.lines = u32_at(h, 28);
    p.direction = u32_at(h, 36);
    if (!sizes_taken(p.samples, p.lines))
      fail(name + " gives " + std::to_string(p.samples) + " x " + std::to_string(p.lines) + " samples: 1 to " +
           std::to_string(most_samples) + " samples by " + std::to_string(fewest_lines) + " to " +
           std::to_string(most_samples) + " lines are read");
    const std::int64_t data = 4 * p.samples * p.lines;
    if (u32_at(h, 44) != data)
      fail(name + " gives " + std::to_string(u32_at(h, 44)) + " bytes of data; its " + std::to_string(p.samples) +
           " x " + std::to_string(p.lines) + " samples need " + std::to_string(data));
    if (!e.data || e.data->size != data)
      fail(name + "'s data object holds " + std::to_string(e.data ? e.data->size : 0) + " bytes; its " +
           std::to_string(p.samples) + " x " + std::to_string(p.lines) + " samples need " + std::to_string(data));
    p.data = e.data->offset;
    const auto scale = [&](std::size_t at, const char* what, const char* needs) {
      const float v = f32_at(h, at);
      if (!std::isfinite(v) || v == 0) fail(name + "'s " + what + " is " + text::number(v) + ": " + needs);
      return double{v};
    };
    p.x_scale = scale(56, "x scale", "the width needs a finite scale other than 0");
    p.y_scale = scale(60, "y scale", "the height needs a finite scale other than 0");
    p.z_scale = scale(64, "z scale", "the heights need a finite scale other than 0");
    if (const float offset = f32_at(h, 80); !std::isfinite(offset))
      fail(name + "'s z offset is " + text::number(offset) + ", not a finite number");

    const std::uint32_t count = u16_at(h, 2);
    if (count < strings_needed)
      fail(name + " has " + std::to_string(count) + " strings: its label and units need " +
           std::to_string(strings_needed));
    const auto text =
        find(records(e.header->offset + e.header->size, u32_at(h, 112), name + "'s header"), strings_object);
    if (!text) fail(name + "'s header names no strings (its label and units)");
    std::vector<std::string> strings;
    std::int64_t at = text->offset;
    const std::int64_t end = text->offset + text->size;
    while (strings.size() < std::min<std::size_t>(count, strings_read)) {
      const std::int64_t length = end - at >= 2 ? std::int64_t{u16_at(read(at, 2, name + "'s strings"), 0)} : -1;
      if (length < 0 || end - at - 2 < 2 * length)
        fail(name + "'s strings run past their object (string " + std::to_string(strings.size() + 1) + " of " +
             std::to_string(count) + ")");
      strings.push_back(utf8_of(read(at + 2, 2 * length, name + "'s strings")));
      at += 2 + 2 * length;
    }
    p.label = trimmed(strings[0]);
    if (p.label.empty()) fail(name + " has no label");
    const std::string_view x_unit = trimmed(strings[7]), y_unit = trimmed(strings[8]);
    if (x_unit != "m" || y_unit != "m")
      fail(name + " gives its sizes in '" + text::escaped(x_unit) + "' and '" + text::escaped(y_unit) +
           "', not in metres");
    p.z_unit = trimmed(strings[9]);
    if (strings.size() > 13) p.completed = whole_in(strings[13]);
    return p;
  }

 private:
  // The `n` bytes at `at`, which must lie within the file; `what` names them.
  bytes read(std::int64_t at, std::int64_t n, const std::string& what) const {
    if (at < 0 || n < 0 || at > size_ || n > size_ - at)
      fail(what + " (" + std::to_string(n) + " bytes at " + std::to_string(at) + ") runs past the end of the file (" +
           std::to_string(size_) + " bytes)");
    bytes b(static_cast<std::size_t>(n));
    if (in_.read_at(at, b) < b.size()) fail("the file ends inside " + what + ": it changed while it was read");
    return b;
  }

  // The `count` records of `owner` at `at`; every object they name must
  // lie within the file.
  std::vector<record> records(std::int64_t at, std::uint32_t count, const std::string& owner) const {
    if (count > most_records)
      fail(owner + " lists " + std::to_string(count) + " objects: at most " + std::to_string(most_records) +
           " are read");
    const bytes b = read(at, record_size * count, owner + "'s list of objects");
    std::vector<record> out;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t r = i * static_cast<std::size_t>(record_size);
      const record o{u32_at(b, r), u32_at(b, r + 4), u32_at(b, r + 8)};
      if (o.size > 0 && o.offset + o.size > size_)
        fail(owner + " names an object (type " + std::to_string(o.type) + ", " + std::to_string(o.size) +
             " bytes at " + std::to_string(o.offset) + ") past the end of the file (" + std::to_string(size_) +
             " bytes)");
      out.push_back(o);
    }
    return out;
  }

  file_reader& in_;
  std::int64_t size_;
};

bool is_sm4(std::span<const std::uint8_t> first_bytes) {
  return first_bytes.size() >= magic.size() &&
         std::equal(magic.begin() + text_from, magic.end(), first_bytes.begin() + text_from);
}

std::string_view sm4_imageless(file_reader& in) {
  try {
    if (const page_list list = sm4_file(in).pages(); list.images.empty()) return list.no_image();
  } catch (...) {
    // A damaged layout: the header reader names its fault.
  }
  return {};
}

// A channel as its pages make it: the page of each direction, and whether
// it is the topography.
struct channel_pages {
  std::uint32_t right = 0, left = 0;  // page numbers; 0: none
  bool topography = false;
};

scan_header read_sm4_header(file_reader& in) {
  const sm4_file file(in);
  const page_list list = file.pages();
  if (list.images.empty()) file.fail(text::not_a_scan_image(list.no_image()));
  std::vector<image_page> pages;
  for (const page_entry& e : list.images) pages.push_back(file.image(e));

  scan_header h;
  h.kind = &sm4_format;
  const image_page& first = pages.front();
  h.samples = first.samples;
  h.lines = first.lines;
  h.width = static_cast<double>(first.samples) * std::abs(first.x_scale);
  h.height = static_cast<double>(first.lines) * std::abs(first.y_scale);
  // Stored top row first where the y scale falls from row to row.
  h.direction = first.y_scale < 0 ? "down" : "up";
  h.data_offset = first.data;

  std::vector<channel_pages> made;
  std::vector<plane_choice> planes;
  for (const image_page& p : pages) {
    const std::string name = page_name(p.number);
    if (p.samples != first.samples || p.lines != first.lines)
      file.fail(name + " is " + std::to_string(p.samples) + " x " + std::to_string(p.lines) + " samples, " +
                page_name(first.number) + " " + std::to_string(first.samples) + " x " + std::to_string(first.lines) +
                ": the image pages of a file are read at one size");
    if (std::abs(p.x_scale) != std::abs(first.x_scale) || p.y_scale != first.y_scale)
      file.fail(name + " gives other sample sizes than " + page_name(first.number) +
                ": the image pages of a file are read at one size");
    if (p.direction != right && p.direction != left)
      file.fail(name + " is scanned " +
                (p.direction == up     ? std::string("up")
                 : p.direction == down ? std::string("down")
                                       : "in the direction " + std::to_string(p.direction)) +
                ": only pages scanned right (forward) and left (backward) are read");
    const bool backward = p.direction == left;
    const auto same = std::find_if(h.channels.begin(), h.channels.end(),
                                   [&](const scan_channel& c) { return c.name == p.label; });
    const auto c = static_cast<std::size_t>(same - h.channels.begin());
    if (same == h.channels.end()) {
      h.channels.push_back({p.label, p.z_unit, std::abs(p.z_scale), false, false, p.z_scale < 0});
      made.push_back({});
    } else if (same->unit != p.z_unit || same->scale != std::abs(p.z_scale) || same->inverted != (p.z_scale < 0)) {
      file.fail(name + " gives " + text::escaped(p.label) + " another z unit or scale than " +
                page_name(made[c].right != 0 ? made[c].right : made[c].left) + " does");
    }
    std::uint32_t& own = backward ? made[c].left : made[c].right;
    if (own != 0)
      file.fail(name + " and " + page_name(own) + " are both " + text::escaped(p.label) + " scanned " +
                (backward ? "left" : "right"));
    own = p.number;
    (backward ? h.channels[c].backward : h.channels[c].forward) = true;
    made[c].topography = made[c].topography || p.page_type == topographic;
    planes.push_back({c, backward, static_cast<std::int64_t>(planes.size()), p.data});
  }

  // The topography first, as the channel a scan file shows by default; the
  // others in the order of their pages.
  std::vector<std::size_t> order(h.channels.size()), place(h.channels.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_partition(order.begin(), order.end(), [&](std::size_t i) { return made[i].topography; });
  std::vector<scan_channel> channels;
  for (std::size_t i = 0; i < order.size(); ++i) {
    place[order[i]] = i;
    channels.push_back(h.channels[order[i]]);
  }
  h.channels = channels;
  for (plane_choice& p : planes) p.channel = place[p.channel];
  h.planes = planes;

  // The lines completed: a count of 0 on every page is a scan that recorded
  // none; any other count short of the lines an unfinished scan, whose
  // unscanned rows no count marks, and of which no sample shows which rows
  // were written.
  std::size_t none = 0;
  for (const image_page& p : pages) {
    if (!p.completed || *p.completed >= p.lines) continue;
    if (*p.completed == 0) {
      ++none;
      continue;
    }
    file.fail(page_name(p.number) + " completed " + std::to_string(std::max<std::int64_t>(*p.completed, 0)) +
              " of " + std::to_string(p.lines) +
              " lines: an unfinished RHK scan is not read, as its file does not tell which rows were scanned");
  }
  if (none == pages.size()) {
    h.lines_recorded = 0;
  } else if (none > 0) {
    file.fail("some of its image pages completed no line: an unfinished RHK scan is not read");
  } else {
    h.lines_recorded = h.lines;
  }
  return h;
}

// Every row is stored right to left; the first is the top of the area for
// a scan stored top row first (a falling y scale), the bottom otherwise.
// Both directions' pages are stored the same way round.
plane_rows sm4_rows(const scan_header& h, const plane_choice&) { return {true, h.direction == "down"}; }

constexpr std::string_view endings[] = {".sm4"};

}  // namespace

const scan_format sm4_format = {
    .name = "RHK SM4 (little-endian int32)",
    .endings = endings,
    .detect = is_sm4,
    .signature = magic,
    .read_header = read_sm4_header,
    .samples = sample_type::i32le,
    .unpack = nullptr,
    .orientation = sm4_rows,
    .sizes = size_rule::placed,
    .shown_signature = "STiMage 005. in UTF-16",
    .imageless = sm4_imageless,
};

}  // namespace stm2bmp
