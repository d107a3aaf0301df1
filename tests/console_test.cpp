#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support.h"

namespace {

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
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
  }
  ~piped_console() {
    for (const int fd : {in[0], out[0], out[1], err[0], err[1]}) ::close(fd);
  }
  static std::string drain(int& write_end, int read_end) {
    ::close(write_end);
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
  const char* const want[] = {"12", "", "abc\r", "last"};
  for (const char* w : want) {
    ASSERT_TRUE(p.con.read_line(line));
    EXPECT_EQ(line, w);
  }
  EXPECT_FALSE(p.con.read_line(line)) << "input has ended";
  EXPECT_EQ(p.printed(), "") << "the program never echoes a line";
}

TEST(console, keys_are_single_bytes_echoed_until_input_ends) {
  piped_console p(std::string("F\n\0b", 4));
  std::string seen;
  for (char key; p.con.read_key(key);) seen.push_back(key);
  EXPECT_EQ(seen, std::string("F\n\0b", 4));
  EXPECT_EQ(p.printed(), seen);
}

TEST(console, reports_start_on_a_fresh_line) {
  piped_console p("");
  p.con.print("prompt: ");
  p.con.report("something failed");
  p.con.report("again");
  EXPECT_EQ(p.printed(), "prompt: \n");
  EXPECT_EQ(p.reported(), "stm2bmp: something failed\nstm2bmp: again\n");
}

// The converter on a pseudo-terminal, as a person at a terminal runs it.
class terminal : public testing::Test {
 protected:
  void SetUp() override {
    pid_ = ::forkpty(&master_, name_, nullptr, nullptr);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (::chdir(dir_.path().c_str()) != 0) ::_exit(126);
      ::execl(STM2BMP_EXE, STM2BMP_EXE, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    slave_ = ::open(name_, O_RDWR | O_NOCTTY);  // keeps the terminal alive to read its modes
    ASSERT_GE(slave_, 0);
    ASSERT_EQ(::tcgetattr(slave_, &before_), 0);
  }
  void TearDown() override {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
    ::close(slave_);
  }

  // Reads the screen until `text` shows, for five seconds at most.
  bool wait_for(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (screen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buf[1024];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return false;
        screen_.append(buf, static_cast<std::size_t>(n));
      }
    }
    return true;
  }
  // Waits until the converter has the terminal in key mode (canonical off).
  bool wait_for_key_mode() {
    for (int i = 0; i < 500; ++i) {
      termios now{};
      ::tcgetattr(slave_, &now);
      if ((now.c_lflag & ICANON) == 0) return (now.c_lflag & ECHO) == 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  int wait_status() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void expect_modes_restored() {
    termios after{};
    ASSERT_EQ(::tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
    EXPECT_EQ(after.c_iflag, before_.c_iflag);
    EXPECT_EQ(after.c_oflag, before_.c_oflag);
    EXPECT_EQ(after.c_cc[VMIN], before_.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before_.c_cc[VTIME]);
  }
  static std::size_t count(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  }

  test::scratch_dir dir_;
  int master_ = -1, slave_ = -1;
  char name_[256] = {};
  pid_t pid_ = -1;
  bool reaped_ = false;
  termios before_{};
  std::string screen_;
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
  ASSERT_TRUE(wait_for("Paramater file cannot be opened\r\n\r\nDOH!!!")) << screen_;
  EXPECT_EQ(wait_status(), 1);
  EXPECT_EQ(count(screen_, "12"), 2u) << "the terminal echoes the number once; it shows again in stm12b.bmp";
  EXPECT_EQ(count(screen_, "x"), 1u);
  EXPECT_EQ(count(screen_, ": b"), 1u);
  EXPECT_NE(screen_.find("Saving image to stm12b.bmp"), std::string::npos);
  expect_modes_restored();
}

TEST_F(terminal, modes_are_restored_when_interrupted_at_the_key) {
  for (const bool ctrl_c : {true, false}) {
    if (!ctrl_c) {
      TearDown();
      reaped_ = false;
      screen_.clear();
      SetUp();
    }
    SCOPED_TRACE(ctrl_c ? "Ctrl-C" : "SIGTERM");
    ASSERT_TRUE(wait_for("Enter STM image file number: "));
    type("7\n");
    ASSERT_TRUE(wait_for("[f/b]: "));
    ASSERT_TRUE(wait_for_key_mode());
    if (ctrl_c) {
      type("\x03");  // the terminal turns it into SIGINT
    } else {
      ::kill(pid_, SIGTERM);
    }
    EXPECT_EQ(wait_status(), 128 + (ctrl_c ? SIGINT : SIGTERM));
    expect_modes_restored();
  }
}

TEST_F(terminal, end_of_file_key_ends_input_at_the_key) {
  ASSERT_TRUE(wait_for("Enter STM image file number: "));
  type("7\n");
  ASSERT_TRUE(wait_for("[f/b]: "));
  ASSERT_TRUE(wait_for_key_mode());
  type("\x04");  // Ctrl-D
  EXPECT_EQ(wait_status(), 1);
  expect_modes_restored();
  EXPECT_FALSE(test::exists(dir_ / "stm7f.bmp"));
}
