// Finding terraces by a streaming union-find over one row of labels, and the
// fit of the plane and the line offsets on them.
//
// Written for speed, where a scan of hundreds of bunched steps has a few
// hundred runs of a few samples in every row, and the same sums whatever the
// way: the runs and their overlaps come from the row's flags packed into
// bits, a word at a time; each row's runs are summed in one call; a row's
// medians are counted where the values lie close; the sums of six samples
// along a row are made of sums of two; the regions alive keep their place in
// a pool, so that no row moves them; and the fit sums each pair of terraces
// over the rows both span only, once a pair. Where the image is large and
// three processors at least are to be had, what a row tells by itself (its
// runs, their sums, its joins) is read on other threads a few rows ahead,
// and the file on one more, while this one takes the regions in row order.
// For memory, a region's row parts take ten bytes, and the run arrays grow
// only as far as a row needs.
#include "level/terraces.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>

#include "level/creep.h"
#include "level/median.h"
#include "level/strays.h"
#include "simd.h"
#include "workers.h"

namespace stm2bmp {
namespace {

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

// The median of a row's sample of differences, as median_of finds it. Where
// they lie within a range of 16 times their count, as the differences of
// one row from the next mostly do, by counting them, by 16 values and then
// one by one: a selection of a few hundred values, twice a row, cost more
// than the rest of a row's bookkeeping.
class row_median {
 public:
  std::int32_t operator()(std::vector<std::int32_t>& v) {
    std::int32_t lo = v.front(), hi = v.front();
    for (const std::int32_t d : v) {
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    const auto range = static_cast<std::uint64_t>(std::int64_t{hi} - lo);
    if (range >= 16 * v.size()) return median_of(v);
    counts_.assign(static_cast<std::size_t>(range) + 1, 0);
    coarse_.assign(static_cast<std::size_t>(range / 16) + 1, 0);
    for (const std::int32_t d : v) {
      const auto at = static_cast<std::size_t>(std::int64_t{d} - lo);
      ++counts_[at];
      ++coarse_[at / 16];
    }
    const std::size_t mid = v.size() / 2;  // the value with mid below it
    std::size_t below = 0, block = 0;
    while (below + coarse_[block] <= mid) below += coarse_[block++];
    std::size_t at = 16 * block;
    while (below + counts_[at] <= mid) below += counts_[at++];
    return static_cast<std::int32_t>(lo + static_cast<std::int64_t>(at));
  }

 private:
  std::vector<std::uint32_t> counts_, coarse_;
};

std::vector<std::uint16_t> samples_of_row(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t n) {
  std::vector<std::uint16_t> row(n);
  for (std::size_t x = 0; x < n; ++x) row[x] = sample_at(bytes.data() + 2 * (at + x));
  return row;
}

// The sum of the joins::reach samples after x less that of those before.
std::int32_t window_difference(const std::uint16_t* row, std::size_t x) {
  std::int32_t d = 0;
  for (std::size_t k = 1; k <= joins::reach; ++k) d += std::int32_t{row[x + k]} - row[x - k];
  return d;
}

// The prevailing differences and their spread, from up to 64 pairs of rows
// spread over the image and up to 512 columns of each: the threshold is twice
// the 90th percentile of how far a difference lies from the prevailing one,
// so that lattice and noise stay below it and a step, a spike or a pit lies
// above, even where steps and spikes make a few per cent of the differences.
// The rows read go to `creep` as well.
joins measure_joins(file_reader& ipt, const geometry& g, creep_search& creep) {
  const auto points = static_cast<std::size_t>(g.points), lines = static_cast<std::size_t>(g.lines);
  const std::size_t pairs = std::min<std::size_t>(64, lines - 1), step = std::max<std::size_t>(1, points / 512);
  std::vector<std::uint8_t> two(4 * points);
  std::vector<std::int32_t> along, across, spread, pair, wide;
  for (std::size_t k = 0; k < pairs; ++k) {
    const std::size_t y = k * (lines - 1) / pairs;
    const std::int64_t at = std::int64_t{g.first} + static_cast<std::int64_t>(2 * y * points);
    if (ipt.read_at(at, two) != two.size()) continue;  // a short file: the rows it has
    const auto upper = samples_of_row(two, 0, points), lower = samples_of_row(two, points, points);
    creep.add(upper.data());
    creep.add(lower.data());
    for (std::size_t x = 0; x + 1 < points; x += step) {
      along.push_back(upper[x + 1] - upper[x]);
      along.push_back(lower[x + 1] - lower[x]);
    }
    for (std::size_t x = joins::reach; x + joins::reach < points; x += step) {
      wide.push_back(window_difference(upper.data(), x));
      wide.push_back(window_difference(lower.data(), x));
    }
    pair.clear();
    for (std::size_t x = 0; x < points; x += step) pair.push_back(lower[x] - upper[x]);
    std::vector<std::int32_t> sorted = pair;
    const std::int32_t prevailing = median_of(sorted);
    across.push_back(prevailing);
    for (const std::int32_t d : pair) spread.push_back(std::abs(d - prevailing));
  }
  joins j;
  if (!along.empty()) {
    std::vector<std::int32_t> sorted = along;
    j.along = median_of(sorted);
    for (const std::int32_t d : along) spread.push_back(std::abs(d - j.along));
  }
  if (!across.empty()) j.across = median_of(across);
  // The same across the rows, from runs of reach + 1 rows.
  std::vector<std::int32_t> tall, row_tall;
  std::vector<std::uint8_t> stack((joins::reach + 1) * 2 * points);
  const std::size_t stacks = lines > joins::reach ? std::min<std::size_t>(32, lines - joins::reach) : 0;
  for (std::size_t k = 0; k < stacks; ++k) {
    const std::size_t y = k * (lines - joins::reach - 1) / stacks;
    const std::int64_t at = std::int64_t{g.first} + static_cast<std::int64_t>(2 * y * points);
    if (ipt.read_at(at, stack) != stack.size()) continue;
    row_tall.clear();
    for (std::size_t x = 0; x < points; x += step) {
      std::int32_t v = static_cast<std::int32_t>(joins::reach) * sample_at(&stack[2 * (joins::reach * points + x)]);
      for (std::size_t r = 0; r < joins::reach; ++r) v -= sample_at(&stack[2 * (r * points + x)]);
      row_tall.push_back(v);
    }
    std::vector<std::int32_t> sorted = row_tall;
    const std::int32_t prevailing = median_of(sorted);
    for (const std::int32_t v : row_tall) tall.push_back(std::abs(v - prevailing));
  }
  if (!tall.empty()) {
    const auto q = tall.begin() + static_cast<std::ptrdiff_t>(tall.size() * 9 / 10);
    std::nth_element(tall.begin(), q, tall.end());
    j.tall_tau = std::max<std::int32_t>(8, 2 * *q);
  }
  if (!wide.empty()) {
    std::vector<std::int32_t> sorted = wide;
    j.wide = median_of(sorted);
    for (std::int32_t& d : wide) d = std::abs(d - j.wide);
    // Where more than a tenth of the windows touch a step (steps spread
    // over a few samples, 60 or fewer apart), the 90th percentile is a
    // step's and no step would be marked; six times the median holds as
    // long as fewer than half do. For noise alone twice the 90th percentile
    // is 4.9 times the median, for a lattice about 2.8: there it stays.
    const auto q = wide.begin() + static_cast<std::ptrdiff_t>(wide.size() * 9 / 10);
    std::nth_element(wide.begin(), q, wide.end());
    const std::int32_t tenth = *q;
    j.wide_tau = std::max<std::int32_t>(8, std::min(2 * tenth, 6 * median_of(wide)));
  }
  if (!spread.empty()) {
    const auto q = spread.begin() + static_cast<std::ptrdiff_t>(spread.size() * 9 / 10);
    std::nth_element(spread.begin(), q, spread.end());
    j.tau = std::max<std::int32_t>(8, 2 * *q);
  }
  return j;
}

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

// The regions alive, each in a place of its own as long as it lives, so that
// a row moves no region: the places of those that ended are taken again.
class region_pool {
 public:
  region& operator[](std::int32_t id) { return all_[static_cast<std::size_t>(id)]; }
  // A new region, which begins at row `first`.
  std::int32_t add(std::int32_t first) {
    std::int32_t id = 0;
    if (free_.empty()) {
      id = static_cast<std::int32_t>(all_.size());
      all_.emplace_back();
    } else {
      id = free_.back();
      free_.pop_back();
    }
    (*this)[id].first = first;
    return id;
  }
  // The region's place is free again, its sums and rows given up.
  void drop(std::int32_t id) {
    (*this)[id] = region{};
    free_.push_back(id);
  }

