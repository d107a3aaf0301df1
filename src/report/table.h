// The rows of --table: what each picture of a batch shows, one row a
// picture, as CSV (RFC 4180: every field quoted where it must be, CRLF line
// ends) or as JSON lines (one object a line, the same names). The columns
// are fixed, in a fixed order, whatever the scans hold; a column whose unit
// differs from scan to scan has the unit in a column beside it:
//
//   source         the scan file, or a pair's image number
//   format         the format as --info names it; "scan pair" for a pair
//   channel        the channel drawn; empty for a pair
//   direction      forward or backward
//   samples        per line
//   lines          lines in the picture (those scanned)
//   lines_planned  lines the scan was to have
//   width_nm, height_nm
//                  the picture's area; empty where the sizes are not lengths
//                  (a pair, whose sizes are the samples and lines)
//   z_range, Sq, Sa
//                  the range of the levelled heights, their root mean square
//                  roughness and mean absolute roughness, in z_unit
//   z_unit         the channel's unit (m, A, ...); "counts" for a pair
//   levelling      as the picture's labels say it
//   bias_V         empty where the header gives none
//   setpoint, setpoint_unit
//                  the set-point and its unit (A for a current)
//   date           YYYY-MM-DD HH:MM:SS, as the header says it
//   picture        the picture's name
//   warnings       what the conversion warned of, "; " between two
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace stm2bmp {

// A picture as a row of the table: every value is text already, in UTF-8,
// empty where there is none.
struct table_row {
  std::string source, format, channel, direction;
  std::string samples, lines, lines_planned;
  std::string width_nm, height_nm;
  std::string z_range, sq, sa, z_unit;
  std::string levelling;
  std::string bias_v, setpoint, setpoint_unit, date;
  std::string picture;
  std::vector<std::string> warnings;
};

// The names of the columns, in their order.
const std::vector<std::string>& table_columns();

enum class table_kind { csv, json_lines };

// The kind a table's name asks for: .csv, or .json or .jsonl (any case);
// none for another ending.
std::optional<table_kind> table_kind_of(const std::string& name);

// The first line of a CSV table (its column names); nothing for JSON lines.
std::string table_head(table_kind kind);

// One row, with its line end.
std::string table_line(table_kind kind, const table_row& row);

// A number as the table writes it: up to 7 significant digits, no
// trailing zeros ("1.5", "2.5e-10"); the C locale's point always.
std::string table_number(double value);

}  // namespace stm2bmp
