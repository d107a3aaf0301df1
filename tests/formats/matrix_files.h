// Small Omicron MATRIX files made from the layout (src/formats/matrix.h):
// an image file and its parameter log, for the tests and the fuzz seeds.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace matrix_files {

using bytes = std::vector<std::uint8_t>;

inline void put_u32(bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_f64(bytes& out, double v) {
  const auto u = std::bit_cast<std::uint64_t>(v);
  put_u32(out, static_cast<std::uint32_t>(u));
  put_u32(out, static_cast<std::uint32_t>(u >> 32));
}
inline void put_tag(bytes& out, const std::string& tag) {
  for (char c : tag) out.push_back(static_cast<std::uint8_t>(c));
}
// ASCII as UTF-16LE, after its count of units.
inline void put_text(bytes& out, const std::string& text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  for (char c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
}

// A typed value.
struct value {
  std::string tag;  // GNOL, LOOB, BUOD, GRTS
  double number = 0;
  std::string text;
};
inline value integer(std::int32_t v) { return {"GNOL", static_cast<double>(v), {}}; }
inline value boolean(bool v) { return {"LOOB", v ? 1.0 : 0.0, {}}; }
inline value real(double v) { return {"BUOD", v, {}}; }
inline value text(const std::string& v) { return {"GRTS", 0, v}; }

inline void put_value(bytes& out, const value& v) {
  put_tag(out, v.tag);
  if (v.tag == "GNOL") put_u32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(v.number)));
  if (v.tag == "LOOB") put_u32(out, v.number != 0 ? 1 : 0);
  if (v.tag == "BUOD") put_f64(out, v.number);
  if (v.tag == "GRTS") put_text(out, v.text);
}

// A block: id, length, a time (for the ids that have one), content.
inline void put_block(bytes& out, const std::string& id, const bytes& content, bool timed = true) {
  put_tag(out, id);
  put_u32(out, static_cast<std::uint32_t>(content.size()));
  if (timed) {
    put_u32(out, 1605085646);  // 2020-11-11
    put_u32(out, 0);
  }
  for (std::uint8_t b : content) out.push_back(b);
}

// What the two files say of a scan.
struct scan {
  std::int32_t points = 3, lines = 2;
  bool x_retrace = true, y_retrace = false;
  double width = 3e-9, height = 2e-9;
  std::string channel = "Z", unit = "m";
  std::string function = "TFF_Linear1D";
  std::vector<std::pair<std::string, double>> parameters = {{"Factor", 1e12}, {"Offset", 0}};
  std::int64_t intended = -1;  // as the CSED block says; -1: from the sizes
  std::int64_t captured = -1;  // -1: all intended
  std::string type = "SI32";
  bool recorded = true;  // a FERB names the image
  std::vector<std::string> others = {};  // images recorded with it (the same scan's other channels)
  // XYScanner's properties replaced or (nothing) left out.
  std::vector<std::pair<std::string, std::optional<value>>> scanner = {};

  std::int64_t intended_samples() const {
    return intended >= 0 ? intended
                         : std::int64_t{points} * (x_retrace ? 2 : 1) * lines * (y_retrace ? 2 : 1);
  }
  std::int64_t captured_samples() const { return captured >= 0 ? captured : intended_samples(); }
};

// The image file with these samples in time order (the first `captured`).
inline bytes image_file(const scan& s, const std::vector<std::int32_t>& samples) {
  bytes description(20, 0);
  put_u32(description, static_cast<std::uint32_t>(s.intended_samples()));
  put_u32(description, static_cast<std::uint32_t>(s.captured_samples()));
  put_text(description, s.type);
  for (std::uint32_t v : {4u, 1u, 0u}) put_u32(description, v);
  put_u32(description, static_cast<std::uint32_t>(s.intended_samples()));
  bytes data;
  for (std::int64_t i = 0; i < s.captured_samples() && i < static_cast<std::int64_t>(samples.size()); ++i)
    put_u32(data, static_cast<std::uint32_t>(samples[static_cast<std::size_t>(i)]));
  bytes inner(4, 0);
  put_block(inner, "CSED", description, false);
  put_block(inner, "ATAD", data, false);
  bytes out;
  put_tag(out, "ONTMATRX0101");
  put_block(out, "TLKB", inner);
  return out;
}

// The samples in time order of the planes as a picture shows them (rows top
// first, each left to right): trace up, retrace up, trace down, retrace
// down, as the scan has them.
inline std::vector<std::int32_t> time_order(const scan& s, const std::vector<std::vector<std::int32_t>>& planes) {
  std::vector<std::int32_t> out;
  const auto p = static_cast<std::size_t>(s.points);
  const std::size_t per_frame = s.x_retrace ? 2 : 1;
  for (std::size_t frame = 0; frame < (s.y_retrace ? 2u : 1u); ++frame)
    for (std::int32_t i = 0; i < s.lines; ++i) {
      const auto row = static_cast<std::size_t>(frame == 0 ? s.lines - 1 - i : i);  // up: bottom line first
      const std::vector<std::int32_t>& trace = planes[frame * per_frame];
      out.insert(out.end(), trace.begin() + static_cast<std::ptrdiff_t>(row * p),
                 trace.begin() + static_cast<std::ptrdiff_t>((row + 1) * p));
      if (!s.x_retrace) continue;
      const std::vector<std::int32_t>& retrace = planes[frame * per_frame + 1];
      for (std::size_t j = p; j-- > 0;) out.push_back(retrace[row * p + j]);
    }
  return out;
}

