// Small helpers for the text headers of scan files: numbers read strictly,
// blanks trimmed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace stm2bmp {

std::string_view trimmed(std::string_view s);
// The whole of `s` (blanks around it aside) as a number, or nothing.
std::optional<double> decimal_in(std::string_view s);
std::optional<std::int64_t> whole_in(std::string_view s);
// `s` in lower case (ASCII letters only).
std::string lower(std::string_view s);

}  // namespace stm2bmp
