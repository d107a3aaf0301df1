// The bands deflated by ISA-L's level 1.
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "deflate.h"
#include "io/placed_memory.h"

namespace stm2bmp::deflate {

const char* const name = "ISA-L";

namespace {

constexpr std::size_t state_bytes = sizeof(isal_zstream) + ISAL_DEF_LVL1_SMALL;

// ISA-L 2.30's vector level-1 kernels hash the third byte of a stream that
// has no history from bits 16 to 47 of the isal_zstream's address, not from
// the bytes: that byte's position goes to a hash bucket picked by where the
// state lies. Once in a few thousand places that is a bucket a later byte
// of the band looks up, and the band deflates to other bytes (as valid, as
// small), so a picture came out one way or the other from run to run. The
// states therefore lie where that bucket is always the same one, and one
// that the bands of ordinary scans leave alone.
constexpr std::uint32_t hash_mask = IGZIP_LVL1_HASH_SIZE - 1;
constexpr std::uint32_t stray_bucket = 0x0A44;
// The places tried: 64 KiB apart, from far above the program, its heap and
// its libraries, and above a sanitizer's shadow memory.
constexpr auto first_place = static_cast<std::uintptr_t>(std::uint64_t{0x3000} << 32);
constexpr std::uintptr_t place_step = std::uintptr_t{1} << 16;
// One place in 8192 has the bucket: enough places for a few that are free.
constexpr unsigned taken_places = 16;
constexpr std::uint64_t places = std::uint64_t{8192} * 256;

// The CRC-32C of the 4 bytes of `v`, from 0 and not inverted: the
// processor's crc32 instruction, which ISA-L hashes with.
constexpr std::uint32_t crc32c(std::uint32_t v) {
  std::uint32_t crc = 0;
  for (int bit = 0; bit < 32; ++bit) {
    crc ^= v >> bit & 1u;
    crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
  }
  return crc;
}
static_assert(crc32c(0x7F000856) == 0x915DAA44);  // as the instruction gives it

// The bucket the third byte goes to for a state at `address`.
constexpr std::uint32_t stray_bucket_at(std::uintptr_t address) {
  return crc32c(static_cast<std::uint32_t>(address >> 16)) & hash_mask;  // bits 16 to 47
}

}  // namespace

// The isal_zstream and its level buffer: placed as above, or where no such
// place is free (a crowded address space), in a buffer of its own.
struct working_memory::held {
  placed_memory placed;
  std::vector<std::uint8_t> fallback;
};

working_memory::working_memory() : held_(std::make_unique<held>()) {
  std::uintptr_t from = first_place;
  held_->placed = placed_memory::find(
      state_bytes, from, place_step, [](std::uintptr_t a) { return stray_bucket_at(a) == stray_bucket; },
      taken_places, places);
  if (!held_->placed) held_->fallback.resize(state_bytes);
}
working_memory::~working_memory() = default;
working_memory::working_memory(working_memory&& other) noexcept = default;
working_memory& working_memory::operator=(working_memory&& other) noexcept = default;
std::uint8_t* working_memory::get() const {
  return held_->placed ? held_->placed.get() : held_->fallback.data();
}

// ISA-L picks its kernels for this processor on the first call of each of
// its functions: one call here, on one thread, before any worker starts,
// makes that choice before threads could make it together.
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
  std::memset(state, 0, state_bytes);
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
