// Deflating the PNG's bands of filtered rows, each on its own so that
// threads deflate them side by side: a band is raw deflate blocks that end
// on a byte boundary (a full flush), the last band's ending the stream, so
// the bands one after the other are one zlib stream's deflate data. And the
// Adler-32 that ends that stream, and the CRC-32 of the PNG's chunks, from
// the same library.
//
// ISA-L's level 1 where the build has ISA-L (deflate_isal.cpp); zlib's level
// 1 where it has not, as in the Windows build (deflate_zlib.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace stm2bmp::deflate {

// The working memory of one deflater, made once for a slot and handed to
// band() band after band. Where ISA-L deflates it lies at an address chosen
// for it (deflate_isal.cpp says why).
class working_memory {
 public:
  working_memory();
  ~working_memory();
  working_memory(working_memory&& other) noexcept;
  working_memory& operator=(working_memory&& other) noexcept;
  working_memory(const working_memory&) = delete;
  working_memory& operator=(const working_memory&) = delete;
  std::uint8_t* get() const;

 private:
  struct held;
  std::unique_ptr<held> held_;
};

// Before any thread deflates: on one thread, once.
void settle();

// Deflates `in` (`n` bytes) into `out` (`room` bytes), using `state` (a
// working_memory's); the
// length deflated, or false if it does not fit or the deflater fails.
bool band(std::uint8_t* state, const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t room, bool last,
          std::size_t& written);

std::uint32_t adler32(std::uint32_t adler, const std::uint8_t* bytes, std::size_t n);
std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t n);

// The deflater's name, for a failure's reason ("ISA-L failed").
extern const char* const name;

}  // namespace stm2bmp::deflate
