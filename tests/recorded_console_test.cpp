// The console of a conversion beside others: what it keeps and then says is
// byte for byte what the batch's console says when spoken to at once, and
// its progress line shows only while it is the earliest not yet said.
#include "recorded_console.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support.h"

namespace {

// A console whose standard output and error are files of `dir`.
struct filed_console {
  explicit filed_console(const test::scratch_dir& dir)
      : out(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)),
        err(::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)),
        con(-1, out, err),
        dir_(dir) {}
  ~filed_console() {
    ::close(out);
    ::close(err);
  }
  std::string said(const char* which) const { return test::str(test::read_file(dir_ / which)); }
  int out, err;
  stm2bmp::console con;
  const test::scratch_dir& dir_;
};

// What two conversions say: a report after a line left open starts a new line.
void speak(stm2bmp::console& first, stm2bmp::console& second) {
  first.print("stm1f.bmp\n");
  first.print("no line break");
  first.report("scan 1: warning: it goes on");
  second.report("scan 2: warning: first");
  second.print("scan 2: not converted\n");
}

}  // namespace

TEST(recorded_console, said_later_is_said_as_at_once) {
  test::scratch_dir at_once_dir, later_dir;
  filed_console at_once(at_once_dir), later(later_dir);
  speak(at_once.con, at_once.con);
  stm2bmp::shared_console shared(later.con);
  stm2bmp::recorded_console one(shared, 0), two(shared, 1);
  speak(one, two);
  EXPECT_EQ(later.said("out"), "");
  EXPECT_EQ(later.said("err"), "");
  one.say();
  two.say();
  EXPECT_EQ(later.said("out"), at_once.said("out"));
  EXPECT_EQ(later.said("err"), at_once.said("err"));
}

TEST(recorded_console, only_the_earliest_shows_its_progress) {
  test::scratch_dir dir;
  filed_console screen(dir);
  stm2bmp::shared_console shared(screen.con);
  stm2bmp::recorded_console first(shared, 0), second(shared, 1);
  second.show_progress("scan 2 of 2: levelling 10%");
  EXPECT_EQ(screen.said("err"), "") << "the second is not the earliest";
  first.show_progress("scan 1 of 2: mapping 50%");
  first.clear_progress();
  first.say();  // now the second is the earliest: its line shows at once
  second.clear_progress();
  EXPECT_EQ(screen.said("err"), "\rscan 1 of 2: mapping 50%\033[K\r\033[K\rscan 2 of 2: levelling 10%\033[K\r\033[K");
}
