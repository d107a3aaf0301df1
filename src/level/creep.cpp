#include "level/creep.h"

#include <algorithm>
#include <cstdlib>

#include "level/median.h"

namespace stm2bmp {

creep_search::creep_search(std::size_t points) : points_(points) {
  // A band may take at most a quarter of the row at each end, and the middle
  // must hold columns of its own.
  if (points_ < 4 * span + 16) return;
  at_an_end_ = std::min(most_at_an_end, (points_ - span) / 4);
  const std::size_t last = points_ - span;  // the rise at x ends at x + span
  for (std::size_t x = 0; x < at_an_end_; ++x) watched_.push_back(x);
  const std::size_t middle = last - 2 * at_an_end_, count = std::min(most_in_the_middle, middle);
  for (std::size_t k = 0; k < count; ++k) watched_.push_back(at_an_end_ + k * middle / count);
  for (std::size_t x = last - at_an_end_; x < last; ++x) watched_.push_back(x);
}

void creep_search::add(const std::uint16_t* row) {
  for (const std::size_t x : watched_) rises_.push_back(std::int32_t{row[x + span]} - row[x]);
}

std::vector<std::int32_t> creep_search::medians() const {
  const std::size_t columns = watched_.size(), rows = columns > 0 ? rises_.size() / columns : 0;
  std::vector<std::int32_t> out(columns), column(rows);
  for (std::size_t c = 0; c < columns; ++c) {
    for (std::size_t r = 0; r < rows; ++r) column[r] = rises_[r * columns + c];
    out[c] = median_of(column);
  }
  return out;
}

// How many watched columns from `from` on, going `way` (+1 or -1), stand
// beyond `limit` of `centre`, all on one side.
std::size_t creep_search::bent(const std::vector<std::int32_t>& medians, std::size_t from, std::ptrdiff_t way,
                               std::int32_t centre, std::int32_t limit) const {
  const auto side = [&](std::size_t c) {
    const std::int32_t d = medians[c] - centre;
    return d > limit ? 1 : d < -limit ? -1 : 0;
  };
  const int first = side(from);
  std::size_t count = 0;
  if (first == 0) return 0;
  while (count < at_an_end_ && side(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(from) + way * static_cast<std::ptrdiff_t>(count))) == first)
    ++count;
  return count;
}

column_range creep_search::band() const {
  const column_range all{0, points_};
  // A few rows could share a bend by chance.
  if (watched_.empty() || rises_.size() < 16 * watched_.size()) return all;
  std::vector<std::int32_t> m = medians();
  std::vector<std::int32_t> middle(m.begin() + static_cast<std::ptrdiff_t>(at_an_end_),
                                   m.end() - static_cast<std::ptrdiff_t>(at_an_end_));
  const std::int32_t centre = median_of(middle);
  for (std::int32_t& d : middle) d = std::abs(d - centre);
  // The floor keeps a scan without noise from calling a rounding a bend.
  const std::int32_t limit = std::max<std::int32_t>(6 * median_of(middle), 2 * static_cast<std::int32_t>(span));
  // Three columns at least: one or two can stand out by chance, or where a
  // step runs down the columns by an end.
  const auto width = [](std::size_t columns) { return columns >= 3 ? columns + 2 * span : 0; };
  const std::size_t start = width(bent(m, 0, 1, centre, limit));
  const std::size_t end = width(bent(m, m.size() - 1, -1, centre, limit));
  // Bands that would take half the row are no creep's.
  if (2 * (start + end) > points_) return all;
  return {start, points_ - end};
}

}  // namespace stm2bmp
