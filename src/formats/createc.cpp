// The Createc header: its keys in both forms, the channels from the bitmask,
// the height scale; the compressed data inflated as a stream.
#include "formats/createc.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/header_text.h"
#include "formats/inflate.h"
#include "formats/scan_fault.h"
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

  // The bits of the converters' counts, from DAC-Type ("20bit").
  std::optional<int> bits() const {
    const auto dac = value("DAC-Type");
    if (!dac) return std::nullopt;
    const auto b = whole_in(dac->substr(0, dac->find("bit")));
    if (!b || *b < 1 || *b > 63) return std::nullopt;
    return static_cast<int>(*b);
  }

  // Volts a count: +-10 V in 2^bits counts.
  std::optional<double> volts_per_count() const {
    const auto b = bits();
    if (!b) return std::nullopt;
    return 20.0 / std::ldexp(1.0, *b);
  }

  // Angstrom a count of height: from the volts of a count, the gain and the
  // piezo constant, or from the header's own factor.
  // A scale of 0 or past a double would make every height the same: the
  // heights then stay counts.
  std::optional<double> z_per_count() const {
    const auto gain = decimal("GainZ");
    const auto piezo = decimal("ZPiezoconst");
    const auto usable = [](double scale) { return std::isfinite(scale) && scale != 0; };
    if (const auto volts = volts_per_count(); gain && piezo && volts && usable(*volts * *gain * *piezo))
      return *volts * *gain * *piezo;
    if (const auto factor = decimal("Dacto[A]z"); factor && gain && usable(*factor * *gain)) return *factor * *gain;
    return std::nullopt;
  }

  // Amperes a count of current: the volts of a count over the
  // preamplifier's 10^GainPre volts per ampere. In createc_11nm.dat
  // (20bit, GainPre 9) the current's median of -15799 counts is
  // -3.01e-10 A, beside its SetPoint of 3.00E-10 at a bias of -550 mV.
  std::optional<double> current_per_count() const {
    const auto volts = volts_per_count();
    const auto gain = decimal("GainPre 10^");
    if (!volts || !gain) return std::nullopt;
    const double scale = *volts / std::pow(10.0, *gain);
    if (!std::isfinite(scale) || scale == 0) return std::nullopt;  // a gain past what a double holds
    return scale;
  }

 private:
  // Both are borrowed: the file name and the map must outlive the parser.
  const std::string& file_;
  const key_values& keys_;
};

// The quantities of the bitmask, lowest bit first, in metres and amperes
// where the header gives their scales.
std::vector<scan_channel> quantities(std::uint64_t mask, std::optional<double> z_scale,
                                     std::optional<double> current_scale) {
  std::vector<scan_channel> out;
  for (int bit = 0; bit < 64; ++bit) {
    const std::uint64_t value = std::uint64_t{1} << bit;
    if ((mask & value) == 0) continue;
    if (value == 1) {
      out.push_back({"Z", z_scale ? "m" : "counts", z_scale ? *z_scale * angstrom : 1});
    } else if (value == 2) {
      out.push_back({"Current", current_scale ? "A" : "counts", current_scale.value_or(1)});
    } else {
      out.push_back({"Signal" + std::to_string(value), "counts", 1});
    }
  }
  return out;
}

bool is_int16(std::span<const std::uint8_t> first_bytes) { return starts_with(first_bytes, int16_magic); }
bool is_float(std::span<const std::uint8_t> first_bytes) { return starts_with(first_bytes, float_magic); }
bool is_packed(std::span<const std::uint8_t> first_bytes) { return starts_with(first_bytes, packed_magic); }

