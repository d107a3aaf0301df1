// The signal handlers and the little state they need.
#include "signals.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "io/written_files.h"

namespace stm2bmp::signals {
namespace {

constexpr int fatal[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// The state below is global because a signal handler reads it.

// The terminal in key mode: where, and the modes to put back and take again.
// Written by the main thread between key reads, while no handler can be
// reading them: key_fd is -1 then.
volatile sig_atomic_t key_fd = -1;
termios saved_modes;
termios key_modes;
// The prompt to show again after a stop, and where (-1: nowhere).
char prompt_text[512];
std::size_t prompt_size = 0;
int prompt_fd = -1;

// Where a progress line is drawn now, -1 if none.
volatile sig_atomic_t progress_fd = -1;

// Where a SIGBUS in a mapped look goes back to; per thread.
thread_local sigjmp_buf* bus_return = nullptr;

// This thread is one of own_thread's, which leave the fatal signals to the main one.
thread_local bool fatal_blocked = false;

void restore_terminal() {
  if (key_fd >= 0) ::tcsetattr(key_fd, TCSANOW, &saved_modes);
}

void erase_progress() {
  if (progress_fd >= 0 && ::write(progress_fd, "\r\033[K", 4) < 0) {
    // the line stays; the signal ends the process all the same
  }
}

extern "C" void on_fatal(int sig) {
  cut_written_files();
  restore_terminal();
  erase_progress();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void catch_stop();

// Ctrl-Z: the terminal goes back to the shell in its own modes while the
// process is stopped; on fg the key mode is taken again and the prompt shown.
extern "C" void on_stop(int sig) {
  const int saved_errno = errno;
  restore_terminal();
  ::signal(sig, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, sig);
  ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  ::raise(sig);  // stops here until SIGCONT
  catch_stop();
  if (key_fd >= 0) {
    ::tcsetattr(key_fd, TCSANOW, &key_modes);
    if (prompt_fd >= 0 && ::write(prompt_fd, prompt_text, prompt_size) < 0) {
      // the prompt simply does not show again
    }
  }
  errno = saved_errno;
}

extern "C" void on_bus_error(int sig) {
  if (bus_return != nullptr) siglongjmp(*bus_return, 1);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

bool ignored(int sig) {
  struct sigaction old {};
  ::sigaction(sig, nullptr, &old);
  return old.sa_handler == SIG_IGN;
}

void handle(int sig, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
}

void catch_stop() { handle(SIGTSTP, on_stop, SA_RESTART); }

}  // namespace

void install() {
  for (const int sig : fatal)
    if (!ignored(sig)) handle(sig, on_fatal, 0);
  if (!ignored(SIGTSTP)) catch_stop();
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

bool fatal_blocked_here() { return fatal_blocked; }

std::thread own_thread(std::function<void()> job) {
  // Blocked here while the thread is made, which starts with this mask.
  sigset_t set, before;
  sigemptyset(&set);
  for (const int sig : fatal) sigaddset(&set, sig);
  sigaddset(&set, SIGTSTP);
  ::pthread_sigmask(SIG_BLOCK, &set, &before);
  try {
    std::thread made([job = std::move(job)] {
      fatal_blocked = true;
      job();
    });
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return made;
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    throw;
  }
}

void key_mode_entered(int fd, const termios& saved, const termios& key, int prompt_on, std::string_view prompt) {
  saved_modes = saved;
  key_modes = key;
  prompt_size = std::min(prompt.size(), sizeof prompt_text);
  std::memcpy(prompt_text, prompt.data(), prompt_size);
  prompt_fd = prompt_on;
  key_fd = fd;
}

void key_mode_left() { key_fd = -1; }

void progress_shown_on(int fd) { progress_fd = fd; }

bool unless_bus_error(const std::function<void()>& look) {
  // Installed once and left: set and put back around each look, the
  // handler of one thread's look could be taken away in the middle of
  // another's. Outside a look it does what SIGBUS does by default.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = on_bus_error;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
  });
  sigjmp_buf back;
  bool whole = true;
  if (sigsetjmp(back, 1) == 0) {
    bus_return = &back;
    look();
  } else {
    whole = false;
  }
  bus_return = nullptr;
  return whole;
}

}  // namespace stm2bmp::signals
