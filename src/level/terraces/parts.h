// What the jobs of --level terraces hand one another: how neighbours are
// joined, the sums of a region row by row, the terraces found, a run's share
// of the sums, what a row tells by itself, and the last rows read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace stm2bmp::terraces {

// How neighbours are joined: differences within `tau` of the prevailing
// ones, `along` a row and `across` two rows.
struct joins {
  std::int32_t along = 0;
  std::int32_t across = 0;
  std::int32_t tau = 8;
  // A step spread over a few samples: where the sum of the `reach` samples
  // after a sample less that of the `reach` before lies beyond `wide_tau`
  // of its prevailing value, the sample lies on a step and takes no part.
  // The sums average the lattice and the noise away, not a step.
  // Until measured, beyond any sum of six 16-bit differences: no mark, and
  // 2 tau stays within 32 bits.
  static constexpr std::int32_t unmeasured = 1 << 29;
  std::int32_t wide = 0;
  std::int32_t wide_tau = unmeasured;
  // Likewise across the rows: reach times a sample less the sum of the
  // reach samples above it, against the row's own prevailing value (which
  // moves with the jitter), beyond `tall_tau`.
  std::int32_t tall_tau = unmeasured;
  static constexpr std::size_t reach = 6;

  // d lies within tau of `prevailing`: one unsigned compare, which widens.
  bool near(std::int32_t d, std::int32_t prevailing) const {
    return static_cast<std::uint32_t>(d - prevailing + tau) <= static_cast<std::uint32_t>(2 * tau);
  }
};

// What a region holds of one row: its samples there, their sum of x and of z.
struct row_part {
  std::int32_t n = 0;
  std::int32_t x = 0;   // at most 32767 x 32767
  std::uint32_t z = 0;  // at most 32767 x 65535
};

// The parts of a region, one a row, in ten bytes each, not twelve: a row
// holds at most 32767 samples, so n takes 16 bits. On a scan of hundreds of
// terraces the rows of the regions kept are most of the memory.
class row_parts {
 public:
  std::size_t size() const { return parts_.size(); }
  void reserve(std::size_t n) { parts_.reserve(n); }
  row_part operator[](std::size_t i) const {
    row_part p;
    p.n = parts_[i].n;
    std::memcpy(&p.x, parts_[i].x, 4);
    std::memcpy(&p.z, parts_[i].z, 4);
    return p;
  }
  void push_back(const row_part& p) {
    parts_.emplace_back();
    set(parts_.size() - 1, p);
  }
  // Adds `p` into part i.
  void add(std::size_t i, const row_part& p) {
    row_part sum = (*this)[i];
    sum.n += p.n;
    sum.x += p.x;
    sum.z += p.z;
    set(i, sum);
  }

 private:
  struct packed {
    std::uint16_t n = 0;
    unsigned char x[4] = {}, z[4] = {};
  };
  void set(std::size_t i, const row_part& p) {
    parts_[i].n = static_cast<std::uint16_t>(p.n);
    std::memcpy(parts_[i].x, &p.x, 4);
    std::memcpy(parts_[i].z, &p.z, 4);
  }
  std::vector<packed> parts_;
};

// A region as the rows go by: it touches every row from `first` to the last
// it reached, one part a row.
struct region {
  std::int64_t n = 0;
  // Over each run of the region (a stretch of one row), (2x - a - b) z and
  // (2x - a - b)^2 for the run from a to b: x less the run's middle, doubled.
  double run_xz = 0, run_xx = 0;
  std::int32_t first = 0;
  row_parts rows;
  // Its part of the row above, which predicts its level in this row (see
  // level/strays.h), and its part of this row so far: every region keeps
  // them, detailed or not.
  row_part last, now;
  // run_xz and run_xx over every sample of its runs, strays included: the
  // tilt that predicts its level along a row. Were it taken without the
  // strays, a tilt slightly off would make strays of one end of every run,
  // and their loss would hold it off.
  double all_xz = 0, all_xx = 0;
  // Its longest run: with the rows it spans, how far it reaches.
  std::int32_t widest = 0;
  // False once the region gave up its rows to keep the state bounded: it
  // can no longer be a terrace of the fit, and takes no part.
  bool detailed = true;

