// The rows of --table as CSV or as JSON lines.
#include "report/table.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace stm2bmp {
namespace {

// The row's values in the order of table_columns().
std::vector<std::string> values_of(const table_row& r) {
  std::string warnings;
  for (const std::string& w : r.warnings) {
    if (!warnings.empty()) warnings += "; ";
    warnings += w;
  }
  return {r.source,    r.format,   r.channel, r.direction, r.samples,  r.lines,    r.lines_planned,
          r.width_nm,  r.height_nm, r.z_range, r.sq,        r.sa,       r.z_unit,   r.levelling,
          r.bias_v,    r.setpoint, r.setpoint_unit, r.date, r.picture, warnings};
}

// RFC 4180: a field holding a quote, a comma or a line break is quoted, its
// quotes doubled.
std::string csv_field(const std::string& v) {
  if (v.find_first_of("\",\r\n") == std::string::npos) return v;
  std::string out = "\"";
  for (const char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string csv_line(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += ',';
    line += csv_field(fields[i]);
  }
  return line + "\r\n";
}

// A JSON string: the quote, the backslash and every control character
// escaped; UTF-8 as it is.
std::string json_string(const std::string& v) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      out += "\\u00";
      out += hex[b >> 4];
      out += hex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out + '"';
}

// Whether `v` is a number JSON may hold as it is written (table_number's
// numbers are, but for the infinities and NaN).
bool json_number(const std::string& v) {
  double d;
  const auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), d);
  return !v.empty() && v[0] != '+' && error == std::errc() && end == v.data() + v.size() && std::isfinite(d);
}

// The columns that hold numbers: in JSON, numbers (null where empty).
bool numeric_column(const std::string& name) {
  static const std::vector<std::string> numeric{"samples", "lines", "lines_planned", "width_nm", "height_nm",
                                                "z_range", "Sq",      "Sa",            "bias_V",   "setpoint"};
  return std::find(numeric.begin(), numeric.end(), name) != numeric.end();
}

}  // namespace

const std::vector<std::string>& table_columns() {
  static const std::vector<std::string> columns{
      "source",    "format",  "channel", "direction", "samples",  "lines",         "lines_planned",
      "width_nm",  "height_nm", "z_range", "Sq",        "Sa",       "z_unit",        "levelling",
      "bias_V",    "setpoint", "setpoint_unit", "date", "picture", "warnings"};
  return columns;
}

std::optional<table_kind> table_kind_of(const std::string& name) {
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string ending = name.substr(dot + 1);
  for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ending == "csv") return table_kind::csv;
  if (ending == "json" || ending == "jsonl") return table_kind::json_lines;
  return std::nullopt;
}

std::string table_head(table_kind kind) { return kind == table_kind::csv ? csv_line(table_columns()) : ""; }

std::string table_line(table_kind kind, const table_row& row) {
  const std::vector<std::string> values = values_of(row);
  if (kind == table_kind::csv) return csv_line(values);
  const std::vector<std::string>& names = table_columns();
  std::string line = "{";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) line += ", ";
    line += json_string(names[i]);
    line += ": ";
    if (!numeric_column(names[i]))
      line += json_string(values[i]);
    else
      line += values[i].empty() ? "null" : json_number(values[i]) ? values[i] : json_string(values[i]);
  }
  return line + "}\n";
}

std::string table_number(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.7g", value);
  return buffer;
}

}  // namespace stm2bmp
