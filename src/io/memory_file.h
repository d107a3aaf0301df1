// Files that live in memory alone (Linux's memfd): the in-memory entry hands
// its rows to the stages through them, as readers and writers of files like
// any other, so that every pass runs the code it runs on disk; and memory
// of the process's own in huge pages, for what the stages only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace stm2bmp {

// A descriptor of a new file in memory `bytes` long (zeros), called `name`
// in messages; throws run_error if none can be made.
int open_in_memory(const std::string& name, std::int64_t bytes = 0);

// A descriptor's file, mapped for reading and writing (`writable`) or for
// reading, from its start, for as long as the mapping lives.
class mapped_file {
 public:
  mapped_file(int fd, std::size_t bytes, bool writable, const std::string& name);
  ~mapped_file();
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;

  std::span<std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Memory of the process's own, `bytes` long, in huge pages where the system
// gives them (the fewest faults for a large buffer written once), unmapped
// when it goes; throws run_error naming `name` if there is none.
class scratch_memory {
 public:
  scratch_memory(std::size_t bytes, const std::string& name);
  ~scratch_memory();
  scratch_memory(const scratch_memory&) = delete;
  scratch_memory& operator=(const scratch_memory&) = delete;

  std::span<std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A descriptor closed when it goes.
class owned_fd {
 public:
  explicit owned_fd(int fd) : fd_(fd) {}
  ~owned_fd();
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;
  int get() const { return fd_; }
  // A second descriptor of the file, for a reader or a writer to own.
  int another(const std::string& name) const;

 private:
  int fd_;
};

// Takes the file back to its first `bytes` bytes, giving back the memory of
// the rest; throws run_error naming it.
void cut_memory_file(int fd, std::int64_t bytes, const std::string& name);

// Gives back the memory of the whole pages within bytes [from, to) of the
// file, which then read as zeros, its length unchanged: for a file read once
// in pieces, to shrink behind the reads. Returns where the pages given back
// start (`from` rounded up to a page, at most `to`): the end of the next
// piece down, so that no page between two pieces stays. Failing is no
// failure: the memory then goes when the file does.
std::int64_t give_back_pages(int fd, std::int64_t from, std::int64_t to);

}  // namespace stm2bmp
