// What the program does with the signals that reach it, all in one place.
//
//   SIGINT, SIGQUIT,  end the process with the signal's own status, after
//   SIGTERM, SIGHUP   its last words: every file being written is cut to what
//                     was written, the terminal gets its modes back, and the
//                     progress line is erased
//   SIGTSTP           the terminal gets its modes back while the process is
//                     stopped; on fg the key mode is taken again and the
//                     prompt shown again
//   SIGPIPE, SIGXFSZ  ignored: a reader of the transcript that stops early
//                     does not stop the run, and a write past a file size
//                     limit fails and says so ("File too large")
//   SIGBUS            in a look at mapped bytes only: the look ends early
//
// A signal that is ignored when the program starts stays ignored.
#pragma once

#ifndef _WIN32
#include <termios.h>
#endif

#include <functional>
#include <string_view>
#include <thread>

namespace stm2bmp::signals {

// Installs the handlers, once, at start-up.
void install();

// A thread of the program's own, running `job`: the signals that end the
// process are blocked in it from its first instruction, so they are for the
// main thread, whose last words wait for this thread's write under way (one
// that landed in a thread still starting would cut the files while the main
// thread wrote on). Throws std::system_error if no thread can be made.
std::thread own_thread(std::function<void()> job);
// Whether this thread is one of own_thread's: the last words may run beside
// its writes (on Windows they always run on a thread of their own).
bool fatal_blocked_here();

#ifdef _WIN32
// On Windows Ctrl-C, Ctrl-Break and a closed console window end the process
// (status 0xC000013A, as Windows ends a console program on Ctrl-C) after the
// same last words; the console input `handle` is in key mode until
// key_mode_left() and gets back its mode `saved` on the way out.
void key_mode_entered(void* handle, unsigned long saved);
#else
// The terminal is in key mode on `fd` (its modes were `saved`, now `key`)
// until key_mode_left(); after a stop the handler shows `prompt` again on
// `prompt_fd` (-1: nowhere). One key read at a time.
void key_mode_entered(int fd, const termios& saved, const termios& key, int prompt_fd, std::string_view prompt);
#endif
void key_mode_left();

// A progress line is drawn on `fd` (-1: none is), to erase on the way out.
void progress_shown_on(int fd);

// Runs `look`, which reads mapped bytes; false if one of them lay past the
// end of its file (SIGBUS), which ends `look` there. Any thread may look,
// several at once.
bool unless_bus_error(const std::function<void()>& look);

}  // namespace stm2bmp::signals
