// Units as scan files write them: an SI prefix parted from its unit.
#pragma once

#include <string>
#include <string_view>

namespace stm2bmp {

struct si_unit {
  std::string base;  // "m", "A", ...; "" for no unit
  double factor = 1;  // what one of the unit as written is worth in `base`
};

// A unit's UTF-8 text read: "nm" is {"m", 1e-9}, "pA" {"A", 1e-12}, "µm"
// {"m", 1e-6} (also "um"), "Å" {"m", 1e-10}, "m" {"m", 1}; "" and "a.u."
// are no unit. A unit it does not know stays as it is, at 1 ("deg").
si_unit read_si_unit(std::string_view text);

// Whether `text` is a unit it knows behind an SI prefix ("nm", "mV", "Å";
// not "m", "deg" or "a.u.").
bool has_si_prefix(std::string_view text);

}  // namespace stm2bmp
