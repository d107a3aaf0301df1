// The levelled heights of a picture in a few numbers: their range and their
// roughness, Sq (the root mean square of their departures from their mean)
// and Sa (the mean of the departures' sizes), from the count of every height
// of "level.bin", which the mapping pass makes as the heights go by.
#pragma once

#include "scan_files.h"

namespace stm2bmp {

// In steps of "level.bin": a scan file's picture gives what a step is worth.
struct height_survey {
  double range = 0;  // the highest height less the lowest
  double sq = 0, sa = 0;
};

// The survey of the heights `counts` counts (65536 counts, one a height),
// whose lowest and highest are `r`. All zero for no heights.
height_survey survey_heights(const histogram& counts, const height_range& r);

}  // namespace stm2bmp
