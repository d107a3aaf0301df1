// Page-aligned, staggered stream buffers, and the blocks they reuse.
#include "io/stream_buffer.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#ifdef _WIN32
#include <malloc.h>
#else
#include <sys/mman.h>
#endif

namespace stm2bmp {
namespace {

// Page-aligned blocks: the Windows C runtime has no aligned_alloc, and frees
// what its own aligned allocation made with its own free.
#ifdef _WIN32
void* allocate_block(std::size_t alignment, std::size_t size) { return ::_aligned_malloc(size, alignment); }
void free_block(void* block) { ::_aligned_free(block); }
#else
void* allocate_block(std::size_t alignment, std::size_t size) { return std::aligned_alloc(alignment, size); }
void free_block(void* block) { std::free(block); }
#endif

constexpr std::size_t page = 4096, line = 64;
constexpr std::size_t staggers = 8, most_stagger = line * 3 * (staggers - 1);

// How many buffers were made, to give each the next of eight staggers. Any
// thread may make one, hence atomic; no handler reads it.
std::atomic<unsigned> buffers_made{0};

// The blocks of buffers no longer used, kept for the next buffers of their
// size: each scan of a batch takes the blocks the scan before it gave back,
// so a batch of any length holds the memory of one scan. Freed and made
// again instead, the blocks of a batch fragment the heap, and it grows.
struct free_blocks {
  // Never more than were in use at once, so this many only hold the
  // buffers of a batch of many conversions side by side.
  static constexpr std::size_t most = 256;
  struct block {
    std::uint8_t* base;
    std::size_t whole;
  };
  std::mutex mutex;
  std::vector<block> kept;

  ~free_blocks() {
    for (const block& b : kept) free_block(b.base);
  }
};

free_blocks& blocks() {
  static free_blocks f;
  return f;
}

}  // namespace

void stream_buffer::release::operator()(std::uint8_t* base) const {
  free_blocks& f = blocks();
  const std::lock_guard lock(f.mutex);
  if (f.kept.size() == free_blocks::most) {
    free_block(f.kept.front().base);
    f.kept.erase(f.kept.begin());
  }
  f.kept.push_back({base, whole});
}

void give_back_unused_buffers() {
#ifndef _WIN32
  free_blocks& f = blocks();
  const std::lock_guard lock(f.mutex);
  // A block is page-aligned and a whole number of pages, all of them its
  // own: dropping them touches no other allocation, nor the heap's records.
  for (const free_blocks::block& b : f.kept) (void)::madvise(b.base, b.whole, MADV_DONTNEED);
#endif
}

stream_buffer::stream_buffer(std::size_t size) : size_(size) {
  const std::size_t stagger = line * 3 * (buffers_made++ % staggers);
  // Room for any stagger, so a block serves every buffer of its size.
  const std::size_t whole = (size + most_stagger + page - 1) / page * page;
  std::uint8_t* base = nullptr;
  {
    free_blocks& f = blocks();
    const std::lock_guard lock(f.mutex);
    for (auto it = f.kept.rbegin(); it != f.kept.rend(); ++it) {
      if (it->whole == whole) {
        base = it->base;
        f.kept.erase(std::next(it).base());
        break;
      }
    }
  }
  if (base == nullptr) base = static_cast<std::uint8_t*>(allocate_block(page, whole));
  if (base == nullptr) throw std::bad_alloc();
  base_ = std::unique_ptr<std::uint8_t, release>(base, release{whole});
  data_ = base + stagger;
}

}  // namespace stm2bmp
