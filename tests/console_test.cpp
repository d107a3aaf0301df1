#include "console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include "support.h"

namespace {

// A base class rather than members of piped_console, so that the descriptors are open before the
// console member is constructed from them.
struct pipes {
  int in[2], out[2], err[2];
  pipes() {
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
  }
};

// A console whose input is `input` through a pipe; collects what it prints.
struct piped_console : pipes {
  stm2bmp::console con;

  explicit piped_console(const std::string& input) : con(in[0], out[1], err[1]) {
    // Nothing reads the pipe yet, so the input must fit in its buffer or this write would block
    // forever. Closing the write end afterwards is what lets the console see the end of input.
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
  }
  ~piped_console() {
    // in[1] is absent because the constructor has closed it.
    for (const int fd : {in[0], out[0], out[1], err[0], err[1]}) ::close(fd);
  }
  // Reads until end of file, which comes only once the write end is closed; the console can
  // therefore print nothing more to that stream afterwards.
  static std::string drain(int& write_end, int read_end) {
    ::close(write_end);
    // Keeps the destructor from closing the same number again, when it might already belong to
    // another open file.
    write_end = -1;
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(read_end, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
    return s;
  }
  std::string printed() { return drain(out[1], out[0]); }
  std::string reported() { return drain(err[1], err[0]); }
};

}  // namespace

TEST(console, lines_lose_their_line_end_and_the_last_needs_none) {
  piped_console p("12\r\n\nabc\r\r\nlast");
  std::string line;
  // Only one carriage return goes with the line feed: "abc\r\r\n" gives "abc\r". An empty line
  // counts as a line, not as the end of input.
  const char* const want[] = {"12", "", "abc\r", "last"};
  using result = stm2bmp::console::line_result;
  for (const char* w : want) {
    ASSERT_EQ(p.con.read_line(line), result::line);
    EXPECT_EQ(line, w);
  }
  EXPECT_EQ(p.con.read_line(line), result::ended) << "input has ended";
  EXPECT_EQ(p.printed(), "") << "the program never echoes a line";
}

TEST(console, keys_are_single_bytes_echoed_until_input_ends) {
  // The explicit length keeps the zero byte and the "b" after it; without it the string would stop
  // at "F\n".
  piped_console p(std::string("F\n\0b", 4));
  std::string seen;
  for (std::string key; p.con.read_key(key);) {
    EXPECT_EQ(key.size(), 1u) << "a piped key is one byte";
    seen += key;
  }
  EXPECT_EQ(seen, std::string("F\n\0b", 4));
  EXPECT_EQ(p.printed(), seen);
}

TEST(console, reports_start_on_a_fresh_line) {
  piped_console p("");
  p.con.print("prompt: ");
  p.con.report("something failed");
  p.con.report("again");
  // The line end that closes the open prompt goes to standard output, not to the error stream. The
  // second report adds none, since no prompt is open by then.
  EXPECT_EQ(p.printed(), "prompt: \n");
  EXPECT_EQ(p.reported(), "stm2bmp: something failed\nstm2bmp: again\n");
}

// The converter on a pseudo-terminal, as a person at a terminal runs it.
class terminal : public testing::Test {
 protected:
  void SetUp() override { session_ = std::make_unique<test::terminal_session>(dir_.path()); }
  void TearDown() override { session_.reset(); }

  bool wait_for(const std::string& text, std::size_t times = 1) { return session_->wait_for(text, times); }
  // A prompt on the screen does not by itself prove that the mode has changed. A key typed too
  // early could be echoed by the terminal and held until Enter.
  bool wait_for_key_mode() { return session_->wait_for_key_mode(); }
  void type(const std::string& keys) { session_->type(keys); }
  int wait_status() { return session_->wait_status(); }
  const std::string& screen() const { return session_->screen(); }
  void expect_modes_restored() {
    const termios after = session_->modes();
    const termios& before = session_->modes_before();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
  }

