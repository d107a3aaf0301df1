// Inflating with ISA-L, input straight from the reader's buffer.
#include "formats/inflate.h"

#include <isa-l/igzip_lib.h>

#include <limits>

namespace stm2bmp {

struct inflater::state {
  inflate_state z;
};

inflater::inflater(file_reader& in, std::int64_t start) : in_(in), state_(std::make_unique<state>()) {
  isal_inflate_init(&state_->z);
  state_->z.crc_flag = ISAL_ZLIB;
  in_.seek(start);
}

inflater::~inflater() = default;

std::pair<std::size_t, inflater::result> inflater::read(std::span<std::uint8_t> into) {
  inflate_state& z = state_->z;
  std::size_t done = 0;
  while (done < into.size() && !ended_) {
    if (z.avail_in == 0 && !input_over_) {
      if (in_.fill()) {
        const auto held = in_.window();
        const std::size_t n = std::min<std::size_t>(held.size(), std::numeric_limits<std::uint32_t>::max());
        z.next_in = const_cast<std::uint8_t*>(held.data());  // ISA-L only reads it
        z.avail_in = static_cast<std::uint32_t>(n);
        in_.consume(n);  // the bytes stay in the buffer until the next fill
      } else {
        input_over_ = true;
      }
    }
    const std::size_t room = std::min<std::size_t>(into.size() - done, std::numeric_limits<std::uint32_t>::max());
    z.next_out = into.data() + done;
    z.avail_out = static_cast<std::uint32_t>(room);
    const int status = isal_inflate(&z);
    const std::size_t made = room - z.avail_out;
    done += made;
    if (status == ISAL_INCORRECT_CHECKSUM) return {done, result::failed_check};
    if (status < 0) return {done, result::damaged};
    // ISA-L finishes a zlib stream once its check is read and matched.
    if (z.block_state == ISAL_BLOCK_FINISH) ended_ = true;
    // The file ends inside the stream: what ISA-L held is out.
    if (!ended_ && made == 0 && input_over_ && z.avail_in == 0) return {done, result::cut};
  }
  return {done, ended_ && done < into.size() ? result::ended : result::more};
}

}  // namespace stm2bmp
