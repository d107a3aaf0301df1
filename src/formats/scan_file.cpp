// The formats told apart, the channel chosen, and the two passes over a plane.
#include "formats/scan_file.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "formats/createc.h"
#include "formats/header_text.h"
#include "formats/sxm.h"
#include "io/errors.h"
#include "messages.h"

namespace stm2bmp {
namespace {

constexpr std::int64_t most_samples = 32767;  // per line and lines: what the stages take
constexpr std::int64_t fewest_lines = 2;

bool ends_with(const std::string& name, std::string_view ending) {
  return name.size() >= ending.size() && lower(name.substr(name.size() - ending.size())) == ending;
}

std::int64_t sample_bytes(scan_kind kind) { return kind == scan_kind::createc_int16 ? 2 : 4; }

// The rows of one plane as stored, each as floats left to right.
class row_source {
 public:
  row_source(file_reader& in, std::int64_t base, scan_kind kind, std::int64_t samples, bool mirror)
      : in_(in), base_(base), kind_(kind), samples_(samples), mirror_(mirror),
        bytes_(static_cast<std::size_t>(samples * sample_bytes(kind))) {}

  void read(std::int64_t row, std::vector<float>& into) {
    const std::int64_t at = base_ + row * static_cast<std::int64_t>(bytes_.size());
    if (in_.read_at(at, bytes_) < bytes_.size())
      throw run_error(scan_fault(in_.name(), "the file ends inside line " + std::to_string(row + 1) +
                                                 " of the plane: it changed while it was read"));
    const std::uint8_t* b = bytes_.data();
    const auto n = static_cast<std::size_t>(samples_);
    into.resize(n);
    switch (kind_) {
      case scan_kind::nanonis:
        for (std::size_t i = 0; i < n; ++i) {
          std::uint32_t v;
          std::memcpy(&v, b + 4 * i, 4);
          if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
          into[i] = std::bit_cast<float>(v);
        }
        break;
      case scan_kind::createc_int16:
        for (std::size_t i = 0; i < n; ++i) {
          // Two's complement counts, low byte first.
          const auto v = static_cast<std::uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
          into[i] = static_cast<float>(static_cast<std::int16_t>(v));
        }
        break;
      case scan_kind::createc_float:
      case scan_kind::createc_packed:
        for (std::size_t i = 0; i < n; ++i) {
          std::uint32_t v;
          std::memcpy(&v, b + 4 * i, 4);
          if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
          into[i] = std::bit_cast<float>(v);
        }
        break;
    }
    if (mirror_) std::reverse(into.begin(), into.end());
  }

 private:
  file_reader& in_;
  std::int64_t base_;
  scan_kind kind_;
  std::int64_t samples_;
  bool mirror_;
  std::vector<std::uint8_t> bytes_;
};

// What pass 1 finds over the rows it is shown.
struct survey {
  std::int64_t kept = 0;       // rows up to the last with a finite sample
  std::int64_t nonfinite = 0;  // non-finite samples in those rows
  std::int64_t seen_nonfinite = 0;
  double zmin = std::numeric_limits<double>::infinity();
  double zmax = -std::numeric_limits<double>::infinity();

