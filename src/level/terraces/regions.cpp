// The regions' bookkeeping row by row, and the strays a row drops from them.
#include "level/terraces/regions.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "level/terraces/row_runs.h"

namespace stm2bmp::terraces {
namespace {

// The sums over the kept samples a to b - 1 of a row. By blocks of 256
// samples, whose sums of the kept samples' count, x, x^2, z and x z, x less
// the block's start, fit 32 bits: the wide loop then carries one sum in 64
// bits (z^2), not six. The same integers as sample by sample.
STM2BMP_INLINE kept_sums kept_moments(const std::uint16_t* __restrict row, const std::uint8_t* __restrict keep,
                                      std::size_t a, std::size_t b) {
  std::int64_t n = 0, sx = 0, sxx = 0, sz = 0, sxz = 0;
  std::uint64_t szz = 0;
  for (std::size_t from = a; from < b; from += 256) {
    const std::size_t block = std::min<std::size_t>(256, b - from);
    // Below 256, 255 x 128, 255^2 x 256, 256 x 65535 and 32640 x 65535.
    std::uint32_t bn = 0, bx = 0, bxx = 0, bz = 0, bxz = 0;
    for (std::size_t i = 0; i < block; ++i) {
      const std::uint32_t k = keep[from + i], v = k * row[from + i], at = k * static_cast<std::uint32_t>(i);
      bn += k;
      bx += at;
      bxx += at * at;
      bz += v;
      bxz += at * v;
      szz += v * v;  // below 2^32
    }
    const auto f = static_cast<std::int64_t>(from);
    n += bn;
    sx += f * bn + bx;
    sxx += f * f * bn + 2 * f * bx + bxx;
    sz += bz;
    sxz += f * bz + bxz;
  }
  return {n, sx, sxx, sz, sxz, static_cast<std::int64_t>(szz)};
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

// A whole row's share without its dropped samples (a few): its sums `k`
// (of its n samples but the clipped ones) less theirs.
run_share row_without_strays(const std::uint16_t* row, const std::uint8_t* keep, std::size_t n, kept_sums k) {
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

// Of the regions alive that began more than young rows before row y and
// are still detailed, all but the `most_detailed` largest retire; `old`
// keeps those that stay detailed.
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
  old.erase(cut, old.end());
}

// Strays (adsorbates and the like) take no part: each run of the row
// against the level its region had in the row above, moved by the row's
// prevailing difference `across`, along the region's tilt (see
// level/strays.h), where the row's runs are long enough to tell
// (row_findings::strays_told). True where samples were dropped: `filter`
// says which are kept.
bool drop_strays(const std::uint16_t* row, const row_findings& f, const std::vector<std::int32_t>& run_region,
                 const std::vector<std::int32_t>& next, region_pool& regions, double along,
                 std::vector<run_prediction>& predictions, stray_filter& filter) {
  if (!f.strays_told) return false;
  const std::size_t count = f.count;
  const std::vector<std::int32_t>& start = f.start;
  const std::vector<std::int32_t>& end = f.end;
  const double across = f.across;
  predictions.resize(count);
  for (std::size_t r = 0; r < count; ++r) {
    const region& into = regions[next[static_cast<std::size_t>(run_region[r])]];
    run_prediction& p = predictions[r];
    p.a = start[r];
    p.b = end[r];
    p.sum = f.every[r].z;
    p.predicted = into.last.n >= 8;
    if (!p.predicted) continue;
    p.slope = into.all_xx > 0 ? 2 * into.all_xz / into.all_xx : along;
    const double mean_x = static_cast<double>(into.last.x) / into.last.n;
    p.at_a = static_cast<double>(into.last.z) / into.last.n + across + p.slope * (static_cast<double>(p.a) - mean_x);
  }
  return filter.mark(row, f.window_sums.data(), predictions);
}

}  // namespace

region_walk::region_walk(const geometry& g, const joins& j, column_range band, kernels use)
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
  out_.steps.assign(static_cast<std::size_t>(g.lines), 0.0);
}

void region_walk::take(std::int32_t y, const std::uint16_t* row, const row_findings& f) {
  const std::size_t count = f.count;
  run_region_.resize(std::max(run_region_.size(), count));
  const auto regions_above = static_cast<std::int32_t>(alive_.size());
  const auto runs = static_cast<std::int32_t>(count);
  // Where a run above and a run here overlap, one join anywhere in the
  // overlap joins their regions: the pairs joined, in the order met.
  joined_.clear();
  if (y > 0) {
    std::size_t a = 0, r = 0;
    while (a < runs_above_ && r < count) {
      const std::size_t from = static_cast<std::size_t>(std::max(starts_above_[a], f.start[r]));
      const auto to = static_cast<std::size_t>(std::min(ends_above_[a], f.end[r]));
      if (from < to && any_bit(f.across_bits.data(), from, to))
        joined_.push_back({regions_of_runs_above_[a], static_cast<std::int32_t>(r)});
      if (ends_above_[a] <= f.end[r]) {
        ++a;
      } else {
        ++r;
      }
    }
  }
  // Across straight steps, rows mostly go on as they are: each run joined
  // to one region above and each region above going on, their first runs
  // in the regions' order. The sets would then hold one region each, their
  // places kept: no need to walk them.
  if (!go_on(regions_above, count)) carry_over(y, regions_above, runs);
  const bool one_to_one = next_.size() == count;
  retire_smallest(regions_, next_, y, bounds_.most_detailed, oldest_);
  // A region still detailed once past young keeps its rows to the end of
  // the scan, most likely: their room at once, not grown by doubling,
  // which leaves the heap holes of every size on the way (0.1 to 0.2 MiB
  // of the peak on the bunched steps). Such a region is one of the old
  // ones that stayed detailed.
  for (region* r : oldest_)
    if (y - r->first == young + 1) r->rows.reserve(out_.spread.size() - static_cast<std::size_t>(r->first));
  const bool dropped = drop_strays(row, f, run_region_, next_, regions_, j_.along, predictions_, filter_);
  add_runs(y, row, f, dropped, one_to_one);
  const auto length = static_cast<std::int64_t>(band_.end - band_.first);
  if (dropped || f.whole.n < length) {
    const run_share share = dropped ? row_without_strays(row + band_.first, filter_.keep() + band_.first,
                                                         band_.end - band_.first, f.whole)
                                    : kept_share(f.whole);
    out_.rows_xz += share.xz;
    out_.rows_xx += share.xx;
  } else {
    out_.rows_xz += static_cast<double>(2 * f.whole.xz - (length - 1) * f.whole.z);
    out_.rows_xx += static_cast<double>(length * (length * length - 1) / 3);
  }
  out_.steps[static_cast<std::size_t>(y)] = f.step;
  // This row's runs and their regions are the row above for the next.
  starts_above_.assign(f.start.begin(), f.start.begin() + static_cast<std::ptrdiff_t>(count));
  ends_above_.assign(f.end.begin(), f.end.begin() + static_cast<std::ptrdiff_t>(count));
  std::swap(regions_of_runs_above_, run_region_);
  runs_above_ = count;
  std::swap(alive_, next_);
}

bool region_walk::go_on(std::int32_t regions_above, std::size_t count) {
  std::size_t k = 0;
  std::int32_t first_new = 0;  // the region whose first run comes next
  for (std::size_t r = 0; r < count; ++r) {
    if (k == joined_.size() || joined_[k].here != static_cast<std::int32_t>(r)) return false;  // joined to none
    const std::int32_t g = joined_[k].above;
    for (; k < joined_.size() && joined_[k].here == static_cast<std::int32_t>(r); ++k)
      if (joined_[k].above != g) return false;  // joined to two
    if (g == first_new) {
      ++first_new;
    } else if (g > first_new) {
      return false;
    }
    run_region_[r] = g;
  }
  if (first_new != regions_above) return false;  // a region ends
  next_.assign(alive_.begin(), alive_.end());
  return true;
}

void region_walk::carry_over(std::int32_t y, std::int32_t regions_above, std::int32_t runs) {
  sets_.parent.resize(static_cast<std::size_t>(regions_above + runs));
  std::iota(sets_.parent.begin(), sets_.parent.end(), 0);
  for (const joined_pair& p : joined_) sets_.join(p.above, regions_above + p.here);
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
}

found region_walk::finish() {
  for (const std::int32_t r : alive_) terraces_.offer(std::move(regions_[r]));
  out_.terraces = std::move(terraces_.kept());
  return std::move(out_);
}

void region_walk::add_runs(std::int32_t y, const std::uint16_t* row, const row_findings& f, bool dropped,
                           bool one_to_one) {
  row_part all;
  // The sums over the whole row and the scan in locals, added to in the
  // same order: no store to a region can then be taken to touch them.
  double spread = 0, freedom = 0, everything_xz = out_.everything.run_xz, everything_xx = out_.everything.run_xx;
  // Run r's share into `into`, and into the row's and the scan's sums.
  const auto add = [&](std::size_t r, region& into) {
    const auto a = static_cast<std::size_t>(f.start[r]);
    const auto b = static_cast<std::size_t>(f.end[r]);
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
  };
  // This row's part of region r done: its row, and the row above for the next.
  const auto close = [](region& r) {
    if (r.detailed) r.rows.push_back(r.now);
    r.last = r.now;
    r.now = {};
  };
  if (one_to_one) {
    // One pass: each region is touched once.
    for (std::size_t r = 0; r < f.count; ++r) {
      region& into = regions_[next_[r]];
      add(r, into);
      close(into);
    }
  } else {
    for (std::size_t r = 0; r < f.count; ++r) add(r, regions_[next_[static_cast<std::size_t>(run_region_[r])]]);
    for (const std::int32_t id : next_) close(regions_[id]);
  }
  out_.spread[static_cast<std::size_t>(y)] = spread;
  out_.freedom[static_cast<std::size_t>(y)] = freedom;
  out_.everything.run_xz = everything_xz;
  out_.everything.run_xx = everything_xx;
  out_.everything.rows.push_back(all);
  out_.everything.n += all.n;
}

}  // namespace stm2bmp::terraces
