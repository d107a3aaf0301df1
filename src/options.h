// What one run of the converter is asked to do, from the command line to the
// stages. The default value is the program as it has always run: ask for the
// image number and the direction, level through the edge averages, map 280
// steps over the range onto a grey palette, and convert that one image.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace stm2bmp {

// The two answers of the dialogue.
struct answers {
  std::string stmnum;  // the image number exactly as given
  char bias = 'f';     // 'f' forward or 'b' backward image
};

// How the tilt is taken out.
enum class level_method {
  edges,  // the plane through the edge averages, heights wrap modulo 65536
  plane,  // the least-squares plane over every sample
  rows,   // each row's median, then the least-squares plane
  none,   // the heights as they are
};

// Which heights become which greys.
struct grey_scale {
  enum class kind {
    legacy,  // 280 steps over the range, clipped at 255
    full,    // lowest black, highest white
    clip,    // the `percent`-th percentile black, the (100 - percent)-th white
    fixed,   // `lo` and below black, `hi` and above white
  };
  kind k = kind::legacy;
  double percent = 0.5;
  std::uint16_t lo = 0;
  std::uint16_t hi = 65535;
};

enum class palette_name { grey, inverted, gold, viridis };

enum class picture_format { bmp, png, png16 };

// The names the command line gives them, in the order of the enums.
inline constexpr std::array<const char*, 4> level_names = {"edges", "plane", "rows", "none"};
inline constexpr std::array<const char*, 4> palette_names = {"grey", "inverted", "gold", "viridis"};
inline constexpr std::array<const char*, 3> format_names = {"bmp", "png", "png16"};

// Many scans in one run, each converted as its own run would convert it.
struct batch {
  std::vector<std::string> numbers;  // empty with `all`
  bool all = false;                  // every N with both tp<N> and tz<N> here
  char bias = 'f';
};

struct options {
  // Given on the command line; without them the dialogue asks.
  std::optional<answers> given;
  std::optional<batch> scans;
  level_method level = level_method::edges;
  grey_scale greys;
  palette_name palette = palette_name::grey;
  picture_format format = picture_format::bmp;
  std::string output_dir;  // where the pictures go; empty: the working folder
};

}  // namespace stm2bmp
