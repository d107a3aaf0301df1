// The latest level.bin and temp.bin of a batch run side by side, and their
// names at the end.
#include "batch_intermediates.h"

#include <utility>

#include "io/file_writer.h"
#include "messages.h"

namespace stm2bmp {
namespace {

// `offered`, of conversion `job`, takes the place of `kept` (of `kept_job`)
// if it is a later conversion's; what loses is left in `offered`, for the
// caller to close.
void take_later(std::size_t job, std::optional<file_reader>& offered, std::size_t& kept_job,
                std::optional<file_reader>& kept) {
  if (!offered) return;
  if (kept && job < kept_job) return;
  std::optional<file_reader> earlier;
  if (kept) earlier.emplace(std::move(*kept));
  kept.emplace(std::move(*offered));
  kept_job = job;
  offered.reset();
  if (earlier) offered.emplace(std::move(*earlier));
}

}  // namespace

void latest_intermediates::offer(std::size_t job, held_intermediates&& held) {
  {
    const std::lock_guard lock(mutex_);
    take_later(job, held.level, level_.job, level_.file);
    take_later(job, held.temp, temp_.job, temp_.file);
  }
  // The files that lost are closed here, outside the lock: an unnamed file
  // gives its blocks back as it closes.
}

void latest_intermediates::leave(bool temp, const std::string& name, std::span<const file_id> keep) {
  file_reader& from = *(temp ? temp_ : level_).file;
  file_writer out(name, temp ? text::temp_open : text::level_open, default_buffer_size, keep);
  const std::int64_t length = from.size();
  out.reserve(length);
  for (std::int64_t at = 0;;) {
    const std::span<std::uint8_t> room = out.space();
    const std::size_t got = from.read_at(at, room);
    if (got == 0) break;
    out.commit(got);
    at += static_cast<std::int64_t>(got);
  }
  out.close();
}

}  // namespace stm2bmp
