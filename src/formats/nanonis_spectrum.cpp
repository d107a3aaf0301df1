// Nanonis spectra and data files, told by their first line.
#include "formats/nanonis_spectrum.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "formats/header_text.h"

namespace stm2bmp {
namespace {

constexpr std::string_view magic = "Experiment\t";

// The first line, as far as `first_bytes` hold it, if it names an experiment.
std::string_view experiment(std::span<const std::uint8_t> first_bytes) {
  const std::string_view text(reinterpret_cast<const char*>(first_bytes.data()), first_bytes.size());
  if (!text.starts_with(magic)) return {};
  return text.substr(0, std::min(text.find_first_of("\r\n"), text.size()));
}

}  // namespace

bool is_nanonis_spectrum(std::span<const std::uint8_t> first_bytes) {
  return lower(experiment(first_bytes)).find("spectroscopy") != std::string::npos;
}

bool is_nanonis_data(std::span<const std::uint8_t> first_bytes) { return !experiment(first_bytes).empty(); }

}  // namespace stm2bmp
