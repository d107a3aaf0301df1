// The command line, through CLI11, which only this file and main see.
#include "command_line.h"

#include <CLI/CLI.hpp>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "driver.h"
#include "formats/scan_file.h"
#include "io/safe_open.h"
#ifdef _WIN32
#include "io/folder.h"
#endif
#include "messages.h"
#include "named.h"
#include "report/table.h"

namespace stm2bmp {
namespace {

bool is_option(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

// The options that take a value.
constexpr std::string_view valued[] = {"--level",      "--greys",   "--palette", "--format",
                                       "--output-dir", "--channel", "--jobs",    "-j",
                                       "--table",      "--gallery"};

bool takes_value(std::string_view option) { return std::find(std::begin(valued), std::end(valued), option) != std::end(valued); }

// Values the parser would take wrongly: "--level=" takes the next word as
// its value, "--level ''" a value that no check names, and a last "--level"
// none at all.
void refuse_missing_values(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
    const std::string& arg = args[i];
    const std::size_t equals = arg.find('=');
    if (equals != std::string::npos && equals + 1 == arg.size() && takes_value(arg.substr(0, equals)))
      throw usage_error{text::empty_value(arg.substr(0, equals))};
    if (!takes_value(arg)) continue;
    if (i + 1 == args.size()) throw usage_error{text::missing_value(arg)};
    if (args[i + 1].empty()) throw usage_error{text::empty_value(arg)};
    ++i;  // the value, whatever it looks like
  }
}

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

// A choice by its name, as `option` gives it.
template <typename E, std::size_t n>
E chosen(const named<E> (&table)[n], std::string_view option, const std::string& name) {
  if (const std::optional<E> value = value_named(table, name)) return *value;
  std::string all;
  for (const std::string& each : names(table)) all += (all.empty() ? "" : ",") + each;
  throw usage_error{text::not_one_of(option, name, all)};
}

// --level METHOD, or poly:N for a degree of 1 to 5.
void read_level(const std::string& value, options& opts) {
  const std::string poly = name_of(level_names, level_method::poly) + ":";
  if (value.rfind(poly, 0) != 0) {
    opts.level = chosen(level_names, "--level", value);
    return;
  }
  const std::string degree = value.substr(poly.size());
  const bool digit = degree.size() == 1 && degree[0] >= '0' + least_poly_degree && degree[0] <= '0' + most_poly_degree;
  if (!digit) throw usage_error{"--level: " + text::bad_poly_degree(degree, value)};
  opts.level = level_method::poly;
  opts.poly_degree = degree[0] - '0';
}

// Digits with at most one point among them, and at least one digit: what
// people write, and nothing strtod reads besides (signs, spaces, hex,
// exponents, inf).
bool plain_decimal(const std::string& s) {
  const std::size_t digits = static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }));
  const std::size_t points = static_cast<std::size_t>(std::count(s.begin(), s.end(), '.'));
  return digits > 0 && points <= 1 && digits + points == s.size();
}

// --greys legacy|full|clip|clip:P|LO:HI.
grey_scale read_greys(const std::string& value) {
  using kind = grey_scale::kind;
  grey_scale greys;
  if (value == "legacy" || value == "full" || value == "clip") {
    greys.k = value == "legacy" ? kind::legacy : value == "full" ? kind::full : kind::clip;
    return greys;
  }
  const std::size_t colon = value.find(':');
  if (colon == std::string::npos) throw usage_error{"--greys: " + text::bad_greys(value)};
  const std::string left = value.substr(0, colon), right = value.substr(colon + 1);
  if (left == "clip") {
    if (!plain_decimal(right)) throw usage_error{"--greys: " + text::clip_not_decimal(right)};
    const double percent = std::strtod(right.c_str(), nullptr);
    if (!(percent < 50)) throw usage_error{"--greys: " + text::bad_clip(right)};
    greys.k = kind::clip;
    greys.percent = percent;
    return greys;
  }
  const auto height = [&](const std::string& s) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
      throw usage_error{"--greys: " + text::height_not_whole(s, value)};
    // Past five digits no height fits; leading zeros count for nothing.
    const std::string digits = s.substr(std::min(s.find_first_not_of('0'), s.size() - 1));
    if (digits.size() > 5 || std::stoul(digits) > 65535) throw usage_error{"--greys: " + text::bad_fixed_range(value)};
    return static_cast<std::uint16_t>(std::stoul(digits));
  };
  const std::uint16_t lo = height(left), hi = height(right);
  if (lo >= hi) throw usage_error{"--greys: " + text::bad_fixed_range(value)};
  greys.k = kind::fixed;
  greys.lo = lo;
  greys.hi = hi;
  return greys;
}

