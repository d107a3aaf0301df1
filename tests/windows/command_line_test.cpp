// The command line on Windows: the arguments parted from the command line
// Windows gives, by the C runtime's rules, and "/x", "/?" or "/level" taken
// as operands, never as options.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "command_line.h"
#include "io/win32.h"
#include "messages.h"

namespace {

using args = std::vector<std::string>;

TEST(windows_command_line, arguments_are_parted_by_the_c_runtimes_rules) {
  struct case_ {
    const wchar_t* line;
    args want;
  };
  const case_ cases[] = {
      {L"stm2bmp", {}},
      {L"stm2bmp   12\tf  ", {"12", "f"}},
      {L"\"C:\\Program Files\\stm2bmp\\stm2bmp.exe\" 12 f", {"12", "f"}},
      {L"C:\\stm\\stm2bmp.exe \"a b\" c", {"a b", "c"}},
      {L"x \"abc\" d e", {"abc", "d", "e"}},
      {L"x a\\\\b d\"e f\"g h", {"a\\\\b", "de fg", "h"}},
      {L"x a\\\\\\\"b c d", {"a\\\"b", "c", "d"}},
      {L"x a\\\\\\\\\"b c\" d e", {"a\\\\b c", "d", "e"}},
      {L"x a\"b\"\" c d", {"ab\" c d"}},
      {L"x \"\" f", {"", "f"}},
      {L"x ..\\data\\scan.sxm \"C:\\my scans\\\" f", {"..\\data\\scan.sxm", "C:\\my scans\" f"}},
      {L"x \\\\server\\share\\scan.sxm f", {"\\\\server\\share\\scan.sxm", "f"}},
      {L"x \u00e9\u65e5 \U0001F600", {"\xc3\xa9\xe6\x97\xa5", "\xf0\x9f\x98\x80"}},
  };
  for (const case_& c : cases) EXPECT_EQ(stm2bmp::win32::arguments_of(c.line), c.want) << stm2bmp::win32::utf8(c.line);
}

TEST(windows_command_line, a_slash_starts_an_operand_never_an_option) {
  // An operand with a '/' names a scan file: "/x" is x in the drive's root,
  // converted as a scan file is, without the dialogue.
  const auto one = stm2bmp::parse_command_line({"/x", "f"});
  const auto* o = std::get_if<stm2bmp::options>(&one);
  ASSERT_NE(o, nullptr);
  ASSERT_TRUE(o->scans.has_value());
  EXPECT_EQ(o->scans->numbers, (args{"/x"}));

  const auto three = stm2bmp::parse_command_line({"/level", "plane", "1", "f"});
  o = std::get_if<stm2bmp::options>(&three);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->level, stm2bmp::options{}.level) << "no levelling chosen";
  ASSERT_TRUE(o->scans.has_value());
  EXPECT_EQ(o->scans->numbers, (args{"/level", "plane", "1"}));

  // Alone, each is one operand without a direction; never help or a version.
  for (const char* arg : {"/?", "/help", "/version", "/x"}) {
    try {
      stm2bmp::parse_command_line({arg});
      ADD_FAILURE() << arg << " was taken";
    } catch (const stm2bmp::usage_error& e) {
      EXPECT_EQ(e.reason, stm2bmp::text::operand_count(1)) << arg;
    }
  }
  const auto colon = stm2bmp::parse_command_line({"/format:png", "1", "f"});
  o = std::get_if<stm2bmp::options>(&colon);
  ASSERT_NE(o, nullptr);
  EXPECT_FALSE(o->format_given);
  ASSERT_TRUE(o->scans.has_value());
  EXPECT_EQ(o->scans->numbers, (args{"/format:png", "1"}));
}

}  // namespace
