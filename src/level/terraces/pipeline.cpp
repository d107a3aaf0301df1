// The pass over the rows, on one thread or a few.
#include "level/terraces/pipeline.h"

#include <atomic>
#include <climits>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "level/terraces/regions.h"
#include "level/terraces/row_runs.h"
#include "workers.h"

namespace stm2bmp::terraces {
namespace {

// n samples from the file's bytes, high byte first.
STM2BMP_INLINE void load_samples(const std::uint8_t* __restrict in, std::size_t n, std::uint16_t* __restrict out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = sample_at(in + 2 * i);
}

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
  const auto load = twice<load_samples>::pick(use);
  const auto points = static_cast<std::size_t>(g.points);
  row_ring rows(points, joins::reach + 1);
  row_reader reader(points, j, band, use);
  row_findings findings;
  region_walk walk(g, j, band, use);
  for (std::int32_t y = 0; y < g.lines; ++y) {
    load_row(image, y, g.points, load, rows);
    reader.read(rows, y, findings);
    walk.take(y, rows[y], findings);
    meter.update(y + 1);
  }
  return walk.finish();
}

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
        rows_(points_, static_cast<std::size_t>(depth_) + joins::reach),
        findings_(static_cast<std::size_t>(depth_)),
        failures_(static_cast<std::size_t>(depth_)),
        done_(static_cast<std::size_t>(depth_)) {
    for (row_count& d : done_) d.store(unread);
    for (unsigned r = 0; r < readers; ++r) readers_.emplace_back(points_, j, band, use);
    try {
      for (row_reader& r : readers_) threads_.push_back(worker_thread([this, &r] { read_rows(r); }));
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
  void read_rows(row_reader& reader) {
    for (;;) {
      const std::int32_t y = claimed_.fetch_add(1);
      if (y >= lines_) return;
      read_to_.await([y](std::int32_t v) { return v > y; });
      if (stop_.load()) return;
      const auto at = static_cast<std::size_t>(y % depth_);
      std::int32_t state = y;
      try {
        reader.read(rows_, y, findings_[at]);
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
  std::vector<row_reader> readers_;
  std::vector<std::thread> threads_;
};

}  // namespace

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

}  // namespace stm2bmp::terraces