// -j N, --jobs N: a whole number of conversions side by side, 1 or more;
// past what any machine runs at once, the most the batch runs anyway.
unsigned read_jobs(const std::string& value, const std::string& option) {
  const std::size_t first = value.find_first_not_of('0');
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || first == std::string::npos)
    throw usage_error{option + ": " + text::bad_jobs(value)};
  const std::string digits = value.substr(first);
  return digits.size() > 6 ? 999999u : static_cast<unsigned>(std::stoul(digits));
}

// The name the last -j or --jobs was given by, for its refusal.
std::string jobs_option(const std::vector<std::string>& args) {
  std::string option = "--jobs";
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg.rfind("--jobs", 0) == 0) option = "--jobs";
    if (arg.rfind("-j", 0) == 0) option = "-j";
  }
  return option;
}

// The folder the pictures go to: there, and one this user may write into.
void check_output_dir(const std::string& dir) {
  if (!something_at(dir)) throw usage_error{text::no_such_folder(dir)};
  if (!is_folder(dir)) throw usage_error{text::not_a_folder(dir)};
#ifdef _WIN32
  if (const int error = folder_write_error(dir); error != 0)
    throw usage_error{text::folder_not_writable(dir, std::strerror(error))};
#else
  if (::access(dir.c_str(), W_OK | X_OK) != 0) throw usage_error{text::folder_not_writable(dir, std::strerror(errno))};
#endif
}

void check_number(const std::string& number) {
  if (number.empty()) throw usage_error{std::string(text::empty_number)};
  if (number.find('\n') != std::string::npos) throw usage_error{std::string(text::number_with_line_break)};
}

// A contact sheet's name: it ends in .html or .htm, any case.
bool is_page_name(const std::string& name) {
  std::string lower;
  for (const char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto ends = [&](std::string_view e) { return lower.size() > e.size() && lower.ends_with(e); };
  return ends(".html") || ends(".htm");
}

// The first of --table and --gallery given, for a refusal.
std::string report_option(const std::vector<std::string>& args) {
  for (const std::string& arg : args)
    if (arg.rfind("--table", 0) == 0 || arg.rfind("--gallery", 0) == 0) return arg.substr(0, arg.find('='));
  return "--table";
}

// f, b, or fb for both.
std::string check_directions(const std::string& direction) {
  if (direction != "f" && direction != "b" && direction != "fb") throw usage_error{text::bad_direction(direction)};
  return direction;
}

// Whether an operand names a scan file, whose channel --channel picks: a
// number, given or typed, has none.
bool names_a_scan_file(const options& opts) {
  if (!opts.scans) return false;
  const std::vector<std::string>& numbers = opts.scans->numbers;
  return std::any_of(numbers.begin(), numbers.end(), [](const std::string& n) { return is_scan_operand(n); });
}

// NUMBER f|b is one run with its dialogue, as always; a scan file, both
// directions (fb), several operands and --all are a batch, which speaks for
// itself.
void take_operands(const std::vector<std::string>& operands, bool all, options& opts) {
  if (all) {
    if (operands.empty()) throw usage_error{std::string(text::all_without_direction)};
    if (operands.size() != 1) throw usage_error{std::string(text::all_with_numbers)};
    opts.scans = batch{{}, true, check_directions(operands[0])};
    return;
  }
  if (operands.empty()) return;
  if (operands.size() == 1) throw usage_error{text::operand_count(operands.size())};
  const std::vector<std::string> numbers(operands.begin(), operands.end() - 1);
  for (const std::string& number : numbers)
    if (!is_scan_operand(number)) check_number(number);
  const std::string directions = check_directions(operands.back());
  if (numbers.size() == 1 && directions.size() == 1 && !is_scan_operand(numbers[0])) {
    opts.given = answers{numbers[0], directions[0]};
  } else {
    opts.scans = batch{numbers, false, directions};
  }
}

}  // namespace

