// The command line: the arguments parsed once into an `options` value, or a
// text to show; then the run.
//
//   stm2bmp [OPTIONS]                ask for the image number and the direction
//   stm2bmp [OPTIONS] NUMBER f|b     take both answers from the arguments
//   stm2bmp [OPTIONS] NUMBER... f|b  a batch: every number, one direction
//   stm2bmp [OPTIONS] --all f|b      a batch of every scan in the folder
//   stm2bmp --help | --version
//
// OPTIONS: --level, --greys, --palette, --format, --output-dir; without them
// the picture is the one the program has always made. An option given twice
// takes its last value.
//
// Arguments it cannot take are a usage error: one line on standard error, the
// hint to --help, status 2, and no file touched.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "console.h"
#include "options.h"

namespace stm2bmp {

// Arguments the program cannot take, and why.
struct usage_error {
  std::string reason;
};

// A text to show instead of a run (--help, --version).
struct show {
  std::string_view text;
};

using request = std::variant<options, show>;

// The request of `args` (without the program's name); throws usage_error.
request parse_command_line(const std::vector<std::string>& args);

// Parses `args` and does what they ask on `con`: the exit status.
int start(console& con, const std::vector<std::string>& args);

}  // namespace stm2bmp
