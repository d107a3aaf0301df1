// The table of scan-file formats the program reads, and of the files often
// found beside scans that it knows are not scans.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "formats/scan_format.h"

namespace stm2bmp {

// Every row, in the order a file's first bytes are tried against them.
std::span<const scan_format* const> scan_formats();

// A kind of file that sits beside scans and is no scan, told by its first
// bytes (up to first_bytes_size).
struct not_a_scan {
  std::string_view what;  // as a message names it: "a Nanonis spectrum"
  bool (*detect)(std::span<const std::uint8_t> first_bytes);
};
std::span<const not_a_scan> scan_neighbours();

}  // namespace stm2bmp
