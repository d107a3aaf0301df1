// Round lengths and the text of lengths and heights.
#include "picture/quantities.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace stm2bmp {
namespace {

constexpr int lowest_exponent = -15, highest_exponent = 8;

// 10^k for k from -15 to 8, each the double nearest to it.
constexpr std::array<double, 24> powers = {1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9, 1e-8,
                                           1e-7,  1e-6,  1e-5,  1e-4,  1e-3,  1e-2,  1e-1,  1e0,
                                           1e1,   1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8};

double power_of_ten(int k) { return powers[static_cast<std::size_t>(k - lowest_exponent)]; }

// The prefixes of every third power from 10^-15 to 10^6.
constexpr std::array<std::string_view, 8> prefixes = {"f", "p", "n", "\u00B5", "m", "", "k", "M"};

std::string_view prefix_of(int exponent) {
  return prefixes[static_cast<std::size_t>((exponent - lowest_exponent) / 3)];
}

// The SI units that take a prefix.
bool takes_prefix(const std::string& unit) {
  constexpr std::string_view si[] = {"m", "A", "V", "Hz", "N", "s", "W", "F", "T", "S", "C", "Pa", "J", "K"};
  return std::find(std::begin(si), std::end(si), unit) != std::end(si);
}

// `value` with `places` digits after the point; zero as "0", a minus sign
// for a value that stays below zero once rounded.
std::string fixed(double value, int places) {
  if (value == 0) return "0";
  char text[64];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, places);
  std::string s(text, error == std::errc() ? end : text);
  if (s.empty() || s[0] != '-') return s;
  if (s.find_first_not_of("-0.") == std::string::npos) return s.substr(1);  // -0.00
  return "\u2212" + s.substr(1);
}

// Three significant digits in whatever notation is the shorter.
std::string general(double value) {
  if (value == 0) return "0";
  char text[64];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value < 0 ? -value : value,
                                          std::chars_format::general, 3);
  const std::string s(text, error == std::errc() ? end : text);
  return value < 0 ? "\u2212" + s : s;
}

std::string with_unit(const std::string& number, std::string_view prefix, const std::string& unit) {
  if (unit.empty() && prefix.empty()) return number;
  return number + " " + std::string(prefix) + unit;
}

}  // namespace

double round_length::metres() const { return mantissa * power_of_ten(exponent); }

round_length round_length_near(double target) {
  round_length best{1, lowest_exponent};
  if (!(target > 0)) return best;
  double best_ratio = 0;
  for (int k = lowest_exponent; k <= highest_exponent; ++k)
    for (const int m : {1, 2, 5}) {
      const round_length l{m, k};
      const double c = l.metres();
      // How far apart by ratio: 1 where they are equal. The later of two
      // equally near is the larger.
      const double ratio = std::max(c / target, target / c);
      if (best_ratio == 0 || !(ratio > best_ratio)) {
        best = l;
        best_ratio = ratio;
      }
    }
  return best;
}

std::string length_label(const round_length& length) {
  // The exponent as a prefix's power and 1, 10 or 100: 5 x 10^-10 is 500 p.
  const int k = length.exponent - lowest_exponent;
  const int shift = k % 3, prefix = length.exponent - shift;
  int number = length.mantissa;
  for (int i = 0; i < shift; ++i) number *= 10;
  return std::to_string(number) + " " + std::string(prefix_of(prefix)) + "m";
}

range_labels height_labels(double low, double high, const std::string& unit) {
  const double largest = std::max(low < 0 ? -low : low, high < 0 ? -high : high);
  if (!takes_prefix(unit)) return {with_unit(general(low), "", unit), with_unit(general(high), "", unit)};
  // The prefix whose power is the largest at or below the larger end, once
  // that end is rounded to three digits.
  int prefix = 0;
  if (largest > 0) {
    prefix = lowest_exponent;
    for (int p = lowest_exponent; p <= 6; p += 3)
      if (power_of_ten(p) <= largest) prefix = p;
    if (prefix < 6 && largest / power_of_ten(prefix) >= 999.5) prefix += 3;
  }
  const double scale = power_of_ten(prefix);
  const double scaled = largest / scale;
  const int places = scaled >= 99.95 ? 0 : scaled >= 9.995 ? 1 : 2;
  return {with_unit(fixed(low / scale, places), prefix_of(prefix), unit),
          with_unit(fixed(high / scale, places), prefix_of(prefix), unit)};
}

}  // namespace stm2bmp
