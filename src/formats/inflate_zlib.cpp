// Inflating with zlib, input straight from the reader's buffer: the build
// without ISA-L (Windows).
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "formats/inflate.h"

namespace stm2bmp {

struct inflater::state {
  z_stream z{};
  bool ready = false;  // inflateInit succeeded
  ~state() {
    if (ready) ::inflateEnd(&z);
  }
};

inflater::inflater(file_reader& in, std::int64_t start) : in_(in), state_(std::make_unique<state>()) {
  state_->ready = ::inflateInit(&state_->z) == Z_OK;
  in_.seek(start);
}

inflater::~inflater() = default;

std::pair<std::size_t, inflater::result> inflater::read(std::span<std::uint8_t> into) {
  if (!state_->ready) return {0, result::damaged};
  z_stream& z = state_->z;
  std::size_t done = 0;
  while (done < into.size() && !ended_) {
    if (z.avail_in == 0 && !input_over_) {
      if (in_.fill()) {
        const auto held = in_.window();
        const std::size_t n = std::min<std::size_t>(held.size(), std::numeric_limits<uInt>::max());
        z.next_in = const_cast<std::uint8_t*>(held.data());  // zlib only reads it
        z.avail_in = static_cast<uInt>(n);
        in_.consume(n);  // the bytes stay in the buffer until the next fill
      } else {
        input_over_ = true;
      }
    }
    const std::size_t room = std::min<std::size_t>(into.size() - done, std::numeric_limits<uInt>::max());
    z.next_out = into.data() + done;
    z.avail_out = static_cast<uInt>(room);
    const int status = ::inflate(&z, Z_NO_FLUSH);
    const std::size_t made = room - z.avail_out;
    done += made;
    if (status == Z_STREAM_END) {
      ended_ = true;  // zlib ends a stream once its check is read and matched
    } else if (status == Z_DATA_ERROR && z.msg != nullptr && std::strcmp(z.msg, "incorrect data check") == 0) {
      return {done, result::failed_check};
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      return {done, result::damaged};
    }
    // The file ends inside the stream: what zlib held is out.
    if (!ended_ && made == 0 && input_over_ && z.avail_in == 0) return {done, result::cut};
  }
  return {done, ended_ && done < into.size() ? result::ended : result::more};
}

}  // namespace stm2bmp
