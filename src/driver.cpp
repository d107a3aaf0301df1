// The run: the dialogue, then one conversion, a batch, or --info; the exits.
#include "driver.h"

#include <exception>
#include <string>
#include <string_view>

#include "batch.h"
#include "conversion.h"
#include "describe.h"
#include "io/errors.h"
#include "messages.h"

namespace stm2bmp {
namespace {

answers ask(console& con, const options& settings) {
  con.print(text::banner);
  con.print(text::number_prompt);
  if (settings.given) {
    // Answers from the command line show as piped answers do: the key is
    // echoed, the number is not.
    con.print(text::direction_prompt);
    con.print(std::string_view(&settings.given->bias, 1));
    return *settings.given;
  }
  answers a{};
  switch (con.read_line(a.stmnum, longest_number)) {
    case console::line_result::ended: throw run_error(std::string(text::no_number));
    case console::line_result::too_long: throw run_error(text::number_too_long(longest_number));
    case console::line_result::line: break;
  }
  // Only the two lower-case letters end the loop; every other key, Enter and
  // upper-case F and B included, is echoed and asked again.
  std::string key;
  do {
    con.print(text::direction_prompt);
    if (!con.read_key(key)) throw run_error(std::string(text::no_direction));
  } while (key != "f" && key != "b");
  a.bias = key[0];
  return a;
}

// The dialogue's run: one scan pair, its stages shown as they always were.
// A typed number is always a number, never a scan file.
void convert(console& con, const options& settings) {
  const answers a = ask(con, settings);
  const scan_names n = names_of(a, settings);
  // A script reads the name as it is; a terminal must not be steered by it.
  con.print(text::saving(con.out_is_terminal() ? text::escaped(n.picture) : n.picture));
  const auto locks = lock_folders(con, settings.output_dir);
  convert_scan(con, a, n, settings, {true, {}, {}});
  con.print(text::complete);
}

}  // namespace

int run(console& con, const options& settings) {
  // The streams of the run are locals of convert(): by the time a message is
  // shown here, each has flushed and closed, so what was written stays on disk.
  try {
    if (settings.info) return describe(con, *settings.info);
    if (settings.scans) return convert_batch(con, settings);
    convert(con, settings);
    return 0;
  } catch (const open_failure& e) {
    if (!e.detail().empty()) con.report(e.detail());
    con.print(e.what());
  } catch (const std::exception& e) {
    con.report(e.what());
  }
  return 1;
}

}  // namespace stm2bmp
