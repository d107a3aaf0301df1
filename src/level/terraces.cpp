// --level terraces: the thresholds sampled, the one pass that finds the
// terraces (level/terraces/pipeline.h, row by row: row_runs.h, regions.h),
// and the fit on them (fit.h).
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

#include <utility>

#include "level/creep.h"
#include "level/terraces/fit.h"
#include "level/terraces/joins.h"
#include "level/terraces/pipeline.h"

namespace stm2bmp {

using namespace terraces;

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
  return fit(f.terraces, s.g, j.across, f.spread, f.freedom, f.steps);
}

}  // namespace stm2bmp