inline void put_property(bytes& out, const std::string& name, const std::string& unit, const value& v) {
  put_text(out, name);
  put_text(out, unit);
  put_u32(out, 0);
  put_value(out, v);
}

inline void put_change(bytes& out, const std::string& instance, const std::string& property, const value& v) {
  bytes c(4, 0);
  put_text(c, instance);
  put_text(c, property);
  put_text(c, "Meter");
  put_u32(c, 0);
  put_value(c, v);
  put_block(out, "DOMP", c);
}

inline void put_record(bytes& out, const std::string& image) {
  bytes c(4, 0);
  put_text(c, image);
  put_block(out, "FERB", c);
}

// The parameter log of an experiment that wrote `image` (its name without a
// folder). The width it starts with, and the width and points it ends with,
// are not the image's: only the state at the image's record is. Without the
// record, it ends with 7e-9 m wide and the image's points.
inline bytes parameter_file(const scan& s, const std::string& image) {
  bytes out;
  put_tag(out, "ONTMATRX0101");
  {
    bytes c;
    put_text(c, "MATRIX");
    put_text(c, "V3.2.3");
    put_block(out, "ATEM", c);
  }
  {
    std::vector<std::pair<std::string, std::optional<value>>> scanner = {
        {"Angle", integer(0)},           {"Points", integer(s.points)},       {"Lines", integer(s.lines)},
        {"Width", real(99e-9)},          {"Height", real(s.height)},          {"X_Retrace", boolean(s.x_retrace)},
        {"Y_Retrace", boolean(s.y_retrace)}};
    for (const auto& [name, v] : s.scanner) {
      bool found = false;
      for (auto& [n, old] : scanner)
        if (n == name) {
          old = v;
          found = true;
        }
      if (!found) scanner.emplace_back(name, v);
    }
    bytes c(4, 0);
    put_u32(c, 2);
    put_text(c, "Regulator");
    put_u32(c, 1);
    put_property(c, "Setpoint_1", "Ampere", real(1e-10));
    put_text(c, "XYScanner");
    std::uint32_t count = 0;
    for (const auto& [name, v] : scanner) count += v ? 1 : 0;
    put_u32(c, count);
    for (const auto& [name, v] : scanner)
      if (v) put_property(c, name, "--", *v);
    put_block(out, "APEE", c);
  }
  {
    // The channel table: Z(t) beside the channel, with another scale, and
    // the current (I, in nanoamperes a count) where the channel is not I.
    std::vector<std::pair<std::uint32_t, std::string>> channels = {{2, s.channel + "(t)"}, {14, s.channel}};
    if (s.channel != "I") channels.emplace_back(13, "I");
    bytes table(8, 0);
    put_u32(table, 1);
    table.insert(table.end(), 16, 0);
    put_text(table, "Default::Clock1::t1");
    put_text(table, "linear");
    put_u32(table, static_cast<std::uint32_t>(channels.size()));
    for (const auto& [number, name] : channels) {
      put_u32(table, 0);
      put_u32(table, number);
      table.insert(table.end(), 8, 0);
      put_text(table, name);
      put_text(table, number == 13 ? "A" : s.unit);
    }
    bytes functions;
    put_u32(functions, 0);
    put_u32(functions, 2);
    put_text(functions, "TFF_Linear1D");
    put_text(functions, s.unit);
    put_u32(functions, 2);
    put_text(functions, "Factor");
    put_value(functions, real(1));
    put_text(functions, "Offset");
    put_value(functions, real(0));
    put_u32(functions, 0);
    put_u32(functions, 14);
    put_text(functions, s.function);
    put_text(functions, s.unit);
    put_u32(functions, static_cast<std::uint32_t>(s.parameters.size()));
    for (const auto& [name, v] : s.parameters) {
      put_text(functions, name);
      put_value(functions, real(v));
    }
    put_u32(functions, 0);
    put_u32(functions, 13);
    put_text(functions, "TFF_Linear1D");
    put_text(functions, "A");
    put_u32(functions, 1);
    put_text(functions, "Factor");
    put_value(functions, real(1e9));
    bytes c(4, 0);
    put_block(c, "TCID", table, false);
    put_block(c, "SCHC", bytes(4, 0), false);
    put_block(c, "REFX", functions, false);
    put_block(out, "YSCC", c);
  }
  put_record(out, "other--1_1.Z_mtrx");
  put_change(out, "XYScanner", "Width", real(s.width));
  put_change(out, "Regulator", "Setpoint_1", real(2e-10));
  if (s.recorded) put_record(out, image);
  for (const std::string& other : s.others) put_record(out, other);
  put_change(out, "XYScanner", "Width", real(7e-9));
  if (s.recorded) put_change(out, "XYScanner", "Points", integer(s.points + 1));
  put_block(out, "DEOE", {});
  return out;
}

}  // namespace matrix_files
