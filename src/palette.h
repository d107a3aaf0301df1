// The 256 colours a grey byte stands for, in the bitmap's palette (and in a
// PNG's). The default is the grey of every earlier picture: entry g is red,
// green and blue g.
#pragma once

#include <array>
#include <cstdint>

#include "named.h"

namespace stm2bmp {

enum class palette_name { grey, inverted, gold, viridis };

inline constexpr named<palette_name> palette_names[] = {
    {"grey", palette_name::grey},
    {"inverted", palette_name::inverted},
    {"gold", palette_name::gold},
    {"viridis", palette_name::viridis},
};

struct rgb {
  std::uint8_t red, green, blue;
};

using palette = std::array<rgb, 256>;

const palette& colours(palette_name name);

}  // namespace stm2bmp
