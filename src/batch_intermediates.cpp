// The latest level.bin and temp.bin of a batch run side by side, and their
// names at the end.
#include "batch_intermediates.h"

#include "io/file_reader.h"
#include "io/file_writer.h"
#include "messages.h"

namespace stm2bmp {

void latest_intermediates::ran(std::size_t job, const held_intermediates& held) {
  const std::lock_guard lock(mutex_);
  for (latest* l : {held.level_opened ? &level_ : nullptr, held.temp_opened ? &temp_ : nullptr})
    if (l != nullptr && (l->held == nullptr || job > l->job)) *l = {job, &held};
}

void latest_intermediates::leave(bool temp, const std::string& name, std::span<const file_id> keep) {
  const held_intermediates& held = *(temp ? temp_ : level_).held;
  const file_reader& from = *(temp ? held.temp : held.level);
  file_writer out(name, temp ? text::temp_open : text::level_open, default_buffer_size, keep);
  out.reserve(from.size());
  for (std::int64_t at = 0;;) {
    const std::span<std::uint8_t> room = out.space();
    const std::size_t got = from.read_at_shared(at, room);
    if (got == 0) break;
    out.commit(got);
    at += static_cast<std::int64_t>(got);
  }
  out.close();
}

}  // namespace stm2bmp
