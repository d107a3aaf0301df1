// Strays: the samples of a terrace's runs that stand far off the level the
// terrace predicts for them, such as adsorbates, molecules and clusters,
// which join a terrace smoothly (no step cuts them off) but would pull its
// rows' levels up and tilt it. The terraces' fit leaves them out.
//
// Each row, a run's samples are compared with the level its terrace had in
// the row above (moved by the row's prevailing difference, along the
// terrace's tilt): each sample's stray is averaged over a window along the
// run (13 samples, about a lattice period: lattice and noise average away,
// a bump stands out). A sample strays far where that mean lies beyond four
// times its median over the row, a robust measure that a few bumps do not
// move, counted from the median stray (the row's shift as a whole, which
// the prevailing difference can miss); it takes no part, nor do the samples
// beside it, which a bump's flank lifts.
//
// Memory: a few rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "simd.h"

namespace stm2bmp {

// A run of a row, samples a to b - 1, and the level its terrace predicts
// there: `at_a` at sample a, climbing `slope` a sample. A run whose terrace
// has no level yet (just begun) is not `predicted`.
struct run_prediction {
  std::int32_t a = 0, b = 0;
  std::int64_t sum = 0;  // of the run's samples
  bool predicted = false;
  double at_a = 0, slope = 0;
};

class stray_filter {
 public:
  stray_filter(std::size_t points, kernels use);

  // The sums of the 13 samples about each sample x of a row of n, for x
  // from 6 to n - 7: the part of the work that needs no prediction, which
  // may be done for a row on another thread.
  static void window_sums(const std::uint16_t* row, std::size_t n, std::int32_t* sums, kernels use);

  // Marks the kept samples of one row, given in order, with the row's
  // window sums; false where every sample is kept.
  bool mark(const std::uint16_t* row, const std::int32_t* sums, const std::vector<run_prediction>& runs);

  // 1 where a sample of the row last marked is kept, else 0.
  const std::uint8_t* keep() const { return keep_.data(); }

 private:
  static constexpr std::size_t window = 13;  // along the run

  void ends(const std::uint16_t* row, std::size_t a, std::size_t b, std::int32_t at, std::int32_t slope);

  std::size_t points_;
  // This row's strays, in sixteenths of a unit, summed over their windows;
  // 1 where a sample was predicted; 1 where it strays far; 1 where kept.
  std::vector<std::int32_t> off_, seen_;
  std::vector<std::uint8_t> in_, far_, keep_;
  kernels use_;
};

}  // namespace stm2bmp
