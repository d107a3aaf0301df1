// A scan of a given number of straight steps for the benchmark of --level
// terraces: `steps` steps of 150 evenly spread across the rows (4096 / 700
// is 5.9 samples apart), leaning a little across them, down a slope that
// takes back a step over each gap so that the heights stay in range, over
// noise of 40 peak to peak.
//
// usage: make_steps FOLDER POINTS LINES STEPS
//        writes tp1 and tz1 into FOLDER (made if need be)
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A small deterministic generator, so every build makes the same scan.
std::uint32_t noise_state = 12345;
double noise() {
  noise_state = noise_state * 1664525u + 1013904223u;
  return static_cast<double>(noise_state >> 8) / static_cast<double>(1u << 24) - 0.5;
}

long number(const char* text) {
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' ? n : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: make_steps FOLDER POINTS LINES STEPS\n", stderr);
    return 2;
  }
  const long points = number(argv[2]), lines = number(argv[3]), steps = number(argv[4]);
  if (points < 16 || points > 32767 || lines < 2 || lines > 32767 || steps < 1 || steps > points / 2) {
    std::fputs("make_steps: points 16 to 32767, lines 2 to 32767, steps 1 to points / 2\n", stderr);
    return 2;
  }
  const std::string folder = std::string(argv[1]) + "/";
  std::error_code ignored;  // a folder that cannot be made shows up as a failed write
  std::filesystem::create_directories(folder, ignored);
  const double gap = static_cast<double>(points) / static_cast<double>(steps + 1), height = 150;
  std::vector<char> row(2 * static_cast<std::size_t>(points));
  std::ofstream tz(folder + "tz1", std::ios::binary);
  for (long r = 0; r < lines; ++r) {
    for (long c = 0; c < points; ++c) {
      const double position = static_cast<double>(c) + 0.05 * static_cast<double>(r % 200);
      const double climbed = std::floor(position / gap);
      const double h = 30000.0 + height * (climbed - position / gap) + 40.0 * noise();
      const auto v = static_cast<std::uint16_t>(h);
      row[static_cast<std::size_t>(2 * c)] = static_cast<char>(v >> 8);
      row[static_cast<std::size_t>(2 * c + 1)] = static_cast<char>(v & 0xFF);
    }
    tz.write(row.data(), static_cast<std::streamsize>(row.size()));
  }
  // The header: points at byte 30, lines at byte 34, high byte first.
  std::vector<char> tp(36, 0);
  tp[30] = static_cast<char>(points >> 8);
  tp[31] = static_cast<char>(points & 0xFF);
  tp[34] = static_cast<char>(lines >> 8);
  tp[35] = static_cast<char>(lines & 0xFF);
  std::ofstream(folder + "tp1", std::ios::binary).write(tp.data(), static_cast<std::streamsize>(tp.size()));
  return tz && std::ifstream(folder + "tp1") ? 0 : 1;
}
