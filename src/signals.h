// Last words before a signal ends the process: the handlers of SIGINT,
// SIGQUIT, SIGTERM and SIGHUP run every registered word, then end the
// process with the signal's own status. Each word must be
// async-signal-safe. A signal that is ignored when the first word is
// registered stays ignored.
#pragma once

namespace stm2bmp {

using last_word = void (*)();

// Registers `word` once (a second call with the same word changes nothing).
void before_fatal_signals(last_word word);

}  // namespace stm2bmp
