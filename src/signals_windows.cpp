// The console's control events on Windows, and the little state they need.
//
//   Ctrl-C, Ctrl-Break,   end the process with STATUS_CONTROL_C_EXIT after
//   the window closed,    the last words: every file being written is cut to
//   logoff, shutdown      what was written, the console input gets its mode
//                         back, and the progress line is erased
//
// Windows runs the handler in a thread of its own while the program's go on;
// the cut stops every further write, and the process ends there. There is
// no stop and no SIGBUS: a mapped file cannot be cut shorter while mapped.
#include <windows.h>

#include <atomic>
#include <utility>

#include "io/win32.h"
#include "io/written_files.h"
#include "signals.h"

namespace stm2bmp::signals {
namespace {

// Set by the main thread around a key read, read by the handler.
std::atomic<HANDLE> key_handle{nullptr};
std::atomic<DWORD> saved_mode{0};
std::atomic<int> progress_fd{-1};

BOOL WINAPI on_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  cut_written_files();
  if (const HANDLE h = key_handle.load()) ::SetConsoleMode(h, saved_mode.load());
  if (const int fd = progress_fd.load(); fd >= 0) {
    DWORD wrote = 0;
    CONSOLE_SCREEN_BUFFER_INFO screen{};
    const HANDLE err = win32::handle_of(fd);
    if (::GetConsoleScreenBufferInfo(err, &screen)) {
      COORD start{0, screen.dwCursorPosition.Y};
      ::FillConsoleOutputCharacterW(err, L' ', static_cast<DWORD>(screen.dwSize.X), start, &wrote);
      ::SetConsoleCursorPosition(err, start);
    }
  }
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  return TRUE;
}

}  // namespace

void install() {
  // A program started with Ctrl-C ignored (start /b, a CREATE_NEW_PROCESS_GROUP
  // parent) keeps it ignored, as a signal ignored on POSIX stays ignored.
  ::SetConsoleCtrlHandler(on_control, TRUE);
}

namespace {

thread_local bool fatal_blocked = false;

}  // namespace

// Ctrl-C reaches the process in a thread of its own, whatever the others do.
std::thread own_thread(std::function<void()> job) {
  return std::thread([job = std::move(job)] {
    fatal_blocked = true;
    job();
  });
}

bool fatal_blocked_here() { return fatal_blocked; }

void key_mode_entered(void* handle, unsigned long saved) {
  saved_mode.store(saved);
  key_handle.store(handle);
}

void key_mode_left() { key_handle.store(nullptr); }

void progress_shown_on(int fd) { progress_fd.store(fd); }

bool unless_bus_error(const std::function<void()>& look) {
  look();
  return true;
}

}  // namespace stm2bmp::signals
