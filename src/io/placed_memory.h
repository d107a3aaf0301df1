// Memory at an address the caller picks, for the one library that behaves
// by where its state is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace stm2bmp {

// Zeroed, private memory mapped at an address of the caller's choosing, or
// nothing.
class placed_memory {
 public:
  placed_memory() = default;
  // `size` bytes at the first of the addresses `from`, `from` + `step`, ...
  // that `fits` accepts and that are free; after `tries` accepted addresses
  // that were taken, or `candidates` addresses in all, it holds nothing.
  // Moves `from` past the address it takes, for the next block.
  static placed_memory find(std::size_t size, std::uintptr_t& from, std::uintptr_t step,
                            const std::function<bool(std::uintptr_t)>& fits, unsigned tries, std::uint64_t candidates);
  placed_memory(placed_memory&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  placed_memory& operator=(placed_memory&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  placed_memory(const placed_memory&) = delete;
  placed_memory& operator=(const placed_memory&) = delete;
  ~placed_memory();

  std::uint8_t* get() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  placed_memory(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace stm2bmp
