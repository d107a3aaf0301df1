// The median the levelling methods share: the upper one of an even count,
// found in place (the order of `v` is lost).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace stm2bmp {

inline std::int32_t median_of(std::vector<std::int32_t>& v) {
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

}  // namespace stm2bmp
