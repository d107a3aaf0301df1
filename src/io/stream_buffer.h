// The memory a stream reads into or writes from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace stm2bmp {

inline constexpr std::size_t default_buffer_size = std::size_t{1} << 18;

// A stream's buffer: page-aligned, then moved on by a few cache lines that
// differ from buffer to buffer. The kernel copies fastest into and out of
// page-aligned memory, but buffers all at the same page offset contend for
// the same cache sets. Its memory goes back to a pool of blocks that the
// next buffers of the same size take.
class stream_buffer {
 public:
  explicit stream_buffer(std::size_t size);
  // A buffer moved from holds nothing.
  stream_buffer(stream_buffer&& other) noexcept
      : base_(std::move(other.base_)), data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  stream_buffer& operator=(stream_buffer&& other) noexcept {
    base_ = std::move(other.base_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  std::uint8_t* get() const { return data_; }
  std::uint8_t& operator[](std::size_t i) const { return data_[i]; }
  std::size_t size() const { return size_; }

 private:
  struct release {
    std::size_t whole;  // the size of the block
    void operator()(std::uint8_t* base) const;
  };
  std::unique_ptr<std::uint8_t, release> base_;
  std::uint8_t* data_;
  std::size_t size_;
};

// Gives the pages of the blocks that no buffer holds now back to the system,
// keeping the blocks themselves for the next buffers of their size (which
// find them zeroed, and touch their pages anew). A stage that makes buffers
// of sizes of its own, as the PNG's bands do, would otherwise carry the
// blocks the passes before it gave back in its peak. Where the system has
// no way to drop an allocation's pages (Windows here), it does nothing.
void give_back_unused_buffers();

}  // namespace stm2bmp
