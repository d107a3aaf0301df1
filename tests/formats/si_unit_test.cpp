// Units as the scan files write them: each prefix parted from its unit,
// and what is no prefix left alone.
#include "formats/si_unit.h"

#include <gtest/gtest.h>

#include <string>

TEST(si_unit, prefixes_are_parted_from_their_units) {
  struct unit_case {
    std::string text, base;
    double factor;
    bool prefixed;
  };
  const unit_case cases[] = {
      {"m", "m", 1, false},          {"nm", "m", 1e-9, true},       {"pm", "m", 1e-12, true},
      {"\xC2\xB5m", "m", 1e-6, true}, {"\xCE\xBCm", "m", 1e-6, true}, {"um", "m", 1e-6, true},
      {"mm", "m", 1e-3, true},       {"\xC3\x85", "m", 1e-10, true}, {"\xE2\x84\xAB", "m", 1e-10, true},
      {"A", "A", 1, false},          {"nA", "A", 1e-9, true},       {"fA", "A", 1e-15, true},
      {"mV", "V", 1e-3, true},       {"kHz", "Hz", 1e3, true},      {"Hz", "Hz", 1, false},
      {"Pa", "Pa", 1, false},        {"MPa", "Pa", 1e6, true},      {"T", "T", 1, false},
      {"mT", "T", 1e-3, true},       {"GHz", "Hz", 1e9, true},
      // No unit, and units it does not know: as they are.
      {"", "", 1, false},            {"a.u.", "", 1, false},        {"deg", "deg", 1, false},
      {"min", "min", 1, false},      {"m^-1", "m^-1", 1, false},    {"N/m", "N/m", 1, false},
      {"xm", "xm", 1, false},        {"nmm", "nmm", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const stm2bmp::si_unit u = stm2bmp::read_si_unit(c.text);
    EXPECT_EQ(u.base, c.base);
    EXPECT_DOUBLE_EQ(u.factor, c.factor);
    EXPECT_EQ(stm2bmp::has_si_prefix(c.text), c.prefixed);
  }
}