 private:
  std::vector<region> all_;
  std::vector<std::int32_t> free_;
};

// The largest terraces found so far, at most `most`.
class terrace_list {
 public:
  // A terrace reaches `reach_rows` rows or a run of `reach_points`: a
  // region smaller both ways is a feature on one (an adsorbate, an island, a
  // pit), whose shape would bend the levels of the rows it spans.
  terrace_list(std::int64_t smallest, std::size_t most, std::int32_t reach_rows, std::int32_t reach_points)
      : smallest_(smallest), most_(most), reach_rows_(reach_rows), reach_points_(reach_points) {}
  void offer(region&& r) {
    if (r.n < smallest_ || !r.detailed) return;
    if (static_cast<std::int32_t>(r.rows.size()) < reach_rows_ && r.widest < reach_points_) return;
    kept_.push_back(std::move(r));
    if (kept_.size() > most_) {
      const auto least = std::min_element(kept_.begin(), kept_.end(), [](const region& a, const region& b) { return a.n < b.n; });
      kept_.erase(least);
    }
  }
  std::vector<region>& kept() { return kept_; }

 private:
  std::int64_t smallest_;
  std::size_t most_;
  std::int32_t reach_rows_, reach_points_;
  std::vector<region> kept_;
};

// Union-find over the labels of two rows: the previous row's regions, then
// the runs of this one.
struct label_sets {
  std::vector<std::int32_t> parent;
  std::int32_t find(std::int32_t a) {
    while (parent[static_cast<std::size_t>(a)] != a) {
      parent[static_cast<std::size_t>(a)] = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(a)])];
      a = parent[static_cast<std::size_t>(a)];
    }
    return a;
  }
  void join(std::int32_t a, std::int32_t b) {
    a = find(a);
    b = find(b);
    if (a != b) parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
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
};

// The sums of z, of x z and of z^2 over the samples of a run.
struct moments {
  std::int64_t z = 0, xz = 0, zz = 0;
};

// The moments of each run of a row, samples start[r] to end[r] - 1, in one
// call a row: between bunched steps the runs are a few samples long, and a
// call and a wide loop's set-up for each would cost more than its sums.
STM2BMP_INLINE void run_moments(const std::uint16_t* __restrict row, const std::int32_t* __restrict start,
                                const std::int32_t* __restrict end, std::size_t runs, moments* __restrict out) {
  for (std::size_t r = 0; r < runs; ++r) {
    std::int64_t sz = 0, sxz = 0, szz = 0;
    for (auto x = static_cast<std::size_t>(start[r]); x < static_cast<std::size_t>(end[r]); ++x) {
      const std::uint32_t v = row[x];
      sz += v;
      sxz += static_cast<std::int64_t>(static_cast<std::uint32_t>(x) * v);  // below 2^31
      szz += static_cast<std::int64_t>(std::uint64_t{v} * v);
    }
    out[r] = {sz, sxz, szz};
  }
}

// The sums over the kept samples a to b - 1 of a row (keep[x] is 0 or 1):
// their number, x, x^2, z, x z and z^2.
struct kept_sums {
  std::int64_t n = 0, x = 0, xx = 0, z = 0, xz = 0, zz = 0;
};
STM2BMP_INLINE kept_sums kept_moments(const std::uint16_t* __restrict row, const std::uint8_t* __restrict keep,
                                      std::size_t a, std::size_t b) {
  std::int64_t n = 0, sx = 0, sxx = 0, sz = 0, sxz = 0, szz = 0;
  for (std::size_t x = a; x < b; ++x) {
    const std::uint32_t k = keep[x], v = k * row[x], at = k * static_cast<std::uint32_t>(x);
    n += k;
    sx += at;
    sxx += static_cast<std::int64_t>(std::uint64_t{at} * at);
    sz += v;
    sxz += static_cast<std::int64_t>(std::uint64_t{at} * v);
    szz += static_cast<std::int64_t>(std::uint64_t{v} * v);
  }
  return {n, sx, sxx, sz, sxz, szz};
}

// A run's share of the sums: its samples, their x and z, and about the
// run's own straight line, the sum of (2x - 2 mean x) z and of its square,
// and how far z spreads about that line.
struct run_share {
  std::int64_t n = 0, x = 0, z = 0;
  double xz = 0, xx = 0, spread = 0;
};

// Every sample from a to b, from their moments `m`: the sums exact, in
// integers. With d = 2x - (a + b - 1), x less the run's middle, doubled:
// sum d z = 2 sum x z - (a + b - 1) sum z, and sum d^2 = n (n^2 - 1) / 3.
run_share whole_run(std::size_t a, std::size_t b, const moments& m) {
  const auto middle2 = static_cast<std::int64_t>(a + b - 1), length = static_cast<std::int64_t>(b - a);
  run_share share;
  share.n = length;
  share.x = middle2 * length / 2;
  share.z = m.z;
  const std::int64_t sxz = 2 * m.xz - middle2 * m.z;
  const std::int64_t sxx = length * (length * length - 1) / 3;
  share.xz = static_cast<double>(sxz);
  share.xx = static_cast<double>(sxx);
  // About the run's own straight line: the tilt is no spread.
  if (length > 2) {
    const double n_run = static_cast<double>(length), dz = static_cast<double>(sxz);
    share.spread = static_cast<double>(m.zz) - static_cast<double>(m.z) * static_cast<double>(m.z) / n_run -
                   dz * dz / static_cast<double>(sxx);
  }
  return share;
}

// The share of samples summed in `k`.
run_share kept_share(const kept_sums& k) {
  run_share share;
  if (k.n == 0) return share;
  const double n = static_cast<double>(k.n), mean_x = static_cast<double>(k.x) / n, z = static_cast<double>(k.z);
  share.n = k.n;
  share.x = k.x;
  share.z = k.z;
  share.xz = 2 * (static_cast<double>(k.xz) - mean_x * z);
  share.xx = 4 * (static_cast<double>(k.xx) - mean_x * static_cast<double>(k.x));
  if (k.n > 2 && share.xx > 0) share.spread = static_cast<double>(k.zz) - z * z / n - share.xz * share.xz / share.xx;
  return share;
}

run_share kept_run(const std::uint16_t* row, const std::uint8_t* keep, std::size_t a, std::size_t b,
                   kept_sums (*sums)(const std::uint16_t*, const std::uint8_t*, std::size_t, std::size_t)) {
  return kept_share(sums(row, keep, a, b));
}

// The share of a run in a row where strays were dropped: `every` where
// none of it was, none where all of it was (a short run is kept or dropped
// as a whole), else its kept samples', a short run's in a plain loop.
run_share share_kept(const std::uint16_t* row, const std::uint8_t* keep, std::size_t a, std::size_t b,
                     const run_share& every,
                     kept_sums (*sums)(const std::uint16_t*, const std::uint8_t*, std::size_t, std::size_t)) {
  if (std::memchr(keep + a, 0, b - a) == nullptr) return every;
  if (std::memchr(keep + a, 1, b - a) == nullptr) return {};
  return kept_run(row, keep, a, b, b - a < 32 ? kept_moments : sums);
}

// A whole row's share without its dropped samples (a few): its sums less
// theirs. `z` and `xz` are the sums of z and x z over its n samples.
run_share row_without_strays(const std::uint16_t* row, const std::uint8_t* keep, std::size_t n, std::int64_t z,
                             std::int64_t xz) {
  kept_sums k;
  k.z = z;
  k.xz = xz;
  const auto length = static_cast<std::int64_t>(n);
  k.n = length;
  k.x = length * (length - 1) / 2;
  k.xx = (length - 1) * length * (2 * length - 1) / 6;
  for (const std::uint8_t* at = keep; (at = static_cast<const std::uint8_t*>(std::memchr(at, 0, n - static_cast<std::size_t>(at - keep)))) != nullptr; ++at) {
    const auto x = static_cast<std::int64_t>(at - keep);
    const std::int64_t v = row[x];
    --k.n;
    k.x -= x;
    k.xx -= x * x;
    k.z -= v;
    k.xz -= x * v;
    if (at + 1 == keep + n) break;
  }
  return kept_share(k);
}

// The sums of z and of x z over a whole row, for the tilt of whole rows. By
// blocks of 256 samples, whose sums of z and of z times x less the block's
// start fit 32 bits: the wide loop adds eight samples at a time, not four.
STM2BMP_INLINE void row_moments(const std::uint16_t* __restrict row, std::size_t n, std::int64_t* z, std::int64_t* xz) {
  std::uint64_t sz = 0, sxz = 0;
  for (std::size_t start = 0; start < n; start += 256) {
    const std::size_t block = std::min<std::size_t>(256, n - start);
    std::uint32_t bz = 0, bxz = 0;  // below 256 x 65535 and 32640 x 65535
    for (std::size_t i = 0; i < block; ++i) {
      bz += row[start + i];
      bxz += static_cast<std::uint32_t>(i) * row[start + i];
    }
    sz += bz;
    sxz += start * bz + bxz;
  }
  *z = static_cast<std::int64_t>(sz);
  *xz = static_cast<std::int64_t>(sxz);
}

// n samples from the file's bytes, high byte first.
STM2BMP_INLINE void load_samples(const std::uint8_t* __restrict in, std::size_t n, std::uint16_t* __restrict out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = sample_at(in + 2 * i);
}

// d lies beyond tau of 0: one unsigned compare, which widens.
STM2BMP_INLINE std::uint8_t beyond(std::int32_t d, std::int32_t tau) {
  return static_cast<std::uint32_t>(d + tau) > static_cast<std::uint32_t>(2 * tau) ? 1 : 0;
}

// joined[x] for x >= 1: sample x lies close to sample x - 1.
STM2BMP_INLINE void along_joins(const std::uint16_t* __restrict row, std::size_t n, std::int32_t along, std::int32_t tau,
                                std::uint8_t* __restrict joined) {
  for (std::size_t x = 1; x < n; ++x) joined[x] = beyond(row[x] - row[x - 1] - along, tau) ^ 1;
}

// joined[x]: sample x lies close to the one above it, `across` apart.
STM2BMP_INLINE void across_joins(const std::uint16_t* __restrict row, const std::uint16_t* __restrict above,
                                 std::size_t n, std::int32_t across, std::int32_t tau,
                                 std::uint8_t* __restrict joined) {
  for (std::size_t x = 0; x < n; ++x) joined[x] = beyond(row[x] - above[x] - across, tau) ^ 1;
}

// The samples from reach to n - reach (n > 2 reach) that lie on a step
// spread along the row. The sum of the reach samples after x less that of
// the reach before comes from `sums` (n samples), where the sums of every
// reach samples in a row are made from those of every two: a few adds a
// sample, not twice reach.
STM2BMP_INLINE void wide_marks(const std::uint16_t* __restrict row, std::size_t n, std::int32_t wide, std::int32_t tau,
                               std::int32_t* __restrict sums, std::uint8_t* __restrict on_step) {
  static_assert(joins::reach == 6, "the sums of six are made of three sums of two");
  for (std::size_t i = 0; i + 1 < n; ++i) sums[i] = std::int32_t{row[i]} + row[i + 1];
  for (std::size_t i = 0; i + 5 < n; ++i) sums[i] += sums[i + 2] + sums[i + 4];  // samples i to i + 5
  for (std::size_t x = joins::reach; x + joins::reach < n; ++x)
    on_step[x] = beyond(sums[x + 1] - sums[x - joins::reach] - wide, tau);
}

// The samples that lie on a step spread across the rows, marked as well:
// reach times each sample less the sum of the reach samples above it, from
// the rows above (`above[k]`, k rows up less one).
STM2BMP_INLINE void tall_marks(const std::uint16_t* __restrict row, const std::uint16_t* const* __restrict above,
                               std::size_t n, std::int32_t prevailing, std::int32_t tau,
                               std::uint8_t* __restrict on_step) {
  static_assert(joins::reach == 6, "six rows above");
  const std::uint16_t *a0 = above[0], *a1 = above[1], *a2 = above[2], *a3 = above[3], *a4 = above[4], *a5 = above[5];
  for (std::size_t x = 0; x < n; ++x) {
    const std::int32_t column = std::int32_t{a0[x]} + a1[x] + a2[x] + a3[x] + a4[x] + a5[x];
    const std::int32_t d = static_cast<std::int32_t>(joins::reach) * row[x] - column - prevailing;
    on_step[x] = static_cast<std::uint8_t>(on_step[x] | beyond(d, tau));
  }
}

// Samples clipped at 0 or 65535 (a scan past the converter's range): their
// height is not the surface's, and they take no part either.
STM2BMP_INLINE void clipped_marks(const std::uint16_t* __restrict row, std::size_t n, std::uint8_t* __restrict on_step) {
  for (std::size_t x = 0; x < n; ++x)
    on_step[x] = static_cast<std::uint8_t>(on_step[x] | (static_cast<std::uint16_t>(row[x] + 1) <= 1 ? 1 : 0));
}

// The samples on either side of two neighbours not joined along the row (a
// step, or a spike): at a step they hold a little of both terraces, where
// the step falls between samples or the tip rounds its edge, and would bend
// each terrace's ends towards the other. Between bunched steps a few samples
// apart they tilted every terrace.
STM2BMP_INLINE void break_marks(const std::uint8_t* __restrict joined, std::size_t n, std::uint8_t* __restrict on_step) {
  for (std::size_t x = 1; x < n; ++x) on_step[x] = static_cast<std::uint8_t>(on_step[x] | (joined[x] ^ 1));
  for (std::size_t x = 0; x + 1 < n; ++x) on_step[x] = static_cast<std::uint8_t>(on_step[x] | (joined[x + 1] ^ 1));
}

// Eight flags as eight bits: each byte's low bit lands on bit 56 + k of the
// product, and no two of the products' bits fall on one.
STM2BMP_INLINE std::uint64_t eight_bits(std::uint64_t eight) {
  return (eight * std::uint64_t{0x0102040810204080}) >> 56;
}

// Flags of a row (each 0 or 1) as bits, flag x as bit x % 64 of word
// x / 64, in n / 64 + 2 words; the bits past n as `pad`. The runs and their
// overlaps are found a word at a time by their bits: between bunched steps a
// loop a sample would end at a guess every few samples.
void pack_flags(const std::uint8_t* flags, std::size_t n, bool pad, std::uint64_t* words) {
  const std::size_t whole = n / 64;
  for (std::size_t i = 0; i < whole; ++i) {
    std::uint64_t bits = 0;
    for (std::size_t at = 0; at < 64; at += 8) {
      std::uint64_t eight = 0;  // byte k: flag 64 i + at + k
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&eight, flags + 64 * i + at, 8);
      } else {
        for (std::size_t k = 0; k < 8; ++k) eight |= std::uint64_t{flags[64 * i + at + k]} << (8 * k);
      }
      bits |= eight_bits(eight) << at;
    }
    words[i] = bits;
  }
  for (std::size_t i = whole; i < whole + 2; ++i) {
    std::uint64_t bits = 0;
    for (std::size_t k = 0; k < 64; ++k) {
      const std::uint8_t flag = 64 * i + k < n ? flags[64 * i + k] : std::uint8_t{pad};
      bits |= std::uint64_t{flag} << k;
    }
    words[i] = bits;
  }
}

