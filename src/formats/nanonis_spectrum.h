// Nanonis .dat files: spectra and other measurements that are not scan
// images, which a folder of .sxm scans often holds beside them. They are
// told apart and never read.
//
//   Experiment<TAB>bias spectroscopy<TAB>     the first line: the experiment
//   Saved Date<TAB>01.01.2000 00:00:00<TAB>   key<TAB>value lines
//   ...
//   [DATA]                                    then a table of columns
#pragma once

#include <cstdint>
#include <span>

namespace stm2bmp {

// The first line names a spectroscopy experiment ("bias spectroscopy",
// "Z spectroscopy").
bool is_nanonis_spectrum(std::span<const std::uint8_t> first_bytes);
// Any other experiment's data file.
bool is_nanonis_data(std::span<const std::uint8_t> first_bytes);

}  // namespace stm2bmp
