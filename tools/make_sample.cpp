// Writes a synthetic scan, number 1, into a folder: "tp1" and "tz1".
//
// The surface is what a tunnelling microscope sees on a clean crystal: a
// hexagonal atomic lattice on two terraces split by a monatomic step, the whole
// tilted because sample and scanner are never quite parallel, with a little
// noise. The backward image is the same surface scanned the other way, a few
// samples out of place, as the scanner's hysteresis leaves it.
//
// usage: make_sample [folder]     (default: the working directory)
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int points = 512;
constexpr int lines = 400;
constexpr double pi = 3.14159265358979323846;

// A small deterministic generator, so every build makes the same sample.
std::uint32_t noise_state = 12345;
double noise() {
  noise_state = noise_state * 1664525u + 1013904223u;
  return static_cast<double>(noise_state >> 8) / static_cast<double>(1u << 24) - 0.5;
}

std::uint16_t height(double row, double column) {
  const double tilt = 9.0 * column + 6.0 * row;
  const double step = column > 0.55 * points + 0.25 * row ? 900.0 : 0.0;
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

void put_image(std::vector<std::uint8_t>& out, double shift) {
  for (int r = 0; r < lines; ++r) {
    for (int c = 0; c < points; ++c) {
      const std::uint16_t v = height(r, c + shift);
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
  }
}

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? std::string(argv[1]) + "/" : std::string();
  std::error_code ignored;  // a folder that cannot be made shows up as a failed write
  if (!folder.empty()) std::filesystem::create_directories(folder, ignored);

  // A parameter block of 64 bytes; the converter reads the geometry at 30 and 34.
  std::vector<std::uint8_t> param(64, 0);
  param[30] = points >> 8;
  param[31] = points & 0xFF;
  param[34] = lines >> 8;
  param[35] = lines & 0xFF;

  std::vector<std::uint8_t> image;
  image.reserve(4u * points * lines);
  put_image(image, 0.0);  // forward
  put_image(image, 2.5);  // backward, out of place by hysteresis

  if (!write_file(folder + "tp1", param) || !write_file(folder + "tz1", image)) {
    std::fprintf(stderr, "make_sample: cannot write the sample scan in %s\n",
                 folder.empty() ? "." : folder.c_str());
    return 1;
  }
  std::printf("Sample scan 1 (%d x %d samples) written: %stp1, %stz1\n", points, lines,
              folder.c_str(), folder.c_str());
  return 0;
}
