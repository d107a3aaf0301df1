// The Windows bodies of the test helpers that touch the system.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "io/win32.h"
#include "support.h"

namespace test {

scratch_dir::scratch_dir() {
  static std::atomic<unsigned> made{0};
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
  // GetTempPathW gives 0 on failure and the size it needs when the buffer is too short.
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("no temporary folder");
  const std::string base = stm2bmp::win32::utf8(std::wstring_view(temp, n)) + "stm2bmp-test-" +
                           std::to_string(::GetCurrentProcessId()) + "-";
  // CreateDirectoryW fails on a name that exists, such as one left by an earlier process with the
  // same id, so success means a new, empty folder; the bound ends the loop where none can be made.
  for (unsigned tries = 0; tries < 1000; ++tries) {
    const std::string path = base + std::to_string(made++);
    if (::CreateDirectoryW(stm2bmp::win32::wide(path).c_str(), nullptr)) {
      path_ = path;
      return;
    }
  }
  throw std::runtime_error("cannot make a scratch folder in " + base);
}

// True for a folder too.
bool exists(const std::string& path) {
  return ::GetFileAttributesW(stm2bmp::win32::wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool have_command(const std::string&) { return false; }

// The failure is not fatal: the caller goes on with a 0 x 0 picture without samples.
pnm decode(const std::string& command, const std::string& path) {
  ADD_FAILURE() << command << ": no netpbm on Windows, to read " << path;
  return {};
}

std::vector<std::string> fault_env(const std::vector<std::string>&) { return {}; }

}  // namespace test
