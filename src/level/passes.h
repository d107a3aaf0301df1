// The passes every method that estimates its terms shares: the reading of
// every row once (on a few threads, a band of rows each, for a large image),
// the pass for the lowest and highest levelled height, and the writing pass
// that takes the terms off, with the count of the heights written beside it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "io/file_reader.h"
#include "io/file_writer.h"
#include "level.h"
#include "progress.h"
#include "scan_files.h"

namespace stm2bmp {

// Hands the samples of a pass over the whole image to `each(bytes, n, x, y)`
// a piece of one row at a time: from column x of row y on, n samples.
struct row_cursor {
  std::size_t points;
  std::size_t x = 0;
  std::int32_t y = 0;

  template <typename Each>
  void split(std::uint8_t* bytes, std::size_t n, Each&& each) {
    while (n > 0) {
      const std::size_t take = std::min(n, points - x);
      each(bytes, take, x, y);
      bytes += 2 * take;
      n -= take;
      x += take;
      if (x == points) {
        x = 0;
        ++y;
      }
    }
  }
};

// Counts the heights of n samples into the two halves of `counts`, if given.
void count_written(const std::uint8_t* bytes, std::size_t n, histogram* counts);

// How levelling counts the heights it writes, when asked to: in the pass, or,
// for a large image, beside it.
struct counting {
  histogram* in_pass = nullptr;  // two halves (count_written)
  histogram* beside = nullptr;   // 65536 counts, counted beside the pass
  unsigned threads = 0;          // the threads that count beside it
  bool whole = true;             // false: the file changed under the pass
};

// Levels one whole row of the scan in place, as the levelling pass does, on
// the thread of band `band` (of counting::threads).
using row_leveller = std::function<void(unsigned band, std::int32_t y, std::uint8_t* row)>;

// Runs the levelling `pass` on this thread, the count beside it as `c` says.
void run_pass(file_reader& ipt, const geometry& g, counting& c, const std::function<void()>& pass,
              const row_leveller& level_row);

// Threads a reading pass over the image takes: one for a small image.
unsigned reading_threads(const geometry& g, const level_request& request);

// The other methods estimate from the image what each row and each column
// loses, then subtract it:
//
//   levelled(r, k) = round(s(r, k) - row_term(r) - column_term(k)) - lowest
//
// `row_term` holds the plane's mean and row slope and, for rows, the row's
// median; `column_term` the plane's column slope.
struct terms {
  std::vector<double> row;     // one per row
  std::vector<double> column;  // one per column
  // Where the method takes nothing off: the lowest and highest sample,
  // found on its way, so that no pass looks for them.
  std::optional<height_range> samples;
  // Where the background bends along the rows as well (poly): beyond the
  // two terms, the sum over k < bends of weight(k, y) along[k points + x].
  // `weigh` gives row y's weights, one for each bend.
  std::size_t bends = 0;
  std::vector<float> along;
  std::function<void(std::int32_t y, double* weights)> weigh;
  std::optional<level_method> chose;  // what a method that chooses chose
};

// What an estimating method reads: the scan image file, the stage's one
// walker over it (at byte g.first), the geometry, the request and the meter
// (its first pass reports rows 1 to lines, its second lines + 1 to 2 lines).
struct scan_pass {
  file_reader& ipt;
  sample_walker& image;
  const geometry& g;
  const level_request& request;
  progress& meter;
};

// Reads every row of the image once, from byte g.first on, and reports the
// rows done after `done_before` to the meter: on a few threads
// where the image is large, each with a `Worker` of its own made by `make()`,
// their findings added into the first; else on this one, a piece of a row at
// a time. A worker has piece(bytes, n), end_row(y) and add(other).
template <typename Worker, typename Make>
Worker read_rows(const scan_pass& s, Make make, std::int64_t done_before = 0) {
  const auto points = static_cast<std::size_t>(s.g.points);
  std::vector<Worker> workers;
  for (unsigned w = reading_threads(s.g, s.request); w > 0; --w) workers.push_back(make());
  const auto count = static_cast<unsigned>(workers.size());
  const auto each_row = [&](unsigned w, std::int32_t y, const std::uint8_t* row) {
    workers[w].piece(row, points);
    workers[w].end_row(y);
  };
  const bool banded = count > 1 && read_in_bands(s.ipt, s.g, count, each_row, s.meter, done_before, &s.image);
  if (banded) {
    for (std::size_t w = 1; w < workers.size(); ++w) workers[0].add(workers[w]);
    return std::move(workers[0]);
  }
  workers.clear();
  Worker one = make();
  s.ipt.seek(s.g.first);
  for (std::int32_t y = 0; y < s.g.lines; ++y) {
    s.image.walk(s.g.points, [&](const std::uint8_t* in, std::size_t n) {
      one.piece(in, n);
      return n;
    });
    one.end_row(y);
    s.meter.update(done_before + y + 1);
  }
  return one;
}

// A method that estimates its terms, as the levelling table names it.
struct estimating_method {
  terms (*estimate)(const scan_pass& s);
  std::int32_t passes;     // its reads of every row, each reported to the meter
  bool takes_nothing_off;  // its terms are zero: no pass for the levelled span
};

// Levelling by a method that estimates its terms: the estimating pass, a pass
// for the lowest and highest levelled height, and the writing pass, each a
// read of the image; "level.bin" is written once, already shifted.
level_report level_by_terms(file_reader& ipt, file_writer& opt, sample_walker& image, const geometry& g,
                            const level_request& request, progress& meter, counting& c,
                            const estimating_method& method);

}  // namespace stm2bmp
