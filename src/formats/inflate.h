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

  enum class result { more, ended, damaged };
  // Fills `into` from the stream: how many bytes came, and whether the
  // stream has more, ended (fewer bytes only then), or is damaged.
  std::pair<std::size_t, result> read(std::span<std::uint8_t> into);

 private:
  struct state;
  file_reader& in_;
  std::unique_ptr<state> state_;
  bool ended_ = false;       // the stream's last block is inflated
  bool input_over_ = false;  // the file has no more bytes
};

}  // namespace stm2bmp