// Any bit from `from` to `to` - 1 (from < to) is set.
bool any_bit(const std::uint64_t* words, std::size_t from, std::size_t to) {
  constexpr std::uint64_t all = ~std::uint64_t{0};
  std::size_t i = from / 64;
  std::uint64_t w = words[i] & (all << (from % 64));
  for (const std::size_t last = (to - 1) / 64; i < last; w = words[++i])
    if (w != 0) return true;
  return (w & (all >> (63 - (to - 1) % 64))) != 0;
}

// The runs of a row from the bits of its samples on a step and of those
// joined to the one before: a run starts at a sample off the steps after a
// sample on one, or not joined to it, and lasts to the sample before the next
// such. Their starts and ends into `start` and `end`, which grow as needed;
// their count.
std::size_t find_runs(const std::uint64_t* on_step, const std::uint64_t* joined, std::size_t n,
                      std::vector<std::int32_t>& start, std::vector<std::int32_t>& end) {
  std::size_t starts = 0, ends = 0;
  std::uint64_t step_before = 1;  // as if a step lay before the row
  for (std::size_t i = 0; i <= n / 64; ++i) {
    const std::uint64_t off = ~on_step[i], cut = ~joined[i] | on_step[i];
    const std::uint64_t cut_after = (cut >> 1) | ((~joined[i + 1] | on_step[i + 1]) << 63);
    std::uint64_t first = off & (cut | (on_step[i] << 1) | step_before);
    std::uint64_t last = off & cut_after;
    step_before = on_step[i] >> 63;
    const auto base = static_cast<std::int32_t>(64 * i);
    if (start.size() < starts + 64) start.resize(starts + 64);
    if (end.size() < starts + 64) end.resize(starts + 64);  // no more ends than starts
    for (; first != 0; first &= first - 1) start[starts++] = base + std::countr_zero(first);
    for (; last != 0; last &= last - 1) end[ends++] = base + std::countr_zero(last) + 1;
  }
  return starts;
}

