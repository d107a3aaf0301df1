// Every committed seed and every input the fuzzers ever failed on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

// Every input of a folder through the fuzz target's checks. A folder that is
// missing or holds no input fails: the regressions would pass unseen.
template <typename Case>
void run_folder(const std::string& folder, Case run_case) {
  const fs::path dir = fs::path(FUZZ_DIR) / folder;
  ASSERT_TRUE(fs::is_directory(dir)) << dir << " is missing";
  int inputs = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().front() == '.') continue;
    std::ifstream f(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(run_case(data.data(), data.size()), "") << entry.path();
    ++inputs;
  }
  EXPECT_GT(inputs, 0) << dir << " holds no input";
}

}  // namespace

TEST(fuzz_regression, conversion_seeds_and_found_inputs) {
  run_folder("corpus/conversion", fuzz::conversion_case);
  run_folder("regressions/conversion", fuzz::conversion_case);
}

TEST(fuzz_regression, command_line_seeds_and_found_inputs) {
  run_folder("corpus/command_line", fuzz::command_line_case);
  run_folder("regressions/command_line", fuzz::command_line_case);
}

TEST(fuzz_regression, dialogue_seeds_and_found_inputs) {
  run_folder("corpus/dialogue", fuzz::dialogue_case);
  run_folder("regressions/dialogue", fuzz::dialogue_case);
}

TEST(fuzz_regression, scan_file_seeds_and_found_inputs) {
  run_folder("corpus/scan_file", fuzz::scan_file_case);
  run_folder("regressions/scan_file", fuzz::scan_file_case);
}
