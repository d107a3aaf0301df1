// The bands deflated by zlib's level 1.
#include <zlib.h>

#include <climits>
#include <new>

#include "deflate.h"

namespace stm2bmp::deflate {

const char* const name = "zlib";

// The z_stream; zlib allocates its window and tables itself, for one band.
std::size_t state_size() { return sizeof(z_stream); }

void settle() {}

bool band(std::uint8_t* state, const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t room, bool last,
          std::size_t& written) {
  written = 0;
  if (n > UINT_MAX || room > UINT_MAX) return false;
  auto* z = new (state) z_stream{};
  // Raw deflate (negative window bits): the zlib header and the Adler-32 are
  // the PNG writer's, around all the bands.
  if (::deflateInit2(z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  z->next_in = const_cast<Bytef*>(in);
  z->avail_in = static_cast<uInt>(n);
  z->next_out = out;
  z->avail_out = static_cast<uInt>(room);
  const int status = ::deflate(z, last ? Z_FINISH : Z_FULL_FLUSH);
  const bool whole = z->avail_in == 0 && (last ? status == Z_STREAM_END : status == Z_OK && z->avail_out > 0);
  written = z->total_out;
  ::deflateEnd(z);
  return whole;
}

namespace {

// zlib's checks take at most a uInt of bytes a call.
template <typename check>
std::uint32_t in_pieces(check sum, std::uint32_t value, const std::uint8_t* bytes, std::size_t n) {
  while (n > 0) {
    const uInt chunk = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
    value = static_cast<std::uint32_t>(sum(value, bytes, chunk));
    bytes += chunk;
    n -= chunk;
  }
  return value;
}

}  // namespace

std::uint32_t adler32(std::uint32_t adler, const std::uint8_t* bytes, std::size_t n) {
  return in_pieces(::adler32, adler, bytes, n);
}

std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t n) { return in_pieces(::crc32, crc, bytes, n); }

}  // namespace stm2bmp::deflate
