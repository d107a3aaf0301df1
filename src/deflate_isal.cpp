// The bands deflated by ISA-L's level 1.
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "deflate.h"

namespace stm2bmp::deflate {

const char* const name = "ISA-L";

std::size_t state_size() { return sizeof(isal_zstream) + ISAL_DEF_LVL1_SMALL; }

// ISA-L picks its kernels for this processor on the first call of each of
// its functions; several threads making that first call together may pick
// apart, and then deflate alike input apart. One call here, on one thread,
// before any worker starts, settles it.
void settle() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<std::uint8_t> state(sizeof(isal_zstream) + ISAL_DEF_LVL1_SMALL), out(64);
    std::uint8_t in[1] = {0};
    auto* z = reinterpret_cast<isal_zstream*>(state.data());
    isal_deflate_init(z);
    z->level = 1;
    z->level_buf = state.data() + sizeof(isal_zstream);
    z->level_buf_size = ISAL_DEF_LVL1_SMALL;
    z->end_of_stream = 1;
    z->next_in = in;
    z->avail_in = 1;
    z->next_out = out.data();
    z->avail_out = static_cast<std::uint32_t>(out.size());
    (void)isal_deflate(z);
  });
}

bool band(std::uint8_t* state, const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t room, bool last,
          std::size_t& written) {
  // The state's memory is a reused buffer that holds whatever the last
  // user left there, and isal_deflate_init sets only some of its fields
  // (not the history buffer, the hash table, nor anything in the level
  // buffer): zeroed first, no byte of a band's deflate can depend on what
  // was deflated or buffered before it, in this slot or another.
  std::memset(state, 0, state_size());
  auto* z = reinterpret_cast<isal_zstream*>(state);
  isal_deflate_init(z);
  z->level = 1;
  z->level_buf = state + sizeof(isal_zstream);
  z->level_buf_size = ISAL_DEF_LVL1_SMALL;
  z->gzip_flag = IGZIP_DEFLATE;
  z->end_of_stream = last ? 1 : 0;
  z->flush = last ? NO_FLUSH : FULL_FLUSH;
  z->next_in = const_cast<std::uint8_t*>(in);
  z->avail_in = static_cast<std::uint32_t>(n);
  z->next_out = out;
  z->avail_out = static_cast<std::uint32_t>(room);
  const int status = isal_deflate(z);
  const bool whole = z->avail_in == 0 && z->internal_state.state == (last ? ZSTATE_END : ZSTATE_NEW_HDR);
  written = z->total_out;
  return status == COMP_OK && whole;
}

std::uint32_t adler32(std::uint32_t adler, const std::uint8_t* bytes, std::size_t n) {
  return isal_adler32(adler, bytes, n);
}

std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t n) { return crc32_gzip_refl(crc, bytes, n); }

}  // namespace stm2bmp::deflate