// The state stays bounded whatever the number of terraces: of the regions
// alive that began more than `young` rows ago, only the `most_detailed`
// largest keep their rows (a few numbers a row each); the others retire.
// Regions younger hold a few rows each, and may yet grow into terraces.
// Of the regions that end, the `most_kept` largest are the terraces of the
// fit. Up to 4096 rows, 64 and 32; on a taller scan fewer, so that their
// rows stay within the same few MiB whatever the lines.
struct region_bounds {
  std::size_t most_detailed, most_kept;
  explicit region_bounds(std::int32_t lines)
      : most_detailed(scaled(64, 8, lines)), most_kept(scaled(32, 4, lines)) {}
  static std::size_t scaled(std::size_t most, std::size_t least, std::int32_t lines) {
    return std::clamp<std::size_t>(most * 4096 / static_cast<std::size_t>(std::max(1, lines)), least, most);
  }
};
constexpr std::int32_t young = 8;

void retire_smallest(region_pool& regions, const std::vector<std::int32_t>& alive, std::int32_t y,
                     std::size_t most_detailed, std::vector<region*>& old) {
  old.clear();
  for (const std::int32_t id : alive) {
    region& r = regions[id];
    if (r.detailed && r.first < y - young) old.push_back(&r);
  }
  if (old.size() <= most_detailed) return;
  const auto cut = old.begin() + static_cast<std::ptrdiff_t>(most_detailed);
  std::nth_element(old.begin(), cut, old.end(), [](const region* a, const region* b) { return a->n > b->n; });
  for (auto it = cut; it != old.end(); ++it) (*it)->retire();
}

// Strays (adsorbates and the like) take no part: each run of the row
// against the level its region had in the row above, moved by the row's
// prevailing difference `across`, along the region's tilt (see
// level/strays.h). A row of runs mostly shorter than two windows (bunched
// steps, a few samples a terrace) has no room to tell a bump from its
// terrace, and is spared the cost. True where samples were dropped:
// `filter` says which are kept.
bool drop_strays(const std::uint16_t* row, std::size_t count, const std::vector<std::int32_t>& start,
                 const std::vector<std::int32_t>& end, const std::vector<std::int32_t>& run_region,
                 const std::vector<std::int32_t>& next, region_pool& regions, const std::vector<run_share>& every,
                 double across, double along, std::vector<run_prediction>& predictions, stray_filter& filter) {
  std::size_t in_runs = 0;
  for (std::size_t r = 0; r < count; ++r) in_runs += static_cast<std::size_t>(end[r] - start[r]);
  if (in_runs < 26 * count) return false;
  predictions.resize(count);
  for (std::size_t r = 0; r < count; ++r) {
    const region& into = regions[next[static_cast<std::size_t>(run_region[r])]];
    run_prediction& p = predictions[r];
    p.a = start[r];
    p.b = end[r];
    p.sum = every[r].z;
    p.predicted = into.last.n >= 8;
    if (!p.predicted) continue;
    p.slope = into.all_xx > 0 ? 2 * into.all_xz / into.all_xx : along;
    const double mean_x = static_cast<double>(into.last.x) / into.last.n;
    p.at_a = static_cast<double>(into.last.z) / into.last.n + across + p.slope * (static_cast<double>(p.a) - mean_x);
  }
  return filter.mark(row, predictions);
}

// The kernels of a row, as `use` asks.
struct row_kernels {
  explicit row_kernels(kernels use)
      : sum_runs(twice<run_moments>::pick(use)),
        sum_row(twice<row_moments>::pick(use)),
        join_along(twice<along_joins>::pick(use)),
        join_across(twice<across_joins>::pick(use)),
        mark_along(twice<wide_marks>::pick(use)),
        mark_across(twice<tall_marks>::pick(use)),
        mark_clipped(twice<clipped_marks>::pick(use)),
        mark_breaks(twice<break_marks>::pick(use)),
        kept(twice<kept_moments>::pick(use)) {}
  decltype(twice<run_moments>::pick(kernels::best)) sum_runs;
  decltype(twice<row_moments>::pick(kernels::best)) sum_row;
  decltype(twice<along_joins>::pick(kernels::best)) join_along;
  decltype(twice<across_joins>::pick(kernels::best)) join_across;
  decltype(twice<wide_marks>::pick(kernels::best)) mark_along;
  decltype(twice<tall_marks>::pick(kernels::best)) mark_across;
  decltype(twice<clipped_marks>::pick(kernels::best)) mark_clipped;
  decltype(twice<break_marks>::pick(kernels::best)) mark_breaks;
  decltype(twice<kept_moments>::pick(kernels::best)) kept;
};

// What a row tells by itself, before any region: its runs (where each
// starts and ends, and its share of the sums with every sample), which of
// its samples join the one above (packed as bits), the prevailing
// difference from the row above and its sums of z and x z over the columns
// that take part (x from the first of them). Arrays filled up to the count,
// grown as a row needs.
struct row_findings {
  std::size_t count = 0;
  std::vector<std::int32_t> start, end;
  std::vector<run_share> every;
  std::vector<std::uint64_t> across_bits;
  std::int32_t across = 0;
  std::int64_t z = 0, xz = 0;
};

