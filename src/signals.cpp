#include "signals.h"

#include <signal.h>

#include <atomic>

namespace stm2bmp {
namespace {

constexpr int fatal[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr int most_words = 8;
std::atomic<last_word> words[most_words];

extern "C" void say_last_words(int sig) {
  for (auto& w : words)
    if (const last_word word = w.load()) word();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void before_fatal_signals(last_word word) {
  static bool installed = false;
  for (auto& w : words) {
    last_word empty = nullptr;
    if (w.load() == word) break;
    if (w.compare_exchange_strong(empty, word)) break;
  }
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = say_last_words;
  sigemptyset(&action.sa_mask);
  for (const int sig : fatal) {
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    if (old.sa_handler != SIG_IGN) ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace stm2bmp
