// The command line: parsed once into an `options` value, then one run.
//
//   stm2bmp                  ask for the image number and the direction
//   stm2bmp NUMBER f|b       take both answers from the arguments
//   stm2bmp --help | --version
//
// Arguments it cannot take are a usage error: one line on standard error, the
// hint to --help, status 2, and no file touched.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <csignal>
#include <string>
#include <variant>
#include <vector>

#include "console.h"
#include "driver.h"
#include "messages.h"
#include "options.h"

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

answers check_operands(const std::vector<std::string>& operands) {
  if (operands.size() != 2) throw usage_error{text::operand_count(operands.size())};
  const std::string& number = operands[0];
  const std::string& direction = operands[1];
  if (number.empty()) throw usage_error{std::string(text::empty_number)};
  if (number.find('\n') != std::string::npos) throw usage_error{std::string(text::number_with_line_break)};
  if (direction != "f" && direction != "b") throw usage_error{text::bad_direction(direction)};
  return answers{number, direction[0]};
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

  options opts;
  if (!operands.empty()) opts.given = check_operands(operands);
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
  // A reader of the transcript that stops early must not end the conversion.
  std::signal(SIGPIPE, SIG_IGN);
  return stm2bmp::start(std::vector<std::string>(argv + 1, argv + argc));
}