// What the reading of one row needs beside its findings, one a thread.
struct row_scratch {
  explicit row_scratch(std::size_t points)
      : joined(points), on_step(points), step_bits(points / 64 + 2), joined_bits(points / 64 + 2), sums_of_six(points) {}
  std::vector<std::uint8_t> joined, on_step;
  std::vector<std::uint64_t> step_bits, joined_bits;
  std::vector<std::int32_t> sums_of_six, pair;
  std::vector<moments> sums;  // of each run of the row
  row_median median;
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

// Reads row y of `rows`, which holds it and the reach rows above, into `f`,
// with the columns of `band` taking part: the part of the pass that no
// region touches, so that rows may be read so on a few threads while the
// regions go on row by row.
void read_row(const row_ring& rows, std::int32_t y, std::size_t points, column_range band, const joins& j,
              const row_kernels& k, row_scratch& s, row_findings& f) {
  const std::uint16_t* row = rows[y];
  const std::size_t step = std::max<std::size_t>(1, points / 256);
  constexpr auto reach_times = static_cast<std::int32_t>(joins::reach);
  // Runs: stretches of the row joined along it, without the samples that
  // lie on a step spread over a few samples.
  k.join_along(row, points, j.along, j.tau, s.joined.data());
  std::fill(s.on_step.begin(), s.on_step.end(), std::uint8_t{0});
  if (points > 2 * joins::reach) {
    k.mark_along(row, points, j.wide, j.wide_tau, s.sums_of_six.data(), s.on_step.data());
    // Within reach of either end no window fits: the nearest sample's
    // mark holds there, so that no step reaching an end joins its terraces.
    std::fill(s.on_step.begin(), s.on_step.begin() + joins::reach, s.on_step[joins::reach]);
    std::fill(s.on_step.end() - joins::reach, s.on_step.end(), s.on_step[points - joins::reach - 1]);
  }
  // Across: each sample against the reach rows above it, summed by column.
  if (static_cast<std::size_t>(y) >= joins::reach) {
    const std::uint16_t* above[joins::reach];
    for (std::size_t r = 0; r < joins::reach; ++r) above[r] = rows[y - 1 - static_cast<std::int32_t>(r)];
    s.pair.resize((points - 1) / (4 * step) + 1);
    for (std::size_t i = 0; i < s.pair.size(); ++i) {
      const std::size_t x = 4 * step * i;
      std::int32_t column = 0;
      for (const std::uint16_t* a : above) column += a[x];
      s.pair[i] = reach_times * row[x] - column;
    }
    k.mark_across(row, above, points, s.median(s.pair), j.tall_tau, s.on_step.data());
  }
  k.mark_clipped(row, points, s.on_step.data());
  std::fill(s.on_step.begin(), s.on_step.begin() + static_cast<std::ptrdiff_t>(band.first), std::uint8_t{1});
  std::fill(s.on_step.begin() + static_cast<std::ptrdiff_t>(band.end), s.on_step.end(), std::uint8_t{1});
  k.mark_breaks(s.joined.data(), points, s.on_step.data());
  // A run ends where the next sample is not joined to it or lies on a step.
  pack_flags(s.on_step.data(), points, true, s.step_bits.data());
  pack_flags(s.joined.data(), points, false, s.joined_bits.data());
  f.count = find_runs(s.step_bits.data(), s.joined_bits.data(), points, f.start, f.end);
  s.sums.resize(std::max(s.sums.size(), f.count));
  k.sum_runs(row, f.start.data(), f.end.data(), f.count, s.sums.data());
  f.every.resize(std::max(f.every.size(), f.count));
  for (std::size_t r = 0; r < f.count; ++r)
    f.every[r] = whole_run(static_cast<std::size_t>(f.start[r]), static_cast<std::size_t>(f.end[r]), s.sums[r]);
  // Joins across: to the row above, where the difference is close to the
  // pair's own prevailing one; a pair whose prevailing difference is far
  // off the scan's is a step along the rows, not jitter.
  f.across = 0;
  if (y > 0) {
    const std::uint16_t* above = rows[y - 1];
    s.pair.resize((points - 1) / step + 1);
    for (std::size_t i = 0; i < s.pair.size(); ++i) s.pair[i] = row[step * i] - above[step * i];
    std::int32_t across = s.median(s.pair);
    // A line that jumped as a whole (a tip change, a glitch) lies the same
    // distance off the one above at nearly every column: that is an
    // offset of the line, to be taken off. A step along the rows crosses
    // the line somewhere, and leaves a good share of its columns off.
    const auto near_across = std::count_if(s.pair.begin(), s.pair.end(), [&](std::int32_t d) { return j.near(d, across); });
    const bool whole_line = 10 * static_cast<std::size_t>(near_across) >= 9 * s.pair.size();
    if (!whole_line && !j.near(across, j.across)) across = j.across;
    f.across = across;
    k.join_across(row, above, points, across, j.tau, s.joined.data());
    f.across_bits.resize(points / 64 + 2);
    pack_flags(s.joined.data(), points, false, f.across_bits.data());
  }
  k.sum_row(row + band.first, band.end - band.first, &f.z, &f.xz);
}

// The regions as the rows go by: each row's findings, in order, join its
// runs into the regions of the row above, and add their sums into them.
class region_walk {
 public:
  region_walk(const geometry& g, const joins& j, column_range band, kernels use)
      : points_(static_cast<std::size_t>(g.points)),
        band_(band),
        j_(j),
        kept_(twice<kept_moments>::pick(use)),
        bounds_(g.lines),
        terraces_(std::max<std::int64_t>(64, std::int64_t{g.points} * g.lines / 2000), bounds_.most_kept,
                  std::min<std::int32_t>(feature, g.lines), std::min<std::int32_t>(feature, g.points)),
        filter_(points_, use) {
    out_.everything.first = 0;
    out_.everything.rows.reserve(static_cast<std::size_t>(g.lines));
    out_.spread.assign(static_cast<std::size_t>(g.lines), 0.0);
    out_.freedom.assign(static_cast<std::size_t>(g.lines), 0.0);
  }

