// Ctrl-C on Windows: the converter, on this process's console, gets the
// console's Ctrl-C mid-run or at its prompt, and ends with Windows' status
// for it, leaving every file it writes a prefix of what a finished run
// writes, and the console's input mode as it found it. (CTest runs this test
// with a terminal for standard input, which gives it a console.)
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "io/win32.h"
#include "support.h"

namespace {

using stm2bmp::win32::wide;

// The converter beside the test's folder: the build's top.
std::wstring converter() {
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path, n);
  for (int up = 0; up < 3; ++up) p.erase(p.find_last_of(L"\\/"));
  return p + L"\\stm2bmp.exe";
}

// The converter started in `dir` on this console.
PROCESS_INFORMATION start(const std::string& dir, const std::wstring& args) {
  std::wstring command = L"\"" + converter() + L"\" " + args;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION p{};
  EXPECT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, wide(dir).c_str(),
                               &startup, &p))
      << "cannot start " << stm2bmp::win32::utf8(command);
  return p;
}

DWORD wait_for(const PROCESS_INFORMATION& p) {
  EXPECT_EQ(::WaitForSingleObject(p.hProcess, 120000), WAIT_OBJECT_0);
  DWORD status = 0;
  ::GetExitCodeProcess(p.hProcess, &status);
  ::CloseHandle(p.hProcess);
  ::CloseHandle(p.hThread);
  return status;
}

// Ctrl-C to every process on the console; this one lets it pass.
void press_ctrl_c() {
  static const bool ignoring = ::SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);
  ASSERT_TRUE(ignoring);
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << "error " << ::GetLastError();
}

bool is_prefix(const test::bytes& part, const test::bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

constexpr DWORD ended_by_ctrl_c = 0xC000013A;

}  // namespace

TEST(windows_ctrl_c, mid_run_leaves_a_prefix_of_every_file) {
  test::scratch_dir finished, stopped;
  const test::bytes image = test::ramp_image(2000, 1500);
  for (const auto* dir : {&finished, &stopped}) test::put_scan(*dir, "1", 2000, 1500, image);
  ASSERT_EQ(wait_for(start(finished.path(), L"--level terraces 1 f")), 0u);
  const PROCESS_INFORMATION run = start(stopped.path(), L"--level terraces 1 f");
  // Once level.bin has begun; wherever the Ctrl-C lands, the files must be
  // prefixes, and a run that finished first leaves them whole.
  while (::WaitForSingleObject(run.hProcess, 1) == WAIT_TIMEOUT && !test::exists(stopped / "level.bin")) {
  }
  press_ctrl_c();
  const DWORD status = wait_for(run);
  EXPECT_TRUE(status == ended_by_ctrl_c || status == 0) << std::hex << status;
  for (const char* name : {"level.bin", "temp.bin", "stm1f.bmp"}) {
    if (!test::exists(stopped / name)) continue;
    EXPECT_TRUE(is_prefix(test::read_file(stopped / name), test::read_file(finished / name))) << name;
  }
}

TEST(windows_ctrl_c, at_the_prompt_gives_the_console_back_as_it_was) {
  test::scratch_dir dir;
  const HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  DWORD before = 0, after = 0;
  ASSERT_TRUE(::GetConsoleMode(in, &before));
  // Its image number typed; it waits for the key, with the line mode off.
  const PROCESS_INFORMATION run = start(dir.path(), L"");
  INPUT_RECORD keys[4] = {};
  const wchar_t typed[] = {L'1', L'\r'};
  const WORD key_of[] = {'1', VK_RETURN};
  for (int i = 0; i < 4; ++i) {
    keys[i].EventType = KEY_EVENT;
    keys[i].Event.KeyEvent.bKeyDown = i % 2 == 0;
    keys[i].Event.KeyEvent.wRepeatCount = 1;
    keys[i].Event.KeyEvent.uChar.UnicodeChar = typed[i / 2];
    keys[i].Event.KeyEvent.wVirtualKeyCode = key_of[i / 2];
  }
  DWORD wrote = 0;
  ASSERT_TRUE(::WriteConsoleInputW(in, keys, 4, &wrote));
  DWORD mode = before;
  for (int tries = 0; tries < 10000 && mode & ENABLE_LINE_INPUT; ++tries) {
    ::Sleep(1);
    ::GetConsoleMode(in, &mode);
  }
  EXPECT_FALSE(mode & ENABLE_LINE_INPUT) << "the converter took its key mode";
  press_ctrl_c();
  EXPECT_EQ(wait_for(run), ended_by_ctrl_c);
  ASSERT_TRUE(::GetConsoleMode(in, &after));
  EXPECT_EQ(after, before);
  ::CloseHandle(in);
}