scan_header read_createc_header(file_reader& in) {
  std::string head(static_cast<std::size_t>(createc_header_size + 8), '\0');
  head.resize(in.read_at(0, {reinterpret_cast<std::uint8_t*>(head.data()), head.size()}));
  const auto first = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
  scan_header h;
  std::size_t text_end = std::min<std::size_t>(head.size(), createc_header_size);
  if (is_packed(first)) {
    h.kind = &createc_packed_format;
    std::size_t mark = head.find("DATA");
    while (mark != std::string::npos && !(mark + 4 < head.size() && static_cast<std::uint8_t>(head[mark + 4]) == zlib_first))
      mark = head.find("DATA", mark + 1);
    if (mark == std::string::npos || mark > static_cast<std::size_t>(createc_header_size))
      throw run_error(scan_fault(in.name(), "no DATA mark before compressed data in the first " +
                                                std::to_string(createc_header_size + 4) + " bytes"));
    text_end = mark;
    h.data_offset = static_cast<std::int64_t>(mark + 4);
  } else {
    const bool ints = is_int16(first);
    h.kind = ints ? &createc_int16_format : &createc_float_format;
    h.data_offset = ints ? int16_data : float_data;
  }
  const key_values keys = keys_of(std::string_view(head).substr(0, text_end));
  const createc_parser p(in.name(), keys);
  h.samples = p.whole("Num.X");
  h.lines = p.whole("Num.Y");
  h.width = p.required_decimal("Length x[A]") * angstrom;
  h.height = p.required_decimal("Length y[A]") * angstrom;
  const std::int64_t planes = p.value("Channels") ? p.whole("Channels") : 1;
  const std::int64_t mask = p.value("Channelselectval") ? p.whole("Channelselectval") : 1;
  if (planes < 1 || planes > 64) p.fail("Channels is " + std::to_string(planes) + ": 1 to 64 planes are read");
  // The lines scanned: ImageYPosMax - 1 (0 for a scan that recorded none);
  // all of them where the header does not say, or gives no such count.
  h.lines_recorded = h.lines;
  if (p.value("ImageYPosMax"))
    if (const std::int64_t y = p.whole("ImageYPosMax"); y >= 1 && y <= h.lines) h.lines_recorded = y - 1;
  h.direction = "down";

  std::vector<scan_channel> found =
      quantities(mask > 0 ? static_cast<std::uint64_t>(mask) : 0, p.z_per_count(), p.current_per_count());
  const auto q = static_cast<std::int64_t>(found.size());
  // The planes one after the other: from the data on in the file, or past
  // the float before them in the inflated stream (their places only for
  // sizes that will be taken).
  const std::int64_t sample = sample_bytes(h.kind->samples);
  const std::int64_t first_plane = h.kind->unpack ? sample : h.data_offset;
  const std::int64_t plane_bytes = sizes_taken(h.samples, h.lines) ? h.samples * h.lines * sample : 0;
  const auto add = [&](std::size_t c, bool backward, std::int64_t index) {
    h.planes.push_back({c, backward, index, first_plane + index * plane_bytes});
  };
  // Frames: a file of several scans holds each scan's planes in turn, every
  // quantity both ways (or forward only, where ScanXMode is 1 or the count
  // says so), each frame as a file of one scan holds them.
  const auto x_mode = p.value("ScanXMode");
  const bool forward_only = x_mode && whole_in(*x_mode) == std::int64_t{1};
  std::int64_t frames = 1;
  bool both = false;
  if (q > 0 && planes == 2 * q) {  // every quantity both ways
    both = true;
  } else if (q > 0 && planes == q) {  // forward only
  } else if (q > 0 && planes % (2 * q) == 0 && !forward_only) {
    both = true;
    frames = planes / (2 * q);
  } else if (q > 0 && planes % q == 0) {
    frames = planes / q;
  } else {  // a mask that does not tell: each plane a channel of its own
    for (std::int64_t i = 0; i < planes; ++i) {
      scan_channel c;
      c.name = i == 0 && !found.empty() ? found[0].name : "Plane" + std::to_string(i + 1);
      c.unit = i == 0 && !found.empty() ? found[0].unit : "counts";
      c.scale = i == 0 && !found.empty() ? found[0].scale : 1;
      h.channels.push_back(c);
      add(static_cast<std::size_t>(i), false, i);
    }
    return h;
  }
  // The first frame's channels by their names alone, the others' with
  // "frame 2", "frame 3", ... after them ("Z frame 2").
  const std::int64_t per_frame = both ? 2 * q : q;
  for (std::int64_t f = 0; f < frames; ++f) {
    const std::size_t frame_first = h.channels.size();
    for (scan_channel c : found) {
      c.backward = both;
      if (f > 0) c.name += " frame " + std::to_string(f + 1);
      h.channels.push_back(c);
    }
    for (std::int64_t c = 0; c < q; ++c) add(frame_first + static_cast<std::size_t>(c), false, f * per_frame + c);
    if (both)
      for (std::int64_t c = 0; c < q; ++c) add(frame_first + static_cast<std::size_t>(c), true, f * per_frame + q + c);
  }
  return h;
}

// Deflate makes at most 1032 bytes of every byte it reads (a match of 258
// bytes in two bits), so data of n bytes inflate to at most this many times
// as many, and a few more for the stream's last bits.
constexpr std::int64_t most_inflated(std::int64_t compressed) {
  constexpr std::int64_t ratio = 1032;
  return compressed > (std::numeric_limits<std::int64_t>::max() - 1032) / ratio
             ? std::numeric_limits<std::int64_t>::max()
             : compressed * ratio + 1032;
}

// Data that could inflate to this much and still not hold the header's
// planes is refused before it is inflated: below it, inflating is cheap and
// says exactly where the data ends.
constexpr std::int64_t judged_early_from = std::int64_t{64} << 20;