  // Row y, its samples `row` and what it told by itself.
  void take(std::int32_t y, const std::uint16_t* row, const row_findings& f) {
    const std::size_t count = f.count;
    run_region_.resize(std::max(run_region_.size(), count));
    const auto regions_above = static_cast<std::int32_t>(alive_.size());
    const auto runs = static_cast<std::int32_t>(count);
    sets_.parent.resize(static_cast<std::size_t>(regions_above + runs));
    std::iota(sets_.parent.begin(), sets_.parent.end(), 0);
    if (y > 0) {
      // Where a run above and a run here overlap, one join anywhere in the
      // overlap joins their regions.
      std::size_t a = 0, r = 0;
      while (a < runs_above_ && r < count) {
        const std::size_t from = static_cast<std::size_t>(std::max(starts_above_[a], f.start[r]));
        const auto to = static_cast<std::size_t>(std::min(ends_above_[a], f.end[r]));
        if (from < to && any_bit(f.across_bits.data(), from, to))
          sets_.join(regions_of_runs_above_[a], regions_above + static_cast<std::int32_t>(r));
        if (ends_above_[a] <= f.end[r]) {
          ++a;
        } else {
          ++r;
        }
      }
    }
    // The regions of this row: one for each set that holds a run of it.
    slot_.assign(static_cast<std::size_t>(regions_above + runs), -1);
    next_.clear();
    for (std::int32_t r = 0; r < runs; ++r) {
      const std::int32_t root = sets_.find(regions_above + r);
      if (slot_[static_cast<std::size_t>(root)] < 0) {
        slot_[static_cast<std::size_t>(root)] = static_cast<std::int32_t>(next_.size());
        next_.push_back(none);
      }
      run_region_[static_cast<std::size_t>(r)] = slot_[static_cast<std::size_t>(root)];
    }
    // The regions above carry over into their set's region, or end there.
    for (std::int32_t a = 0; a < regions_above; ++a) {
      const std::int32_t s = slot_[static_cast<std::size_t>(sets_.find(a))];
      const std::int32_t old = alive_[static_cast<std::size_t>(a)];
      if (s < 0) {
        terraces_.offer(std::move(regions_[old]));
        regions_.drop(old);
      } else if (next_[static_cast<std::size_t>(s)] == none) {
        next_[static_cast<std::size_t>(s)] = old;
      } else {
        regions_[next_[static_cast<std::size_t>(s)]].absorb(regions_[old]);
        regions_.drop(old);
      }
    }
    // Sets without a region above begin one here.
    for (std::int32_t& r : next_)
      if (r == none) r = regions_.add(y);
    retire_smallest(regions_, next_, y, bounds_.most_detailed, oldest_);
    // A region still detailed once past young keeps its rows to the end of
    // the scan, most likely: their room at once, not grown by doubling,
    // which leaves the heap holes of every size on the way (0.1 to 0.2 MiB
    // of the peak on the bunched steps).
    for (const std::int32_t id : next_) {
      region& r = regions_[id];
      if (r.detailed && y - r.first == young + 1) r.rows.reserve(out_.spread.size() - static_cast<std::size_t>(r.first));
    }
    const bool dropped = drop_strays(row, count, f.start, f.end, run_region_, next_, regions_, f.every, f.across,
                                     j_.along, predictions_, filter_);
    add_runs(y, row, f, dropped);
    if (dropped) {
      const run_share share =
          row_without_strays(row + band_.first, filter_.keep() + band_.first, band_.end - band_.first, f.z, f.xz);
      out_.rows_xz += share.xz;
      out_.rows_xx += share.xx;
    } else {
      const auto length = static_cast<std::int64_t>(band_.end - band_.first);
      out_.rows_xz += static_cast<double>(2 * f.xz - (length - 1) * f.z);
      out_.rows_xx += static_cast<double>(length * (length * length - 1) / 3);
    }
    // This row's runs and their regions are the row above for the next.
    starts_above_.assign(f.start.begin(), f.start.begin() + static_cast<std::ptrdiff_t>(count));
    ends_above_.assign(f.end.begin(), f.end.begin() + static_cast<std::ptrdiff_t>(count));
    std::swap(regions_of_runs_above_, run_region_);
    runs_above_ = count;
    std::swap(alive_, next_);
  }

  // The terraces, once every row was taken.
  found finish() {
    for (const std::int32_t r : alive_) terraces_.offer(std::move(regions_[r]));
    out_.terraces = std::move(terraces_.kept());
    return std::move(out_);
  }

 private:
  static constexpr std::int32_t feature = 40;  // samples; an adsorbate spans up to about 30
  static constexpr std::int32_t none = -1;

  // Each run's samples into its region's part of this row.
  void add_runs(std::int32_t y, const std::uint16_t* row, const row_findings& f, bool dropped) {
    row_part all;
    // The sums over the whole row and the scan in locals, added to in the
    // same order: no store to a region can then be taken to touch them.
    double spread = 0, freedom = 0, everything_xz = out_.everything.run_xz, everything_xx = out_.everything.run_xx;
    for (std::size_t r = 0; r < f.count; ++r) {
      const auto a = static_cast<std::size_t>(f.start[r]);
      const auto b = static_cast<std::size_t>(f.end[r]);
      region& into = regions_[next_[static_cast<std::size_t>(run_region_[r])]];
      const run_share& every = f.every[r];
      const run_share share = !dropped ? every : share_kept(row, filter_.keep(), a, b, every, kept_);
      if (share.n > 2) {
        spread += share.spread;
        freedom += static_cast<double>(share.n - 2);
      }
      into.now.n += static_cast<std::int32_t>(share.n);
      into.now.x += static_cast<std::int32_t>(share.x);
      into.now.z += static_cast<std::uint32_t>(share.z);
      into.n += share.n;
      into.run_xz += share.xz;
      into.run_xx += share.xx;
      into.all_xz += every.xz;
      into.all_xx += every.xx;
      into.widest = std::max(into.widest, static_cast<std::int32_t>(b - a));
      everything_xz += share.xz;
      everything_xx += share.xx;
      all.n += static_cast<std::int32_t>(share.n);
      all.x += static_cast<std::int32_t>(share.x);
      all.z += static_cast<std::uint32_t>(share.z);
    }
    for (const std::int32_t id : next_) {
      region& r = regions_[id];
      if (r.detailed) r.rows.push_back(r.now);
      r.last = r.now;
      r.now = {};
    }
    out_.spread[static_cast<std::size_t>(y)] = spread;
    out_.freedom[static_cast<std::size_t>(y)] = freedom;
    out_.everything.run_xz = everything_xz;
    out_.everything.run_xx = everything_xx;
    out_.everything.rows.push_back(all);
    out_.everything.n += all.n;
  }

  std::size_t points_;
  column_range band_;  // the columns whose whole-row sums count
  joins j_;
  decltype(twice<kept_moments>::pick(kernels::best)) kept_;
  region_bounds bounds_;
  terrace_list terraces_;
  found out_;
  // The row above's runs (where each starts and ends, and the region each
  // belongs to), and the region of each run of this row: labels by the
  // run, not by the sample.
  std::vector<std::int32_t> starts_above_, ends_above_, regions_of_runs_above_, run_region_;
  std::size_t runs_above_ = 0;
  // The regions alive above and in this row, by their place in `regions_`.
  region_pool regions_;
  std::vector<std::int32_t> alive_, next_;
  std::vector<region*> oldest_;
  std::vector<std::int32_t> slot_;
  label_sets sets_;
  stray_filter filter_;
  std::vector<run_prediction> predictions_;
};

// Reads row y of the image through `image` into `rows`.
void load_row(sample_walker& image, std::int32_t y, std::int16_t points,
              void (*load)(const std::uint8_t*, std::size_t, std::uint16_t*), row_ring& rows) {
  std::uint16_t* row = rows[y];
  std::size_t x0 = 0;
  image.walk(points, [&](const std::uint8_t* in, std::size_t n) {
    load(in, n, row + x0);
    x0 += n;
    return n;
  });
}

// The one pass over the rows that finds the terraces, in the columns of
// `band`, on this thread alone.
found find_terraces_here(sample_walker& image, const geometry& g, const joins& j, column_range band, kernels use,
                         progress& meter) {
  const row_kernels k(use);
  const auto load = twice<load_samples>::pick(use);
  const auto points = static_cast<std::size_t>(g.points);
  row_ring rows(points, joins::reach + 1);
  row_scratch scratch(points);
  row_findings findings;
  region_walk walk(g, j, band, use);
  for (std::int32_t y = 0; y < g.lines; ++y) {
    load_row(image, y, g.points, load, rows);
    read_row(rows, y, points, band, j, k, scratch, findings);
    walk.take(y, rows[y], findings);
    meter.update(y + 1);
  }
  return walk.finish();
}

// A count that one thread moves on and others wait for: a waiter spins for
// about the time a row takes before it sleeps, and the mover wakes sleepers
// only (no call into the system while none sleeps). The spin is short: where
// the process has fewer processors free than threads (a busy machine), a
// spinning waiter takes the time of the thread it waits for. The sleep is a
// condition variable's: std::atomic's own wait could miss its wake-up where
// the library has no futex to build it on (the MinGW build under wine hung).
class row_count {
 public:
  std::int32_t load() const { return value_.load(std::memory_order_acquire); }
  void store(std::int32_t v) {
    value_.store(v, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      // A sleeper that saw the old value holds the lock until it waits.
      { const std::lock_guard lock(mutex_); }
      woken_.notify_all();
    }
  }
  // The value once `ready(value)`.
  template <typename Ready>
  std::int32_t await(Ready&& ready) {
    const auto until = std::chrono::steady_clock::now() + spin_for;
    for (;;) {
      for (int spin = 0; spin < 16; ++spin) {
        const std::int32_t v = load();
        if (ready(v)) return v;
        pause();
      }
      if (std::chrono::steady_clock::now() >= until) break;
    }
    std::unique_lock lock(mutex_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    std::int32_t v = value_.load(std::memory_order_seq_cst);
    while (!ready(v)) {
      woken_.wait(lock);
      v = value_.load(std::memory_order_seq_cst);
    }
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    return v;
  }

 private:
  static constexpr std::chrono::microseconds spin_for{10};

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }
  std::atomic<std::int32_t> value_{0};
  std::atomic<std::int32_t> sleepers_{0};
  std::mutex mutex_;
  std::condition_variable woken_;
};

// The same pass on a few threads, where the image is large: `readers`
// threads read rows (read_row) up to `ahead` rows ahead of the one the
// regions take, one more reads the file into the ring, and this one takes
// the rows in order. Each row's findings are the same whoever reads it, and
// so are the terraces.
class row_pipeline {
 public:
  // Rows read ahead: enough that the two wake-ups on the way of a row (the
  // file's thread once a place is free, then a reader) take less time than
  // the regions take over those rows, so that this thread seldom waits.
  // With four and a short spin, a wake-up came due nearly every row and the
  // pass ran slower than on one thread; each row more holds its samples and
  // its runs.
  static constexpr std::int32_t ahead = 12;

