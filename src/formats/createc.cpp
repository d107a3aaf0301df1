// The Createc header: its keys in both forms, the channels from the bitmask,
// the height scale; the compressed data inflated as a stream.
#include "formats/createc.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/header_text.h"
#include "formats/inflate.h"
#include "io/errors.h"

namespace stm2bmp {
namespace {

// The three marks are equally long and all differ, so none is a prefix of another and they can be
// tested in any order.
constexpr std::string_view int16_magic = "[Parameter]";
constexpr std::string_view float_magic = "[Paramet32]";
constexpr std::string_view packed_magic = "[Paramco32]";
constexpr std::int64_t int16_data = 16386;
constexpr std::int64_t float_data = 16388;
// First byte of a zlib stream with the usual 32 KiB window; it tells the real DATA mark from the
// same letters in the header text.
constexpr std::uint8_t zlib_first = 0x78;
constexpr double angstrom = 1e-10;

// The length test comes first, so a file shorter than the mark gives false instead of a read past
// its end.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

using key_values = std::map<std::string, std::string, std::less<>>;

// Every key=value line; "Name / Name=value" under both names. The first
// line of a name counts.
key_values keys_of(std::string_view header) {
  key_values keys;
  while (!header.empty()) {
    // A last line without a newline gives npos here, which min turns into the rest of the text;
    // the min below likewise stops the removal at the end.
    const std::size_t end = std::min(header.find('\n'), header.size());
    const std::string_view line = header.substr(0, end);
    header.remove_prefix(std::min(end + 1, header.size()));
    // Only the first equals sign splits, so "a=b=c" gives the key "a" and the value "b=c". Lines
    // without one are skipped.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string value(trimmed(line.substr(equals + 1)));
    // emplace leaves an existing entry alone, which is what makes the first line of a name win.
    keys.emplace(std::string(key), value);
    // "A / B=5" is stored three times: under "A / B", "A" and "B".
    if (const std::size_t slash = key.find(" / "); slash != std::string_view::npos) {
      keys.emplace(std::string(trimmed(key.substr(0, slash))), value);
      keys.emplace(std::string(trimmed(key.substr(slash + 3))), value);
    }
  }
  return keys;
}

// Typed lookups over the header's keys. An absent key is nullopt or a failure, depending on the
// method; a key that is present but malformed throws in decimal() and whole().
class createc_parser {
 public:
  createc_parser(const std::string& file, const key_values& keys) : file_(file), keys_(keys) {}

  [[noreturn]] void fail(const std::string& fault) const { throw run_error(scan_fault(file_, fault)); }

  // The view points into the map, so it lasts only as long as the map does.
  std::optional<std::string_view> value(std::string_view key) const {
    const auto found = keys_.find(key);
    if (found == keys_.end()) return std::nullopt;
    return found->second;
  }
  std::optional<double> decimal(std::string_view key) const {
    const auto v = value(key);
    if (!v) return std::nullopt;
    const auto d = decimal_in(*v);
    if (!d) fail(std::string(key) + " is not a number");
    return d;
  }
  std::int64_t whole(std::string_view key) const {
    const auto v = value(key);
    if (!v) fail(std::string(key) + " missing from the header");
    const auto w = whole_in(*v);
    if (!w) fail(std::string(key) + " is not a whole number");
    return *w;
  }
  double required_decimal(std::string_view key) const {
    const auto d = decimal(key);
    if (!d) fail(std::string(key) + " missing from the header");
    return *d;
  }

  // Angstrom a count of height: from the DAC's bits, the gain and the
  // piezo constant, or from the header's own factor.
  std::optional<double> z_per_count() const {
    const auto gain = decimal("GainZ");
    const auto piezo = decimal("ZPiezoconst");
    const auto dac = value("DAC-Type");
    // All three keys are needed for this way. If one is absent, or the DAC type does not begin
    // with a usable bit count, the header's own factor is tried below.
    if (gain && piezo && dac) {
      const auto bits = whole_in(dac->substr(0, dac->find("bit")));
      // "16bit" with gain 10 and piezo constant 50 gives 20 / 65536 * 10 * 50, about 0.153
      // angstrom a count.
      if (bits && *bits > 0 && *bits < 64) return 20.0 / std::ldexp(1.0, static_cast<int>(*bits)) * *gain * *piezo;
    }
    if (const auto factor = decimal("Dacto[A]z"); factor && gain) return *factor * *gain;
    return std::nullopt;
  }

