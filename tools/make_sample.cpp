// Writes a synthetic scan, number 1, into a folder: "tp1" and "tz1".
//
// The surface is what a tunnelling microscope sees on a clean crystal: a
// hexagonal atomic lattice on two terraces split by a monatomic step, the whole
// tilted because sample and scanner are never quite parallel, with a little
// noise. The backward image is the same surface scanned the other way, a few
// samples out of place, as the scanner's hysteresis leaves it.
//
// With "bunched" after the size, the surface is vicinal instead: hundreds of
// steps of 150 bunched 5 to 20 samples apart, down a slope that keeps the
// heights in range, for the benchmark of --level terraces.
//
// usage: make_sample [folder [points lines [bunched]]]
//        (default: the working directory, 512 x 400 samples)
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

int points = 512;
int lines = 400;
bool bunched = false;
constexpr double pi = 3.14159265358979323846;

// A small deterministic generator, so every build makes the same sample.
std::uint32_t noise_state = 12345;
double noise() {
  noise_state = noise_state * 1664525u + 1013904223u;
  return static_cast<double>(noise_state >> 8) / static_cast<double>(1u << 24) - 0.5;
}

// The steps passed from column 0 to `position`, 5 to 20 samples apart: the
// gaps repeat a fixed pseudo-random sequence.
double steps_below(double position) {
  static std::vector<double> edges;
  if (edges.empty()) {
    double edge = 0;
    for (std::uint32_t k = 1; edge < points + 0.1 * lines + 20; ++k) edges.push_back(edge += 5 + (k * 2654435761u >> 16) % 16);
  }
  return static_cast<double>(std::upper_bound(edges.begin(), edges.end(), position) - edges.begin());
}

std::uint16_t height(double row, double column) {
  if (bunched) {
    // The steps lean a little across the rows; the slope takes back 150 a
    // step on the average gap of 12.5 samples.
    const double position = column + 0.1 * row;
    const double h = 30000.0 + 150.0 * steps_below(position) - 12.0 * position + 40.0 * noise();
    return static_cast<std::uint16_t>(h);
  }
  // The same tilt across the scan whatever its size, so no height wraps.
  const double tilt = 9.0 * column * 512.0 / points + 6.0 * row * 400.0 / lines;
  const double step = column > 0.55 * points + 0.25 * row * points / 512.0 ? 900.0 : 0.0;
  // Three plane waves 120 degrees apart make a hexagonal lattice.
  const double period = 11.0;
  double lattice = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double angle = 0.3 + k * 2.0 * pi / 3.0;
    lattice += std::cos(2.0 * pi / period * (column * std::cos(angle) + row * std::sin(angle)));
  }
  const double h = 18000.0 + tilt + step + 260.0 * lattice + 90.0 * noise();
  return static_cast<std::uint16_t>(h);
}

// Row by row, so scans of any size are made in little memory.
void put_image(std::ofstream& out, double shift) {
  std::vector<char> row(2 * static_cast<std::size_t>(points));
  for (int r = 0; r < lines; ++r) {
    for (int c = 0; c < points; ++c) {
      const std::uint16_t v = height(r, c + shift);
      row[2 * c] = static_cast<char>(v >> 8);
      row[2 * c + 1] = static_cast<char>(v & 0xFF);
    }
    out.write(row.data(), static_cast<std::streamsize>(row.size()));
  }
}

}  // namespace

constexpr const char* usage =
    "usage: make_sample [FOLDER [POINTS LINES [bunched]]]\n"
    "Writes the synthetic sample scan number 1 (tp1 and tz1, 512 x 400 samples\n"
    "unless POINTS and LINES say otherwise) into FOLDER, made if need be, or\n"
    "into the working folder; 'bunched' puts many steps close together.\n";

// A whole count, or -1.
int count_of(const char* text) {
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && n >= 0 && n <= 32767 ? static_cast<int>(n) : -1;
}

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(usage, stdout);
    return 0;
  }
  // A first argument that looks like an option is none this tool takes, not a folder.
  const bool bad_count = args.size() == 2 || args.size() > 4 || (args.size() == 4 && args[3] != "bunched");
  if (bad_count || (!args.empty() && args[0].size() > 1 && args[0][0] == '-')) {
    std::fputs(usage, stderr);
    return 2;
  }
  const std::string folder = !args.empty() ? args[0] + "/" : std::string();
  if (args.size() >= 3) {
    points = count_of(argv[2]);
    lines = count_of(argv[3]);
    bunched = args.size() == 4;
    if (points < 1 || points > 32767 || lines < 2 || lines > 32767) {
      std::fprintf(stderr, "make_sample: points must be 1 to 32767 and lines 2 to 32767\n");
      return 2;
    }
  }
  std::error_code ignored;  // a folder that cannot be made shows up as a failed write
  if (!folder.empty()) std::filesystem::create_directories(folder, ignored);

  // A parameter block of 64 bytes; the converter reads the geometry at 30 and 34.
  std::vector<std::uint8_t> param(64, 0);
  param[30] = points >> 8;
  param[31] = points & 0xFF;
  param[34] = lines >> 8;
  param[35] = lines & 0xFF;

  std::ofstream tp(folder + "tp1", std::ios::binary | std::ios::trunc);
  tp.write(reinterpret_cast<const char*>(param.data()), static_cast<std::streamsize>(param.size()));
  std::ofstream tz(folder + "tz1", std::ios::binary | std::ios::trunc);
  put_image(tz, 0.0);  // forward
  put_image(tz, 2.5);  // backward, out of place by hysteresis
  tp.close();
  tz.close();
  if (!tp || !tz) {
    std::fprintf(stderr, "make_sample: cannot write the sample scan in %s\n",
                 folder.empty() ? "." : folder.c_str());
    return 1;
  }
  std::printf("Sample scan 1 (%d x %d samples) written: %stp1, %stz1\n", points, lines,
              folder.c_str(), folder.c_str());
  return 0;
}