  row_pipeline(const geometry& g, const joins& j, column_range band, kernels use, unsigned readers)
      : points_(static_cast<std::size_t>(g.points)),
        lines_(g.lines),
        depth_(ahead),
        band_(band),
        j_(j),
        k_(use),
        rows_(points_, static_cast<std::size_t>(depth_) + joins::reach),
        findings_(static_cast<std::size_t>(depth_)),
        failures_(static_cast<std::size_t>(depth_)),
        done_(static_cast<std::size_t>(depth_)) {
    for (row_count& d : done_) d.store(unread);
    for (unsigned r = 0; r < readers; ++r) scratch_.emplace_back(points_);
    try {
      for (row_scratch& s : scratch_) threads_.push_back(worker_thread([this, &s] { read_rows(s); }));
    } catch (const std::system_error&) {
      // Fewer threads to be had: those started read every row.
    }
  }
  row_pipeline(const row_pipeline&) = delete;
  row_pipeline& operator=(const row_pipeline&) = delete;
  ~row_pipeline() {
    stop_.store(true);
    read_to_.store(INT32_MAX);
    taken_.store(INT32_MAX);
    for (std::thread& t : threads_) t.join();
  }

  // No thread could be had.
  bool alone() const { return threads_.empty(); }

  found run(sample_walker& image, const geometry& g, kernels use, progress& meter) {
    const auto load = twice<load_samples>::pick(use);
    region_walk walk(g, j_, band_, use);
    // The file read on a thread of its own where one can be had, else here
    // between the rows taken.
    bool file_apart = true;
    try {
      threads_.push_back(worker_thread([this, &image, &g, load] { read_file(image, g.points, load); }));
    } catch (const std::system_error&) {
      file_apart = false;
    }
    std::int32_t next = 0;  // the next row to read from the file here
    for (std::int32_t y = 0; y < lines_; ++y) {
      for (; !file_apart && next < std::min(lines_, y + depth_); ++next) {
        load_row(image, next, g.points, load, rows_);
        read_to_.store(next + 1);
      }
      const auto at = static_cast<std::size_t>(y % depth_);
      if (done_[at].await([y](std::int32_t v) { return v == y || v == failed; }) == failed)
        std::rethrow_exception(failures_[at]);
      walk.take(y, rows_[y], findings_[at]);
      taken_.store(y + 1);
      meter.update(y + 1);
    }
    return walk.finish();
  }

 private:
  static constexpr std::int32_t unread = -1, failed = -2;

  // The file's rows into the ring, each once the row `depth` above it was
  // taken; what reading one threw, in the place of its findings.
  void read_file(sample_walker& image, std::int16_t points, void (*load)(const std::uint8_t*, std::size_t, std::uint16_t*)) {
    for (std::int32_t n = 0; n < lines_; ++n) {
      taken_.await([n, this](std::int32_t v) { return v > n - depth_; });
      if (stop_.load()) return;
      try {
        load_row(image, n, points, load, rows_);
      } catch (...) {
        const auto at = static_cast<std::size_t>(n % depth_);
        failures_[at] = std::current_exception();
        done_[at].store(failed);
        return;
      }
      read_to_.store(n + 1);
    }
  }

  // A reader: the next row not yet claimed, once it was read from the file,
  // until every row is claimed.
  void read_rows(row_scratch& s) {
    for (;;) {
      const std::int32_t y = claimed_.fetch_add(1);
      if (y >= lines_) return;
      read_to_.await([y](std::int32_t v) { return v > y; });
      if (stop_.load()) return;
      const auto at = static_cast<std::size_t>(y % depth_);
      std::int32_t state = y;
      try {
        read_row(rows_, y, points_, band_, j_, k_, s, findings_[at]);
      } catch (...) {
        failures_[at] = std::current_exception();
        state = failed;
      }
      done_[at].store(state);
      if (state == failed) return;
    }
  }

