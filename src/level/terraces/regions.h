// The regions as the rows go by: a streaming union-find over the runs of
// two rows, each region's sums kept row by row in a place of its own, the
// state bounded whatever the number of terraces, and the largest regions
// that end kept as the terraces of the fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "level/creep.h"
#include "level/strays.h"
#include "level/terraces/parts.h"
#include "scan_files.h"
#include "simd.h"

namespace stm2bmp::terraces {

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

// The regions as the rows go by: each row's findings, in order, join its
// runs into the regions of the row above, and add their sums into them.
class region_walk {
 public:
  region_walk(const geometry& g, const joins& j, column_range band, kernels use);

  // Row y, its samples `row` and what it told by itself.
  void take(std::int32_t y, const std::uint16_t* row, const row_findings& f);

  // The terraces, once every row was taken.
  found finish();

 private:
  static constexpr std::int32_t feature = 40;  // samples; an adsorbate spans up to about 30
  static constexpr std::int32_t none = -1;

  // Where every one of the `count` runs of a row joins one region above and every region
  // above goes on, their first runs in order, the regions of the runs from
  // `joined_` alone, and true; else false, and nothing changed but the
  // runs' regions.
  bool go_on(std::int32_t regions_above, std::size_t count);
  // The sets of the regions above and the runs of row y joined by the
  // pairs of `joined_`, and so the regions of this row: those above carry
  // over, join or end, and sets without one begin a region.
  void carry_over(std::int32_t y, std::int32_t regions_above, std::int32_t runs);
  // Each run's samples into its region's part of this row; `one_to_one`
  // where run r is all of region r's part.
  void add_runs(std::int32_t y, const std::uint16_t* row, const row_findings& f, bool dropped, bool one_to_one);

  std::size_t points_;
  column_range band_;  // the columns whose whole-row sums count
  joins j_;
  kept_sums (*kept_)(const std::uint16_t*, const std::uint8_t*, std::size_t, std::size_t);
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
  // A region above and a run of this row that overlap and join there.
  struct joined_pair {
    std::int32_t above, here;
  };
  std::vector<joined_pair> joined_;
  label_sets sets_;
  stray_filter filter_;
  std::vector<run_prediction> predictions_;
};

}  // namespace stm2bmp::terraces
