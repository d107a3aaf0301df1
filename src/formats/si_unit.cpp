// The SI prefixes and the units the scan files use behind them.
#include "formats/si_unit.h"

#include <optional>

namespace stm2bmp {
namespace {

// The units a prefix is looked for in front of. Few enough that no prefixed
// one is another unit ("Pa" is pascal: "a" is none of these).
constexpr std::string_view bases[] = {"m", "A", "V", "s", "N", "Hz", "W", "Pa", "C", "F", "K", "T", "S", "rad"};

bool is_base(std::string_view u) {
  for (std::string_view b : bases)
    if (u == b) return true;
  return false;
}

struct prefix {
  std::string_view text;
  double factor;
};
constexpr prefix prefixes[] = {
    {"y", 1e-24}, {"z", 1e-21}, {"a", 1e-18},         {"f", 1e-15},         {"p", 1e-12}, {"n", 1e-9},
    {"u", 1e-6},  {"\xC2\xB5", 1e-6} /* micro sign */, {"\xCE\xBC", 1e-6} /* Greek mu */, {"m", 1e-3},
    {"c", 1e-2},  {"d", 1e-1},  {"k", 1e3},           {"M", 1e6},           {"G", 1e9},   {"T", 1e12},
    {"P", 1e15},  {"E", 1e18},
};

// The angstrom, as the letter and as its own sign.
constexpr std::string_view angstroms[] = {"\xC3\x85", "\xE2\x84\xAB"};

std::optional<si_unit> prefixed(std::string_view text) {
  for (std::string_view a : angstroms)
    if (text == a) return si_unit{"m", 1e-10};
  if (is_base(text)) return std::nullopt;
  for (const prefix& p : prefixes)
    if (text.size() > p.text.size() && text.substr(0, p.text.size()) == p.text && is_base(text.substr(p.text.size())))
      return si_unit{std::string(text.substr(p.text.size())), p.factor};
  return std::nullopt;
}

}  // namespace

si_unit read_si_unit(std::string_view text) {
  if (text.empty() || text == "a.u.") return {"", 1};
  if (const std::optional<si_unit> u = prefixed(text)) return *u;
  return {std::string(text), 1};
}

bool has_si_prefix(std::string_view text) { return prefixed(text).has_value(); }

}  // namespace stm2bmp
