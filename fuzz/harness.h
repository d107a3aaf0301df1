// One fuzz case: a whole run of the converter in-process, on a private
// folder, with the case's bytes as files and keystrokes; then the checks that
// any run must pass. Used by the fuzz targets and by the regression tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// The case's bytes choose the scan parameter file, the scan image file, the
// direction and the dialogue. Returns "" if the run behaved, else what was wrong.
std::string conversion_case(const std::uint8_t* data, std::size_t size);

// The case's bytes are standard input, with no scan files at all.
std::string dialogue_case(const std::uint8_t* data, std::size_t size);

// The case's bytes are the command line's arguments, parsed and, where they
// parse, run in a folder of small scans.
std::string command_line_case(const std::uint8_t* data, std::size_t size);

// The case's bytes choose the run (the first) and are a scan file (.sxm,
// .dat or a MATRIX image followed by its parameter file, the rest),
// converted with its level.bin and temp.bin kept.
std::string scan_file_case(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
