// The one door to a zlib inflater: ISA-L's here (much faster than zlib on
// these streams); a build without it puts zlib's behind the same class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "io/file_reader.h"

namespace stm2bmp {

class inflater {
 public:
  // The zlib stream of `in` from byte `start` on.
  inflater(file_reader& in, std::int64_t start);
  ~inflater();
  inflater(const inflater&) = delete;
  inflater& operator=(const inflater&) = delete;

  // more: `into` is full and the stream goes on; ended: the stream's end,
  // its check verified; cut: the file ends inside the stream; damaged: the
  // stream breaks its own rules; failed_check: it inflated to its end, but
  // its check (Adler-32) does not match what it gave.
  enum class result { more, ended, cut, damaged, failed_check };
  // Fills `into` from the stream: how many bytes came, and how it goes on
  // (fewer bytes only where it does not).
  std::pair<std::size_t, result> read(std::span<std::uint8_t> into);

 private:
  struct state;
  file_reader& in_;
  std::unique_ptr<state> state_;
  bool ended_ = false;       // the stream's last block is inflated
  bool input_over_ = false;  // the file has no more bytes
};

}  // namespace stm2bmp
