#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

template <typename Case>
void run_folder(const std::string& folder, Case run_case) {
  const fs::path dir = fs::path(FUZZ_DIR) / folder;
  if (!fs::exists(dir)) return;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().front() == '.') continue;
    std::ifstream f(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(run_case(data.data(), data.size()), "") << entry.path();
  }
}

}  // namespace

TEST(fuzz_regression, conversion_seeds_and_found_inputs) {
  run_folder("corpus/conversion", fuzz::conversion_case);
  run_folder("regressions/conversion", fuzz::conversion_case);
}

TEST(fuzz_regression, dialogue_seeds_and_found_inputs) {
  run_folder("corpus/dialogue", fuzz::dialogue_case);
  run_folder("regressions/dialogue", fuzz::dialogue_case);
}
