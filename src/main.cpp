// The command line: parsed once into an `options` value, then one run.
//
//   stm2bmp [OPTIONS]                ask for the image number and the direction
//   stm2bmp [OPTIONS] NUMBER f|b     take both answers from the arguments
//   stm2bmp [OPTIONS] NUMBER... f|b  a batch: every number, one direction
//   stm2bmp [OPTIONS] --all f|b      a batch of every scan in the folder
//   stm2bmp --help | --version
//
// OPTIONS: --level, --greys, --palette, --format, --output-dir; without them
// the picture is the one the program has always made.
//
// Arguments it cannot take are a usage error: one line on standard error, the
// hint to --help, status 2, and no file touched.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "console.h"
#include "driver.h"
#include "io/safe_open.h"
#include "messages.h"
#include "named.h"
#include "options.h"
#include "signals.h"

namespace stm2bmp {
namespace {

struct usage_error {
  std::string reason;
};

// What the command line asks for: a run, or text to show and a status.
struct show {
  std::string_view text;
};
using request = std::variant<options, show>;

bool is_option(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

// The first argument before "--" that looks like an option and that the
// parser did not take: CLI11 keeps unknown ones aside, and reads "-12" as a
// negative number.
std::string first_unknown(const std::vector<std::string>& args, const std::vector<std::string>& left,
                          const std::vector<std::string>& operands) {
  for (const std::string& arg : args) {
    if (arg == "--") break;
    const bool unknown = std::find(left.begin(), left.end(), arg) != left.end() ||
                         std::find(operands.begin(), operands.end(), arg) != operands.end();
    if (is_option(arg) && unknown) return arg;
  }
  return {};
}

// --greys legacy|full|clip|clip:P|LO:HI. Returns "" if `value` is one.
std::string read_greys(const std::string& value, grey_scale& greys) {
  using kind = grey_scale::kind;
  if (value == "legacy" || value == "full" || value == "clip") {
    greys.k = value == "legacy" ? kind::legacy : value == "full" ? kind::full : kind::clip;
    return {};
  }
  const std::size_t colon = value.find(':');
  if (colon == std::string::npos) return text::bad_greys(value);
  const std::string left = value.substr(0, colon), right = value.substr(colon + 1);
  try {
    std::size_t used = 0;
    if (left == "clip") {
      const double percent = std::stod(right, &used);
      if (used != right.size() || !(percent >= 0 && percent < 50)) return text::bad_clip(right);
      greys.k = kind::clip;
      greys.percent = percent;
      return {};
    }
    const auto height = [&](const std::string& s) {
      const unsigned long v = std::stoul(s, &used);
      if (used != s.size() || s.find_first_not_of("0123456789") != std::string::npos || v > 65535)
        throw std::out_of_range(s);
      return static_cast<std::uint16_t>(v);
    };
    const std::uint16_t lo = height(left), hi = height(right);
    if (lo >= hi) return text::bad_fixed_range(value);
    greys.k = kind::fixed;
    greys.lo = lo;
    greys.hi = hi;
    return {};
  } catch (const std::logic_error&) {
    return left == "clip" ? text::bad_clip(right) : text::bad_greys(value);
  }
}

void check_number(const std::string& number) {
  if (number.empty()) throw usage_error{std::string(text::empty_number)};
  if (number.find('\n') != std::string::npos) throw usage_error{std::string(text::number_with_line_break)};
}

char check_direction(const std::string& direction) {
  if (direction != "f" && direction != "b") throw usage_error{text::bad_direction(direction)};
  return direction[0];
}

// NUMBER f|b is one run as always; NUMBER... f|b and --all f|b a batch.
void take_operands(const std::vector<std::string>& operands, bool all, options& opts) {
  if (all) {
    if (operands.size() != 1) throw usage_error{std::string(text::all_with_numbers)};
    opts.scans = batch{{}, true, check_direction(operands[0])};
    return;
  }
  if (operands.empty()) return;
  if (operands.size() == 1) throw usage_error{text::operand_count(operands.size())};
  const std::vector<std::string> numbers(operands.begin(), operands.end() - 1);
  for (const std::string& number : numbers) check_number(number);
  const char bias = check_direction(operands.back());
  if (numbers.size() == 1) {
    opts.given = answers{numbers[0], bias};
  } else {
    opts.scans = batch{numbers, false, bias};
  }
}

request parse(const std::vector<std::string>& args) {
  CLI::App app("stm2bmp");
  app.set_help_flag();  // the program's own --help text, below
  app.allow_extras();   // unknown options get the program's own message
  bool help = false, version = false;
  app.add_flag("--help", help);
  app.add_flag("--version", version);
  std::vector<std::string> operands;
  app.add_option("operands", operands);

  options opts;
  std::string level, palette, format;
  app.add_option("--level", level)->check(CLI::IsMember(names(level_names)));
  app.add_option("--palette", palette)->check(CLI::IsMember(names(palette_names)));
  app.add_option("--format", format)->check(CLI::IsMember(names(format_names)));
  app.add_option("--output-dir", opts.output_dir);
  bool all = false;
  app.add_flag("--all", all);
  std::string greys;
  app.add_option("--greys", greys)->check(CLI::Validator(
      [&](std::string& value) {
        grey_scale checked;
        return read_greys(value, checked);
      },
      "GREYS"));

  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    throw usage_error{e.what()};
  }

  // Whichever comes first of --help, --version and an unknown option wins.
  const std::string unknown = first_unknown(args, app.remaining(), operands);
  for (const std::string& arg : args) {
    if (arg == "--" || arg == unknown) break;
    if (arg == "--help") return show{text::usage};
    if (arg == "--version") return show{text::version};
  }
  if (!unknown.empty()) throw usage_error{text::unknown_option(unknown)};

  // The parser has checked the names.
  if (!level.empty()) opts.level = *value_named(level_names, level);
  if (!palette.empty()) opts.palette = *value_named(palette_names, palette);
  if (!format.empty()) opts.format = *value_named(format_names, format);
  if (!greys.empty()) read_greys(greys, opts.greys);
  if (app.count("--output-dir") > 0 && !is_folder(opts.output_dir))
    throw usage_error{text::not_a_folder(opts.output_dir)};
  take_operands(operands, all, opts);
  return opts;
}

int start(const std::vector<std::string>& args) {
  console con;
  try {
    const request r = parse(args);
    if (const auto* s = std::get_if<show>(&r)) {
      con.print(s->text);
      return 0;
    }
    return run(con, std::get<options>(r));
  } catch (const usage_error& e) {
    con.report(e.reason + "\n" + std::string(text::try_help));
    return 2;
  }
}

}  // namespace
}  // namespace stm2bmp

int main(int argc, char** argv) {
  stm2bmp::signals::install();
  return stm2bmp::start(std::vector<std::string>(argv + 1, argv + argc));
}
