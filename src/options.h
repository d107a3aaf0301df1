// What one run of the converter is asked to do, from the command line to the
// stages. The default value is the program as it has always run: ask for the
// image number and the direction, and convert that one image.
#pragma once

#include <optional>
#include <string>

namespace stm2bmp {

// The two answers of the dialogue.
struct answers {
  std::string stmnum;  // the image number exactly as given
  char bias = 'f';     // 'f' forward or 'b' backward image
};

struct options {
  // Given on the command line; without them the dialogue asks.
  std::optional<answers> given;
};

}  // namespace stm2bmp