  void add(std::int64_t row, const std::vector<float>& z) {
    bool any = false;
    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    for (const float v : z) {
      if (!std::isfinite(v)) {
        ++seen_nonfinite;
        continue;
      }
      any = true;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    if (!any) return;
    zmin = std::min(zmin, double{lo});
    zmax = std::max(zmax, double{hi});
    kept = row + 1;
    nonfinite = seen_nonfinite;
  }
};

// The lines a pass looks at: those the header says were scanned, where it says.
std::int64_t lines_to_read(const scan_header& h) {
  return h.lines_recorded >= 0 && h.lines_recorded < h.lines ? h.lines_recorded : h.lines;
}

std::int64_t plane_base(const scan_header& h, const plane_choice& p) {
  return h.data_offset + p.index * h.samples * h.lines * sample_bytes(h.kind);
}

// A height as 16 bits: q = round((z - zmin) x 65535 / (zmax - zmin)), half
// away from zero; x - its whole part is exact below 2^16.
std::uint16_t height_of(float z, double zmin, double range) {
  if (!std::isfinite(z) || range == 0) return 0;
  const double x = (double{z} - zmin) * 65535 / range;
  auto q = static_cast<std::uint32_t>(x);
  if (x - static_cast<double>(q) >= 0.5) ++q;
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(q, 65535));
}

}  // namespace

std::string scan_fault(const std::string& file, const std::string& fault) { return text::escaped(file) + ": " + fault; }

bool is_scan_operand(const std::string& operand) {
  return ends_with(operand, ".sxm") || ends_with(operand, ".dat") || operand.find('/') != std::string::npos;
}

const char* format_name(scan_kind kind) {
  switch (kind) {
    case scan_kind::nanonis: return "Nanonis SXM (big-endian float32)";
    case scan_kind::createc_int16: return "Createc DAT [Parameter] (16-bit integers)";
    case scan_kind::createc_float: return "Createc DAT [Paramet32] (float32)";
    case scan_kind::createc_packed: return "Createc DAT [Paramco32] (compressed float32)";
  }
  return "";
}

scan_header read_scan_header(file_reader& in) {
  std::uint8_t first[32] = {};
  const std::size_t got = in.read_at(0, first);
  const std::span<const std::uint8_t> bytes(first, got);
  scan_header h;
  if (is_sxm(bytes)) {
    h = read_sxm_header(in);
  } else if (is_createc(bytes)) {
    h = read_createc_header(in);
  } else {
    throw run_error(scan_fault(in.name(), "not a scan file this program reads (it starts neither with "
                                          ":NANONIS_VERSION: nor with [Parameter], [Paramet32] or [Paramco32])"));
  }
  if (h.samples < 1 || h.samples > most_samples || h.lines < fewest_lines || h.lines > most_samples)
    throw run_error(scan_fault(in.name(), "the header gives " + std::to_string(h.samples) + " x " +
                                              std::to_string(h.lines) + " samples: 1 to " +
                                              std::to_string(most_samples) + " samples by " +
                                              std::to_string(fewest_lines) + " to " +
                                              std::to_string(most_samples) + " lines are read"));
  if (h.kind != scan_kind::createc_packed) {
    const std::int64_t need = static_cast<std::int64_t>(h.planes.size()) * h.samples * h.lines * sample_bytes(h.kind);
    const std::int64_t have = std::max<std::int64_t>(in.size() - h.data_offset, 0);
    // A Nanonis file is exactly its planes; a Createc one may hold spare floats after them.
    if (h.kind == scan_kind::nanonis ? have != need : have < need)
      throw run_error(scan_fault(in.name(), "the file holds " + std::to_string(have) +
                                                " bytes of data, the header's channels need " + std::to_string(need)));
  }
  return h;
}

plane_choice choose_plane(const scan_header& h, const std::string& channel, char bias, const std::string& file) {
  const bool backward = bias == 'b';
  std::string names;
  for (const scan_channel& c : h.channels) names += (names.empty() ? "" : ", ") + c.name;
  std::size_t wanted = 0;
  if (!channel.empty()) {
    const auto at = std::find_if(h.channels.begin(), h.channels.end(),
                                 [&](const scan_channel& c) { return lower(c.name) == lower(channel); });
    if (at == h.channels.end())
      throw run_error(scan_fault(file, "no channel named '" + channel + "'; it has " + names));
    wanted = static_cast<std::size_t>(at - h.channels.begin());
  }
  for (const plane_choice& p : h.planes)
    if (p.channel == wanted && p.backward == backward) return p;
  throw run_error(scan_fault(file, "channel " + h.channels[wanted].name + " has no " +
                                       (backward ? "backward" : "forward") + " plane"));
}

bool needs_scratch(const scan_header& h) { return h.kind == scan_kind::createc_packed; }

plane_summary write_scan_image(file_reader& in, const scan_header& h, const plane_choice& p, file_writer& image,
                               scratch_file* scratch) {
  const std::int64_t rows = lines_to_read(h);
  file_reader* from = &in;
  std::int64_t base = plane_base(h, p);
  if (needs_scratch(h)) {
    unpack_createc_rows(in, h, p, rows, scratch->out);
    scratch->out.close();
    from = &scratch->back;
    base = 0;
  }
  // Nanonis stores backward rows right to left; Createc left to right.
  const bool mirror = p.backward && h.kind == scan_kind::nanonis;
  row_source source(*from, base, h.kind, h.samples, mirror);
  std::vector<float> z;
  survey s;
  for (std::int64_t r = 0; r < rows; ++r) {
    source.read(r, z);
    s.add(r, z);
  }
  const std::string plane = h.channels[p.channel].name + (p.backward ? " backward" : " forward");
  if (s.kept == 0) throw run_error(scan_fault(in.name(), "the plane " + plane + " holds no finite height"));
  if (s.kept < fewest_lines)
    throw run_error(scan_fault(in.name(), "only 1 of " + std::to_string(h.lines) + " lines of the plane " + plane +
                                              " was scanned: a picture needs 2"));

  const double range = s.zmax - s.zmin;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(2 * h.samples));
  for (std::int64_t i = 0; i < s.kept; ++i) {
    source.read(h.top_row_first ? s.kept - 1 - i : i, z);
    for (std::size_t j = 0; j < z.size(); ++j) {
      const std::uint16_t q = height_of(z[j], s.zmin, range);
      out[2 * j] = static_cast<std::uint8_t>(q >> 8);
      out[2 * j + 1] = static_cast<std::uint8_t>(q & 0xFF);
    }
    image.write(out.data(), out.size());
  }
  return {s.kept, s.nonfinite, s.zmin, s.zmax};
}

std::int64_t lines_scanned(file_reader& in, const scan_header& h) {
  if (h.kind != scan_kind::nanonis) return lines_to_read(h);
  row_source source(in, plane_base(h, h.planes.front()), h.kind, h.samples, false);
  std::vector<float> z;
  survey s;
  for (std::int64_t r = 0; r < h.lines; ++r) {
    source.read(r, z);
    s.add(r, z);
  }
  return s.kept;
}

}  // namespace stm2bmp