request parse_command_line(const std::vector<std::string>& args) {
  CLI::App app("stm2bmp");
  app.set_help_flag();  // the program's own --help text, below
  app.allow_extras();   // unknown options get the program's own message
  // "/x" is an operand, on Windows too (a path from the drive's root), never
  // an option: CLI11 would read it as one there.
  app.allow_windows_style_options(false);
  bool help = false, version = false, all = false, info = false, keep = false;
  bar_choice bars;
  app.add_flag("--help", help);
  app.add_flag("--version", version);
  app.add_flag("--all", all);
  app.add_flag("--info", info);
  app.add_flag("--keep-intermediates", keep);
  app.add_flag("--scale-bar", bars.scale_bar);
  app.add_flag("--colour-bar,--color-bar", bars.colour_bar);
  std::vector<std::string> operands;
  app.add_option("operands", operands);
  // Each value as given: the last of a repeated option wins, and the checks
  // below word their own refusals.
  std::string level, greys, colours, format, output_dir, channel, jobs, table, gallery;
  for (auto [name, value] : {std::pair{"--level", &level}, {"--greys", &greys}, {"--palette", &colours},
                             {"--format", &format}, {"--output-dir", &output_dir}, {"--channel", &channel},
                             {"-j,--jobs", &jobs}, {"--table", &table}, {"--gallery", &gallery}})
    app.add_option(name, *value)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  refuse_missing_values(args);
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
  if (app.count("--level") > 0) {
    read_level(level, opts);
    opts.level_given = true;
  }
  if (app.count("--greys") > 0) {
    opts.greys = read_greys(greys);
    opts.greys_given = true;
  }
  if (app.count("--palette") > 0) opts.palette = chosen(palette_names, "--palette", colours);
  if (app.count("--format") > 0) {
    opts.format = chosen(format_names, "--format", format);
    opts.format_given = true;
  }
  opts.channel = channel;
  opts.keep_intermediates = keep;
  if (app.count("--jobs") > 0) opts.jobs = read_jobs(jobs, jobs_option(args));
  const bool reports = app.count("--table") > 0 || app.count("--gallery") > 0;
  if (app.count("--table") > 0 && !table_kind_of(table)) throw usage_error{text::bad_table_name(table)};
  if (app.count("--gallery") > 0 && !is_page_name(gallery)) throw usage_error{text::bad_gallery_name(gallery)};
  opts.table = table;
  opts.gallery = gallery;
  if (info) {
    if (reports) throw usage_error{report_option(args) + " " + std::string(text::report_without_scans)};
    if (operands.empty()) throw usage_error{std::string(text::info_without_files)};
    opts.info = operands;
    return opts;
  }
  if (app.count("--output-dir") > 0) {
    check_output_dir(output_dir);
    opts.output_dir = output_dir;
  }
  take_operands(operands, all, opts);
  if (reports) {
    if (!opts.given && !opts.scans) throw usage_error{report_option(args) + " " + std::string(text::report_without_scans)};
    // One pair too is a batch of its own then: it speaks as a batch does.
    if (opts.given) {
      opts.scans = batch{{opts.given->stmnum}, false, std::string(1, opts.given->bias)};
      opts.given.reset();
    }
  }
  // Else it would be ignored without a word; --all may find scan files.
  if (app.count("--channel") > 0 && !all && !names_a_scan_file(opts))
    throw usage_error{std::string(text::channel_without_scan_file)};
  if (bars.any()) {
    // Named as the user wrote it first.
    const auto given = std::find_if(args.begin(), args.end(), [](const std::string& a) {
      return a == "--scale-bar" || a == "--colour-bar" || a == "--color-bar";
    });
    const std::string option = given != args.end() ? *given : "--scale-bar";
    if (opts.format == picture_format::png16 || opts.format == picture_format::gwy)
      throw usage_error{text::bars_on_heights(option, name_of(format_names, opts.format))};
    if (!all && !names_a_scan_file(opts)) throw usage_error{text::bars_without_scan_file(option)};
    opts.bars = bars;
  }
  return opts;
}

int start(console& con, const std::vector<std::string>& args) {
  try {
    const request r = parse_command_line(args);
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

}  // namespace stm2bmp