  // Gives up its rows for good.
  void retire() {
    detailed = false;
    rows = {};
  }

  // Takes in `other`, which reached the same last row. Of a region with rows
  // and one without, the one with rows goes on alone; the row above and the
  // tilt that predict them are both's.
  void absorb(region& other) {
    const row_part above{last.n + other.last.n, last.x + other.last.x, last.z + other.last.z};
    const double xz = all_xz + other.all_xz, xx = all_xx + other.all_xx;
    const std::int32_t wide = std::max(widest, other.widest);
    absorb_sums(other);
    last = above;
    all_xz = xz;
    all_xx = xx;
    widest = wide;
  }

 private:
  void absorb_sums(region& other) {
    if (detailed != other.detailed || !detailed) {
      if (!detailed) std::swap(*this, other);
      other = region{};
      return;
    }
    if (other.first < first) std::swap(*this, other);
    n += other.n;
    run_xz += other.run_xz;
    run_xx += other.run_xx;
    const std::size_t offset = static_cast<std::size_t>(other.first - first);
    for (std::size_t i = 0; i < other.rows.size(); ++i) rows.add(offset + i, other.rows[i]);
    other = region{};
  }
};

struct found {
  std::vector<region> terraces;
  region everything;  // every sample, for a scan where no region is large enough
  // Over whole rows, each its own height: the tilt along the rows where one
  // terrace covers the scan (a lattice's steep parts split its runs
  // unevenly, which would tilt their own slopes).
  double rows_xz = 0, rows_xx = 0;
  // How far each row's samples spread about their run's mean: the squares'
  // sum and its degrees of freedom, a noise and lattice that no offset holds.
  std::vector<double> spread, freedom;
  // Each row's median difference from the row above (0 for the first), as
  // the row medians of --level rows would align the lines.
  std::vector<double> steps;
};

// The sums of z, of x z and of z^2 over the samples of a run.
struct moments {
  std::int64_t z = 0, xz = 0, zz = 0;
};


// A run's share of the sums: its samples, their x and z, and about the
// run's own straight line, the sum of (2x - 2 mean x) z and of its square,
// and how far z spreads about that line.
struct run_share {
  std::int64_t n = 0, x = 0, z = 0;
  double xz = 0, xx = 0, spread = 0;
};

// The sums over the kept samples a to b - 1 of a row (keep[x] is 0 or 1):
// their number, x, x^2, z, x z and z^2.
struct kept_sums {
  std::int64_t n = 0, x = 0, xx = 0, z = 0, xz = 0, zz = 0;
};

// What a row tells by itself, before any region: its runs (where each
// starts and ends, and its share of the sums with every sample), which of
// its samples join the one above (packed as bits), the prevailing
// difference from the row above (and the median difference, as it is) and
// its sums over the columns that take part, clipped samples left out (x
// from the first of them). Arrays filled up to the count, grown as a row
// needs.
struct row_findings {
  std::size_t count = 0;
  std::vector<std::int32_t> start, end;
  std::vector<run_share> every;
  std::vector<std::uint64_t> across_bits;
  std::int32_t across = 0;
  double step = 0;
  kept_sums whole;
  // Whether its runs are long enough to tell strays from their terraces
  // (most at least two windows of the stray filter), and if so the sums of
  // its windows (level/strays.h).
  bool strays_told = false;
  std::vector<std::int32_t> window_sums;
};

// The last rows of samples read, row y in place y % size.
class row_ring {
 public:
  row_ring(std::size_t points, std::size_t rows) : points_(points), rows_(rows), samples_(points * rows) {}
  std::uint16_t* operator[](std::int32_t y) { return &samples_[static_cast<std::size_t>(y) % rows_ * points_]; }
  const std::uint16_t* operator[](std::int32_t y) const { return &samples_[static_cast<std::size_t>(y) % rows_ * points_]; }

 private:
  std::size_t points_, rows_;
  std::vector<std::uint16_t> samples_;
};

}  // namespace stm2bmp::terraces
