// The bands deflated by ISA-L's level 1.
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "deflate.h"

namespace stm2bmp::deflate {

const char* const name = "ISA-L";

std::size_t state_size() { return sizeof(isal_zstream) + ISAL_DEF_LVL1_SMALL; }

namespace {

// A stored block of one byte, not the last: its header (the block type on
// a byte of its own), the length 1 and its complement, then the byte.
constexpr std::size_t stored_head = 5;
constexpr std::uint8_t stored_one[stored_head] = {0x00, 0x01, 0x00, 0xFE, 0xFF};

}  // namespace

// ISA-L picks its kernels for this processor on the first call of each of
// its functions: one band here, on one thread, before any worker starts,
// makes that choice before threads could make it together.
void settle() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<std::uint8_t> state(state_size()), in(1024), out(2048);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i % 7);
    std::size_t written = 0;
    (void)band(state.data(), in.data(), in.size(), out.data(), out.size(), true, written);
  });
}

bool band(std::uint8_t* state, const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t room, bool last,
          std::size_t& written) {
  written = 0;
  if (n == 0 || room < stored_head + 1) return false;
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
  // ISA-L 2.30's vector level-1 kernels, starting a stream without
  // history, hash its third byte from bits 16 to 47 of the isal_zstream's
  // address, not from the bytes: that byte's position goes to a hash
  // bucket picked by where the state lies, and when that is a bucket a
  // later byte of the band looks up first, the band deflates to other bytes
  // (as valid, as small). So no band starts a stream without history: its
  // first byte goes out as a stored block of its own, and ISA-L deflates
  // the rest with that byte as its dictionary, which the inflater holds,
  // having just written it. Started so, the kernels deflate the same bytes
  // wherever the state lies (the tests lay it in every bucket of that
  // hash, at several alignments); the stored block costs 6 bytes a band.
  std::memcpy(out, stored_one, stored_head);
  out[stored_head] = in[0];
  if (isal_deflate_set_dict(z, const_cast<std::uint8_t*>(in), 1) != COMP_OK) return false;
  z->end_of_stream = last ? 1 : 0;
  z->flush = last ? NO_FLUSH : FULL_FLUSH;
  z->next_in = const_cast<std::uint8_t*>(in + 1);
  z->avail_in = static_cast<std::uint32_t>(n - 1);
  z->next_out = out + stored_head + 1;
  z->avail_out = static_cast<std::uint32_t>(room - stored_head - 1);
  const int status = isal_deflate(z);
  const bool whole = z->avail_in == 0 && z->internal_state.state == (last ? ZSTATE_END : ZSTATE_NEW_HDR);
  written = stored_head + 1 + z->total_out;
  return status == COMP_OK && whole;
}

std::uint32_t adler32(std::uint32_t adler, const std::uint8_t* bytes, std::size_t n) {
  return isal_adler32(adler, bytes, n);
}

std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t n) { return crc32_gzip_refl(crc, bytes, n); }

}  // namespace stm2bmp::deflate
