// The table's rows as text: RFC 4180's quoting and CRLF, JSON's escapes and
// numbers, the fixed columns, the endings that choose the kind.
#include "report/table.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using stm2bmp::table_kind;

stm2bmp::table_row a_row() {
  stm2bmp::table_row r;
  r.source = "a \"b\", c.sxm";
  r.format = "Nanonis SXM";
  r.channel = "Z\nline";
  r.direction = "forward";
  r.samples = "160";
  r.lines = "100";
  r.lines_planned = "160";
  r.width_nm = "10";
  r.z_range = "3.4e-10";
  r.sq = "8e-11";
  r.sa = "7e-11";
  r.z_unit = "\xc2\xb5m";  // UTF-8 as it is
  r.levelling = "plane (auto)";
  r.bias_v = "-0.5";
  r.setpoint = "inf";  // not a number JSON holds
  r.date = "2000-01-01 00:00:00";
  r.picture = "a\\b.png";
  r.warnings = {"warning: one", "warning: two\ttabbed"};
  return r;
}

}  // namespace

TEST(table, the_columns_are_fixed_and_name_their_units) {
  EXPECT_EQ(stm2bmp::table_head(table_kind::csv),
            "source,format,channel,direction,samples,lines,lines_planned,width_nm,height_nm,z_range,Sq,Sa,z_unit,"
            "levelling,bias_V,setpoint,setpoint_unit,date,picture,warnings\r\n");
  EXPECT_EQ(stm2bmp::table_head(table_kind::json_lines), "");
}

TEST(table, a_csv_row_quotes_as_rfc_4180_says) {
  EXPECT_EQ(stm2bmp::table_line(table_kind::csv, a_row()),
            "\"a \"\"b\"\", c.sxm\",Nanonis SXM,\"Z\nline\",forward,160,100,160,10,,3.4e-10,8e-11,7e-11,\xc2\xb5m,"
            "plane (auto),-0.5,inf,,2000-01-01 00:00:00,a\\b.png,warning: one; warning: two\ttabbed\r\n");
  EXPECT_EQ(stm2bmp::table_line(table_kind::csv, {}), std::string(19, ',') + "\r\n");
}

TEST(table, a_json_line_escapes_its_strings_and_writes_numbers_as_numbers) {
  EXPECT_EQ(stm2bmp::table_line(table_kind::json_lines, a_row()),
            "{\"source\": \"a \\\"b\\\", c.sxm\", \"format\": \"Nanonis SXM\", \"channel\": \"Z\\u000aline\", "
            "\"direction\": \"forward\", \"samples\": 160, \"lines\": 100, \"lines_planned\": 160, \"width_nm\": 10, "
            "\"height_nm\": null, \"z_range\": 3.4e-10, \"Sq\": 8e-11, \"Sa\": 7e-11, \"z_unit\": \"\xc2\xb5m\", "
            "\"levelling\": \"plane (auto)\", \"bias_V\": -0.5, \"setpoint\": \"inf\", \"setpoint_unit\": \"\", "
            "\"date\": \"2000-01-01 00:00:00\", \"picture\": \"a\\\\b.png\", "
            "\"warnings\": \"warning: one; warning: two\\u0009tabbed\"}\n");
}

TEST(table, numbers_have_seven_digits_at_most) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"}, {1.5, "1.5"}, {-0.55, "-0.55"}, {3e-11, "3e-11"}, {11.250340000001, "11.25034"},
      {1234567.8, "1234568"}, {2.383829123e-11, "2.383829e-11"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(stm2bmp::table_number(value), text) << value;
}

TEST(table, the_ending_chooses_the_kind) {
  const std::pair<const char*, std::optional<table_kind>> cases[] = {
      {"t.csv", table_kind::csv},         {"dir.x/T.CSV", table_kind::csv}, {"t.json", table_kind::json_lines},
      {"t.JsonL", table_kind::json_lines}, {"t.txt", std::nullopt},         {"csv", std::nullopt},
      {"t.csv.gz", std::nullopt}};
  for (const auto& [name, kind] : cases) EXPECT_EQ(stm2bmp::table_kind_of(name), kind) << name;
}