 private:
  // Both are borrowed: the file name and the map must outlive the parser.
  const std::string& file_;
  const key_values& keys_;
};

// The quantities of the bitmask, lowest bit first.
std::vector<scan_channel> quantities(std::uint64_t mask, std::optional<double> z_scale) {
  std::vector<scan_channel> out;
  for (int bit = 0; bit < 64; ++bit) {
    // Shifted as unsigned 64-bit, so that even bit 63 is well defined.
    const std::uint64_t value = std::uint64_t{1} << bit;
    if ((mask & value) == 0) continue;
    scan_channel c;
    // Only bit 0, the height, can get a physical unit; the others stay in counts. A mask of 5
    // gives "Z" and "Signal4".
    if (value == 1) {
      c.name = "Z";
      c.unit = z_scale ? "m" : "counts";
      // z_scale is in angstrom, the channel's scale in metres. Without a factor the raw counts
      // pass through unchanged.
      c.scale = z_scale ? *z_scale * angstrom : 1;
    } else {
      c.name = value == 2 ? "Current" : "Signal" + std::to_string(value);
      c.unit = "counts";
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

bool is_createc(std::span<const std::uint8_t> first_bytes) {
  return starts_with(first_bytes, int16_magic) || starts_with(first_bytes, float_magic) ||
         starts_with(first_bytes, packed_magic);
}

scan_header read_createc_header(file_reader& in) {
  // The 8 extra bytes leave room for a DATA mark that begins right at the header's end, together
  // with the byte after it.
  std::string head(static_cast<std::size_t>(createc_header_size + 8), '\0');
  // Cut to what was really read, so a short file leaves no padding zeros to be searched or parsed.
  head.resize(in.read_at(0, {reinterpret_cast<std::uint8_t*>(head.data()), head.size()}));
  const auto first = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
  scan_header h;
  std::size_t text_end = std::min<std::size_t>(head.size(), createc_header_size);
  if (starts_with(first, packed_magic)) {
    h.kind = scan_kind::createc_packed;
    std::size_t mark = head.find("DATA");
    // The word DATA may also stand in the header text, so the search goes on until one is followed
    // by the zlib byte.
    while (mark != std::string::npos && !(mark + 4 < head.size() && static_cast<std::uint8_t>(head[mark + 4]) == zlib_first))
      mark = head.find("DATA", mark + 1);
    if (mark == std::string::npos || mark > static_cast<std::size_t>(createc_header_size))
      throw run_error(scan_fault(in.name(), "no DATA mark before compressed data in the first " +
                                                std::to_string(createc_header_size + 4) + " bytes"));
    text_end = mark;
    // Just past the four letters, at the zlib byte itself, where the inflater has to start.
    h.data_offset = static_cast<std::int64_t>(mark + 4);
  } else {
    // Whatever is neither packed nor 16-bit is taken as float, so the caller must have checked the
    // file with is_createc() first.
    const bool ints = starts_with(first, int16_magic);
    h.kind = ints ? scan_kind::createc_int16 : scan_kind::createc_float;
    h.data_offset = ints ? int16_data : float_data;
  }
  const key_values keys = keys_of(std::string_view(head).substr(0, text_end));
  const createc_parser p(in.name(), keys);
  h.samples = p.whole("Num.X");
  h.lines = p.whole("Num.Y");
  h.width = p.required_decimal("Length x[A]") * angstrom;
  h.height = p.required_decimal("Length y[A]") * angstrom;
  // Without these two keys the file is read as one plane of height.
  const std::int64_t planes = p.value("Channels") ? p.whole("Channels") : 1;
  const std::int64_t mask = p.value("Channelselectval") ? p.whole("Channelselectval") : 1;
  // Checked before the plane lists are built, since the fallback below makes one channel for each
  // plane claimed.
  if (planes < 1 || planes > 64) p.fail("Channels is " + std::to_string(planes) + ": 1 to 64 planes are read");
  if (p.value("ImageYPosMax")) h.lines_recorded = p.whole("ImageYPosMax") - 1;
  h.direction = "down";
  h.top_row_first = true;

  // A zero or negative mask selects no quantities, which leads to the fallback of one channel a
  // plane.
  std::vector<scan_channel> found = quantities(mask > 0 ? static_cast<std::uint64_t>(mask) : 0, p.z_per_count());
  const auto q = static_cast<std::int64_t>(found.size());
  // Mask 3 with 4 planes: Z forward is plane 0, Current forward 1, Z backward 2, Current backward
  // 3. All forward planes come before the backward ones, hence the offset q.
  if (q > 0 && planes == 2 * q) {  // every quantity both ways
    for (scan_channel& c : found) c.backward = true;
    h.channels = found;
    for (std::size_t c = 0; c < h.channels.size(); ++c) h.planes.push_back({c, false, static_cast<std::int64_t>(c)});
    for (std::size_t c = 0; c < h.channels.size(); ++c) h.planes.push_back({c, true, q + static_cast<std::int64_t>(c)});
  } else if (q > 0 && planes == q) {  // forward only
    h.channels = found;
    for (std::size_t c = 0; c < h.channels.size(); ++c) h.planes.push_back({c, false, static_cast<std::int64_t>(c)});
  } else {  // a mask that does not tell: each plane a channel of its own
    for (std::int64_t i = 0; i < planes; ++i) {
      scan_channel c;
      // Only the first plane keeps the name, unit and scale of the lowest bit. Mask 3 with 3
      // planes gives "Z", "Plane2" and "Plane3".
      c.name = i == 0 && !found.empty() ? found[0].name : "Plane" + std::to_string(i + 1);
      c.unit = i == 0 && !found.empty() ? found[0].unit : "counts";
      c.scale = i == 0 && !found.empty() ? found[0].scale : 1;
      h.channels.push_back(c);
      h.planes.push_back({static_cast<std::size_t>(i), false, i});
    }
  }
  return h;
}

// The stream can't be entered in the middle, so everything ahead of the chosen plane is inflated
// and dropped. Inflating stops after `rows` rows, which may be fewer than the plane holds.
void unpack_createc_rows(file_reader& in, const scan_header& h, const plane_choice& p, std::int64_t rows,
                         file_writer& out, const std::function<void(std::int64_t, const std::uint8_t*)>& row) {
  constexpr std::int64_t sample = 4;
  inflater stream(in, h.data_offset);
  const std::int64_t plane = h.samples * h.lines;
  // Stays 0 during the skip, so a fault there is reported as 0 samples of the channel.
  std::int64_t got = 0;  // samples of the plane delivered
  const auto fault = [&](inflater::result r) {
    const std::string what = r == inflater::result::damaged ? "is damaged" : "ends";
    throw run_error(scan_fault(in.name(), "compressed data " + what + " after " + std::to_string(got) + " of " +
                                              std::to_string(h.samples) + " x " + std::to_string(h.lines) +
                                              " samples of channel " + std::to_string(p.index + 1)));
  };
  // The float before the planes, then the planes before this one.
  std::int64_t skip = sample + p.index * plane * sample;
  // For plane 1 of a 256 x 256 scan the skip is 4 + 65536 * 4 = 262148 bytes: four full buffers
  // and a last read of 4 bytes.
  std::vector<std::uint8_t> bytes(std::size_t{64} << 10);
  while (skip > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(skip, static_cast<std::int64_t>(bytes.size())));
    const auto [came, r] = stream.read({bytes.data(), n});
    skip -= static_cast<std::int64_t>(came);
    // A read shorter than asked means the stream has ended or is damaged; it is never retried.
    if (came < n) fault(r);
  }
  // Row by row, straight into the writer's buffer where a row fits there.
  const auto row_bytes = static_cast<std::size_t>(h.samples * sample);
  // The skip buffer now serves as the spare row for when the writer lacks room for a whole one.
  bytes.resize(row_bytes);
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::span<std::uint8_t> room = out.space();
    const bool in_place = room.size() >= row_bytes;
    std::uint8_t* into = in_place ? room.data() : bytes.data();
    const auto [came, result] = stream.read({into, row_bytes});
    // Whole samples only: 1030 bytes of a broken row count as 257. Added before the test so that
    // the message includes the partial row.
    got += static_cast<std::int64_t>(came) / sample;
    if (came < row_bytes) fault(result);
    // Called before the commit or write, while the pointer still surely holds this row; the
    // callback must not keep it.
    row(r, into);
    if (in_place) {
      out.commit(row_bytes);
    } else {
      out.write(into, row_bytes);
    }
  }
}

}  // namespace stm2bmp