// The compressed data inflated as a stream, as far as plane `p`, whose rows
// go into `out` as they come; then the rest of the stream, to be inflated to
// its end (formats/scan_format.h).
rest_of_data unpack_rows(file_reader& in, const scan_header& h, const plane_choice& p, std::int64_t rows,
                         file_writer& out, const std::function<void(std::int64_t, const std::uint8_t*)>& row) {
  constexpr std::int64_t sample = 4;
  // The float before the planes, then every plane.
  const std::int64_t need = sample * (1 + static_cast<std::int64_t>(h.planes.size()) * h.samples * h.lines);
  const std::int64_t compressed = std::max<std::int64_t>(in.size() - h.data_offset, 0);
  if (const std::int64_t most = most_inflated(compressed); most < need && most >= judged_early_from)
    throw run_error(scan_fault(in.name(), "the header's " + std::to_string(h.planes.size()) + " planes of " +
                                              std::to_string(h.samples) + " x " + std::to_string(h.lines) +
                                              " samples need " + std::to_string(need) + " bytes, more than its " +
                                              std::to_string(compressed) +
                                              " bytes of compressed data can hold (1032 times as many at most): "
                                              "the file is cut or its header is wrong"));
  const auto stream = std::make_shared<inflater>(in, h.data_offset);
  std::int64_t got = 0;  // samples of the plane delivered
  const auto fault = [&](inflater::result r) {
    const std::string what = r == inflater::result::damaged        ? "is damaged"
                             : r == inflater::result::failed_check ? "fails its check"
                                                                   : "ends";
    throw run_error(scan_fault(in.name(), "compressed data " + what + " after " + std::to_string(got) + " of " +
                                              std::to_string(h.samples) + " x " + std::to_string(h.lines) +
                                              " samples of channel " + std::to_string(p.index + 1)));
  };
  // The float before the planes, then the planes before this one.
  std::int64_t skip = p.offset;
  std::vector<std::uint8_t> bytes(std::size_t{64} << 10);
  while (skip > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(skip, static_cast<std::int64_t>(bytes.size())));
    const auto [came, r] = stream->read({bytes.data(), n});
    skip -= static_cast<std::int64_t>(came);
    if (came < n) fault(r);
  }
  // Row by row, straight into the writer's buffer where a row fits there.
  const auto row_bytes = static_cast<std::size_t>(h.samples * sample);
  bytes.resize(row_bytes);
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::span<std::uint8_t> room = out.space();
    const bool in_place = room.size() >= row_bytes;
    std::uint8_t* into = in_place ? room.data() : bytes.data();
    const auto [came, result] = stream->read({into, row_bytes});
    got += static_cast<std::int64_t>(came) / sample;
    if (came < row_bytes) fault(result);
    row(r, into);
    if (in_place) {
      out.commit(row_bytes);
    } else {
      out.write(into, row_bytes);
    }
  }
  // The rest: the stream inflated to its end, which must hold every plane
  // the header gives; cut short after this plane, it leaves it whole.
  const std::int64_t so_far = p.offset + rows * static_cast<std::int64_t>(row_bytes);
  return [&in, stream, so_far, need, samples = h.samples, lines = h.lines,
          planes = h.planes.size()](const std::atomic<bool>& stop) -> std::string {
    std::vector<std::uint8_t> sink(std::size_t{1} << 20);
    std::int64_t inflated = so_far;
    while (!stop) {
      const auto [came, r] = stream->read(sink);
      inflated += static_cast<std::int64_t>(came);
      const std::string after = " after " + std::to_string(inflated) + " of the " + std::to_string(need) +
                                " bytes that the header's " + std::to_string(planes) + " planes of " +
                                std::to_string(samples) + " x " + std::to_string(lines) + " samples need";
      switch (r) {
        case inflater::result::more: continue;
        case inflater::result::damaged:
          throw run_error(scan_fault(in.name(), "compressed data is damaged" + after));
        case inflater::result::failed_check:
          throw run_error(scan_fault(in.name(), "compressed data fails its check at its end, " +
                                                    std::to_string(inflated) +
                                                    " bytes in: it is damaged, and no plane of it can be trusted"));
        case inflater::result::cut:
          return "warning: the file ends inside its compressed data," + after + "; the plane shown is whole";
        case inflater::result::ended:
          if (inflated < need)
            throw run_error(scan_fault(in.name(), "compressed data ends" + after +
                                                      ": the header does not tell how the data is laid out"));
          return "";
      }
    }
    return "";
  };
}

// Rows from the top of the area down, left to right in both directions.
plane_rows createc_rows(const scan_header&, const plane_choice&) { return {false, true}; }

constexpr std::string_view endings[] = {".dat"};

}  // namespace

const scan_format createc_int16_format = {
    .name = "Createc DAT [Parameter] (16-bit integers)",
    .endings = endings,
    .detect = is_int16,
    .signature = int16_magic,
    .read_header = read_createc_header,
    .samples = sample_type::i16le,
    .unpack = nullptr,
    .orientation = createc_rows,
    .sizes = size_rule::at_least,  // spare floats may follow the planes
};

const scan_format createc_float_format = {
    .name = "Createc DAT [Paramet32] (float32)",
    .endings = endings,
    .detect = is_float,
    .signature = float_magic,
    .read_header = read_createc_header,
    .samples = sample_type::f32le,
    .unpack = nullptr,
    .orientation = createc_rows,
    .sizes = size_rule::at_least,
};

const scan_format createc_packed_format = {
    .name = "Createc DAT [Paramco32] (compressed float32)",
    .endings = endings,
    .detect = is_packed,
    .signature = packed_magic,
    .read_header = read_createc_header,
    .samples = sample_type::f32le,
    .unpack = unpack_rows,
    .orientation = createc_rows,
    .sizes = size_rule::streamed,
};

}  // namespace stm2bmp
