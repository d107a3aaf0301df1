// Numbers and blanks of the scan files' text headers.
#include "formats/header_text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace stm2bmp {

// Number parsing for header text is strict: both readers trim blanks, copy the rest into a
// terminated string for the C parser, and accept it only if every character was consumed without a
// range error.
std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<double> decimal_in(std::string_view s) {
  const std::string text(trimmed(s));
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod leaves errno alone on success, so a stale ERANGE would reject a good number.
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // strtod also accepts "inf" and "nan", hence the finite test; "1.5x" stops at the x and gives
  // nothing.
  if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::int64_t> whole_in(std::string_view s) {
  const std::string text(trimmed(s));
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  // Base 10 reads "010" as 10, not octal 8.
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace stm2bmp