  std::size_t points_;
  std::int32_t lines_, depth_;
  column_range band_;
  joins j_;
  row_kernels k_;
  // Rows y - reach to y of each row y being read (the ring holds depth +
  // reach rows: the file's row y + depth takes the place of y - reach, read
  // once row y was taken); the findings of row y in place y % depth, and
  // what the row's reader threw.
  row_ring rows_;
  std::vector<row_findings> findings_;
  std::vector<std::exception_ptr> failures_;
  // The row whose findings are ready in each place, or unread, or failed;
  // the rows read from the file and those taken; the rows claimed by a
  // reader.
  std::vector<row_count> done_;
  row_count read_to_, taken_;
  std::atomic<std::int32_t> claimed_{0};
  std::atomic<bool> stop_{false};
  std::vector<row_scratch> scratch_;
  std::vector<std::thread> threads_;
};

// The one pass over the rows that finds the terraces, in the columns of
// `band`: on a few threads where the image is large and the process has
// three processors at least (the file read on one, the rows on others, the
// regions taken on this one), else on this one. On two, the handing over of
// each row cost more than its reading saved.
found find_terraces(const scan_pass& s, const joins& j, column_range band) {
  const unsigned threads = reading_threads(s.g, s.request);
  if (threads >= 3) {
    row_pipeline pipeline(s.g, j, band, s.request.use, threads - 2);
    if (!pipeline.alone()) return pipeline.run(s.image, s.g, s.request.use, s.meter);
  }
  return find_terraces_here(s.image, s.g, j, band, s.request.use, s.meter);
}

// The plane and the offsets through the terraces found. `across` is the
// prevailing difference from one row to the next; `spread` and `freedom` say
// how far the samples of each row spread within their runs.
terms fit(std::vector<region>& terraces, const geometry& g, double across, const std::vector<double>& spread,
                  const std::vector<double>& freedom) {
  const auto points = static_cast<std::size_t>(g.points), lines = static_cast<std::size_t>(g.lines);
  double xz = 0, xx = 0;
  for (const region& t : terraces) {
    xz += t.run_xz;
    xx += t.run_xx;
  }
  // Least squares with a height of its own for every run: lines and steps
  // leave bx alone.
  const double bx = xx > 0 ? 2 * xz / xx : 0.0;
  // Heights of the terraces and the level of each row, fitted together on
  // the terraces' row sums: with each row's level c(y) = (sum over t of
  // R(t, y) - n(t, y) h(t)) / n(y) put in, the heights solve a system of one
  // equation a terrace,
  //
  //   n(t) h(t) - sum over s of (sum over y of n(t, y) n(s, y) / n(y)) h(s)
  //     = sum over y of R(t, y) - sum over y of n(t, y) R(y) / n(y),
  //
  // with R = z - bx x summed. Terraces that never share a row leave its
  // matrix singular; a touch on the diagonal picks one solution, and the
  // groups are tied below.
  const std::size_t count = terraces.size();
  std::vector<double> weight(lines, 0.0), sum_r(lines, 0.0);
  const auto residual = [&](const row_part& p) { return static_cast<double>(p.z) - bx * p.x; };
  for (const region& t : terraces)
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
      const auto y = static_cast<std::size_t>(t.first) + i;
      weight[y] += t.rows[i].n;
      sum_r[y] += residual(t.rows[i]);
    }
  std::vector<double> m(count * count, 0.0), b(count, 0.0), h(count, 0.0);
  for (std::size_t k = 0; k < count; ++k) {
    const region& t = terraces[k];
    m[k * count + k] += static_cast<double>(t.n) * (1 + 1e-12);
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
      const auto y = static_cast<std::size_t>(t.first) + i;
      const double n = t.rows[i].n;
      b[k] += residual(t.rows[i]) - n * sum_r[y] / weight[y];
    }
  }
  // Each pair of terraces over the rows both span, row by row: the matrix is
  // symmetric (n(t, y) n(s, y) is exact), so each pair is summed once.
  for (std::size_t k = 0; k < count; ++k) {
    const region& t = terraces[k];
    const std::int64_t t_end = t.first + static_cast<std::int64_t>(t.rows.size());
    for (std::size_t s = k; s < count; ++s) {
      const region& u = terraces[s];
      const std::int64_t from = std::max(t.first, u.first);
      const std::int64_t to = std::min(t_end, u.first + static_cast<std::int64_t>(u.rows.size()));
      double sum = m[k * count + s];
      for (std::int64_t y = from; y < to; ++y) {
        const double n = t.rows[static_cast<std::size_t>(y - t.first)].n;
        sum -= n * u.rows[static_cast<std::size_t>(y - u.first)].n / weight[static_cast<std::size_t>(y)];
      }
      m[k * count + s] = sum;
      m[s * count + k] = sum;
    }
  }
  // Gaussian elimination with partial pivoting: a few dozen unknowns.
  for (std::size_t col = 0; col < count; ++col) {
    std::size_t pivot = col;
    for (std::size_t r = col + 1; r < count; ++r)
      if (std::abs(m[r * count + col]) > std::abs(m[pivot * count + col])) pivot = r;
    for (std::size_t k = 0; k < count; ++k) std::swap(m[col * count + k], m[pivot * count + k]);
    std::swap(b[col], b[pivot]);
    const double d = m[col * count + col];
    if (d == 0) continue;
    for (std::size_t r = col + 1; r < count; ++r) {
      const double f = m[r * count + col] / d;
      if (f == 0) continue;
      for (std::size_t k = col; k < count; ++k) m[r * count + k] -= f * m[col * count + k];
      b[r] -= f * b[col];
    }
  }
  for (std::size_t col = count; col-- > 0;) {
    double v = b[col];
    for (std::size_t k = col + 1; k < count; ++k) v -= m[col * count + k] * h[k];
    h[col] = m[col * count + col] != 0 ? v / m[col * count + col] : 0.0;
  }
  std::vector<double> c(lines, 0.0);
  for (std::size_t y = 0; y < lines; ++y) c[y] = sum_r[y];
  for (std::size_t k = 0; k < count; ++k) {
    const region& t = terraces[k];
    for (std::size_t i = 0; i < t.rows.size(); ++i) c[static_cast<std::size_t>(t.first) + i] -= t.rows[i].n * h[k];
  }
  for (std::size_t y = 0; y < lines; ++y) c[y] = weight[y] > 0 ? c[y] / weight[y] : 0.0;
  // Terraces that share rows tie the levels of those rows together; groups
  // that share none (a step along the rows) are tied by the rows where one
  // ends and the next begins, which lie the prevailing difference apart.
  std::vector<std::pair<std::int32_t, std::int32_t>> spans;  // first and last row of each terrace
  for (const region& t : terraces) spans.push_back({t.first, t.first + static_cast<std::int32_t>(t.rows.size()) - 1});
  std::sort(spans.begin(), spans.end());
  std::int32_t group_last = -1;
  for (const auto& [first, last] : spans) {
    if (group_last >= 0 && first > group_last) {
      const double want = c[static_cast<std::size_t>(group_last)] + across * (first - group_last);
      const double shift = want - c[static_cast<std::size_t>(first)];
      for (std::size_t y = static_cast<std::size_t>(first); y < lines; ++y) c[y] += shift;
    }
    group_last = std::max(group_last, last);
  }
  // The straight line through the rows' levels, each weighed by its samples;
  // the offsets are what is left beside it.
  double sw = 0, sy = 0, sc = 0;
  for (std::size_t y = 0; y < lines; ++y) {
    sw += weight[y];
    sy += weight[y] * static_cast<double>(y);
    sc += weight[y] * c[y];
  }
  const double ybar = sy / sw, cbar = sc / sw;
  double syy = 0, syc = 0;
  for (std::size_t y = 0; y < lines; ++y) {
    syy += weight[y] * (static_cast<double>(y) - ybar) * (static_cast<double>(y) - ybar);
    syc += weight[y] * (static_cast<double>(y) - ybar) * (c[y] - cbar);
  }
  const double by = syy > 0 ? syc / syy : 0.0;
  // Offsets no larger than what the spread of each row's samples puts into
  // its mean are no jitter: a scan without it keeps every line where it is.
  double offsets = 0, chance = 0;
  for (std::size_t y = 0; y < lines; ++y) {
    if (weight[y] == 0) continue;
    const double off = c[y] - cbar - by * (static_cast<double>(y) - ybar);
    offsets += off * off;
    chance += freedom[y] > 0 ? spread[y] / freedom[y] / weight[y] : 0.0;
  }
  const bool jitter = offsets > 9 * chance;
  terms result;
  result.row.assign(lines, 0.0);
  result.column.assign(points, 0.0);
  for (std::size_t y = 0; y < lines; ++y) {
    const double line = cbar + by * (static_cast<double>(y) - ybar);
    result.row[y] = weight[y] > 0 && jitter ? c[y] : line;  // a row without terrace keeps to the line
  }
  for (std::size_t x = 0; x < points; ++x) result.column[x] = bx * static_cast<double>(x);
  return result;
}

}  // namespace

terms estimate_terraces(const scan_pass& s) {
  creep_search creep(static_cast<std::size_t>(s.g.points));
  const joins j = measure_joins(s.ipt, s.g, creep);
  s.ipt.seek(s.g.first);
  const column_range band = creep.band();
  found f = find_terraces(s, j, band);
  // No terraces, or only one: no steps told apart (or steps too close and
  // too small to tell, all joined into one), and the tilt along the rows is
  // that of whole rows. The runs of terraces joined into one would give their
  // own tilt, and heights that differ from row to row to the lines.
  if (f.terraces.empty()) f.terraces.push_back(std::move(f.everything));
  if (f.terraces.size() == 1) {
    f.terraces[0].run_xz = f.rows_xz;
    f.terraces[0].run_xx = f.rows_xx;
  }
  return fit(f.terraces, s.g, j.across, f.spread, f.freedom);
}

}  // namespace stm2bmp