  test::scratch_dir dir_;
  // Declared after dir_, so it is destroyed before the folder it was started in.
  std::unique_ptr<test::terminal_session> session_;
};

TEST_F(terminal, key_is_taken_without_enter_and_echoed_once) {
  ASSERT_TRUE(wait_for("Enter STM image file number: "));
  type("12\n");
  ASSERT_TRUE(wait_for("[f/b]: "));
  ASSERT_TRUE(wait_for_key_mode());
  type("x");
  ASSERT_TRUE(wait_for("x\r\nForwards or backwards image [f/b]: "));
  ASSERT_TRUE(wait_for_key_mode());
  type("b");  // no Enter follows
  ASSERT_TRUE(wait_for("Paramater file cannot be opened\r\n\r\nDOH!!!")) << screen();
  EXPECT_EQ(wait_status(), 1);
  EXPECT_EQ(test::count(screen(), "12"), 3u)
      << "the terminal echoes the number once; it shows again in stm12b.bmp and in the reason, tp12";
  EXPECT_EQ(test::count(screen(), "x"), 1u);
  EXPECT_EQ(test::count(screen(), ": b"), 1u);
  EXPECT_NE(screen().find("Saving image to stm12b.bmp"), std::string::npos);
  expect_modes_restored();
}

TEST_F(terminal, modes_are_restored_when_interrupted_at_the_key) {
  for (const bool ctrl_c : {true, false}) {
    // The fixture has already started the session for the first pass; the second needs a new
    // converter, as the first one has ended.
    if (!ctrl_c) SetUp();
    SCOPED_TRACE(ctrl_c ? "Ctrl-C" : "SIGTERM");
    ASSERT_TRUE(wait_for("Enter STM image file number: "));
    type("7\n");
    ASSERT_TRUE(wait_for("[f/b]: "));
    ASSERT_TRUE(wait_for_key_mode());
    if (ctrl_c) {
      // Works only while the key mode leaves the terminal's signal keys switched on.
      type("\x03");  // the terminal turns it into SIGINT
    } else {
      ::kill(session_->pid(), SIGTERM);
    }
    // The shell's convention for a death by signal: 128 + 2 = 130 for SIGINT, 128 + 15 = 143 for
    // SIGTERM.
    EXPECT_EQ(wait_status(), 128 + (ctrl_c ? SIGINT : SIGTERM));
    expect_modes_restored();
  }
}

TEST_F(terminal, end_of_file_key_ends_input_at_the_key) {
  ASSERT_TRUE(wait_for("Enter STM image file number: "));
  type("7\n");
  ASSERT_TRUE(wait_for("[f/b]: "));
  ASSERT_TRUE(wait_for_key_mode());
  // With keys delivered one by one the terminal gives Ctrl-D no special meaning, so the program
  // itself has to take byte 4 as the end of input.
  type("\x04");  // Ctrl-D
  EXPECT_EQ(wait_status(), 1);
  expect_modes_restored();
  EXPECT_FALSE(test::exists(dir_ / "stm7f.bmp"));
}

// Signals at the direction prompt, under a shell with job control: the
// terminal gets its modes back on each, a stopped converter gives it back to
// the shell, and on fg takes the key mode again and shows the prompt again.
TEST(terminal_signals, modes_are_restored_and_a_stop_resumes_at_the_prompt) {
  ASSERT_TRUE(test::have_command("dash")) << "dash is missing: install the Debian package dash";
  struct signal_case {
    const char* what;
    std::string key;
    int status;
  };
  const signal_case cases[] = {
      {"Ctrl-C", "\x03", 128 + SIGINT},
      {"Ctrl-\\", "\x1c", 128 + SIGQUIT},
      {"Ctrl-Z, then fg and f", "\x1a", 1},  // no scan 7: the parameter file fails to open
  };
  const std::string prompt = "[f/b]: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir dir;
    // An interactive shell is needed for the job control that Ctrl-Z and fg rely on.
    test::terminal_session shell(dir.path(), {"-i"}, "dash");
    // The ulimit keeps the SIGQUIT case from leaving a core file in the folder.
    shell.type("PS1='dash''> '; ulimit -c 0\n");  // the echo of the line does not show the prompt
    ASSERT_TRUE(shell.wait_for("dash> ")) << shell.screen();
    const termios before = shell.modes();
    shell.type(std::string(STM2BMP_EXE) + "\n");
    ASSERT_TRUE(shell.wait_for("Enter STM image file number: ")) << shell.screen();
    shell.type("7\n");
    ASSERT_TRUE(shell.wait_for(prompt));
    ASSERT_TRUE(shell.wait_for_key_mode());
    shell.type(c.key);
    // The first "dash> " is the prompt the command was typed at; the second shows that the
    // converter has stopped or ended.
    ASSERT_TRUE(shell.wait_for("dash> ", 2)) << shell.screen();
    EXPECT_EQ(shell.modes().c_lflag, before.c_lflag) << "the shell has its terminal back";
    if (c.key == "\x1a") {
      shell.type("fg\n");
      ASSERT_TRUE(shell.wait_for(prompt, 2)) << "the prompt shows again: " << shell.screen();
      ASSERT_TRUE(shell.wait_for_key_mode());
      shell.type("f");
      ASSERT_TRUE(shell.wait_for("DOH!!!")) << shell.screen();
      ASSERT_TRUE(shell.wait_for("dash> ", 3));
    }
    shell.type("echo status=$?\n");
    // The line end is part of the match because "status=1" alone would also match "status=130".
    // The echoed command shows "status=$?" and so cannot match.
    ASSERT_TRUE(shell.wait_for("status=" + std::to_string(c.status) + "\r\n")) << shell.screen();
    const termios after = shell.modes();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    shell.type("exit\n");
    EXPECT_EQ(shell.wait_status(), 0);
  }
}

