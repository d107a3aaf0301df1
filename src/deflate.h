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
#include <optional>

#include "io/stream_buffer.h"

namespace stm2bmp::deflate {

// The bytes of working memory one deflater needs.
std::size_t state_size();

// The tests' hook: while it is set, each working_memory made takes its
// bytes from it (state_size() of them, aligned for any object, which the
// test keeps until that working memory is gone) in place of a buffer of its
// own, so that a test can lay the deflater's state at the addresses and
// alignments it picks. The program never sets it.
using state_source = std::uint8_t* (*)(std::size_t bytes);
inline state_source test_state_source = nullptr;

// The working memory of one deflater, made once for a slot and handed to
// band() band after band. Where it lies changes no byte of what band()
// deflates.
class working_memory {
 public:
  working_memory() {
    if (test_state_source != nullptr) {
      at_ = test_state_source(state_size());
    } else {
      own_.emplace(state_size());
      at_ = own_->get();
    }
  }
  std::uint8_t* get() const { return at_; }

 private:
  std::optional<stream_buffer> own_;
  std::uint8_t* at_ = nullptr;
};

// Before any thread deflates: on one thread, once.
void settle();

// Deflates `in` (`n` bytes, at least 1) into `out` (`room` bytes), using
// `state` (a working_memory's); the length deflated, or false if it does not
// fit or the deflater fails.
bool band(std::uint8_t* state, const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t room, bool last,
          std::size_t& written);

std::uint32_t adler32(std::uint32_t adler, const std::uint8_t* bytes, std::size_t n);
std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t n);

// The deflater's name, for a failure's reason ("ISA-L failed").
extern const char* const name;

}  // namespace stm2bmp::deflate