TEST_F(terminal, end_of_file_key_at_the_number_ends_input_on_a_line_of_its_own) {
  ASSERT_TRUE(wait_for("Enter STM image file number: "));
  type("\x04");  // Ctrl-D
  ASSERT_TRUE(wait_for("input ended")) << screen();
  // Ctrl-D supplies no line end, so the "\r\n" after the prompt has to come from the program.
  EXPECT_NE(screen().find("number: \r\nstm2bmp: no image number given: input ended\r\n"), std::string::npos)
      << screen();
  EXPECT_EQ(wait_status(), 1);
}

// An arrow key and a non-ASCII letter are one key each: refused once, echoed
// as text, never as raw control bytes.
TEST_F(terminal, keys_of_several_bytes_are_one_key_each) {
  ASSERT_TRUE(wait_for("Enter STM image file number: "));
  type("7\n");
  // Counts the prompts expected so far: one before each of the four keys, then a fifth after the
  // last refusal.
  std::size_t prompts = 1;
  for (const std::string key : {"\x1b[A", "\xc3\xa9", "\x1b", "\x7f"}) {
    // Waiting for a new prompt between keys also keeps the lone escape byte apart from the next
    // key; sent together they could be taken for one sequence.
    ASSERT_TRUE(wait_for("[f/b]: ", prompts++));
    ASSERT_TRUE(wait_for_key_mode());
    type(key);
  }
  ASSERT_TRUE(wait_for("[f/b]: ", prompts)) << screen();
  ASSERT_TRUE(wait_for_key_mode());
  type("f");
  ASSERT_TRUE(wait_for("DOH!!!")) << screen();
  EXPECT_EQ(wait_status(), 1);
  const std::string p = "Forwards or backwards image [f/b]: ";
  // Control bytes appear in caret form, the byte with bit 0x40 flipped: 0x1b becomes "^[" and 0x7f
  // becomes "^?". The two bytes of the accented letter pass unchanged.
  EXPECT_NE(screen().find(p + "^[[A\r\n" + p + "\xc3\xa9\r\n" + p + "^[\r\n" + p + "^?\r\n" + p + "f\r\n"),
            std::string::npos)
      << screen();
  EXPECT_EQ(screen().find('\x1b'), std::string::npos) << "no control byte is echoed raw";
}
