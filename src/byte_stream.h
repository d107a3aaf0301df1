// Buffered byte streams over POSIX file descriptors.
//
// Every file of a conversion is read or written one byte per call through
// these streams. They behave as the program needs, whatever the host's stdio
// would do:
//
//   - a read that finds no byte returns false, leaves its destination byte as
//     it was and turns the end-of-file indication on; taking the last byte of
//     a file does not;
//   - a seek to or beyond the end succeeds and turns the indication off;
//   - a relative seek counts from the logical position (the bytes delivered so
//     far), and a seek that lands inside the buffer keeps the buffer, so the
//     column walks of the levelling stage do not re-read the file;
//   - positions are 64-bit;
//   - a read error other than end of file, and every failed write or close,
//     throws `run_error` naming the file; a writer that is destroyed without
//     close() (an early end of the run) still flushes what it holds;
//   - only regular files are opened: a FIFO, a device or a folder in the
//     place of a file is a failed open, and so is a symbolic link where the
//     program writes (and, if asked, where it reads back its own files).
//     Opening never blocks, and nothing is written through a refused name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace stm2bmp {

// A file that cannot be opened. what() is the program's fixed message for that
// open, printed as it stands on standard output; detail(), if not empty, says
// what is in the file's place instead, for standard error.
class open_failure : public std::runtime_error {
 public:
  explicit open_failure(std::string_view text, std::string detail = {})
      : std::runtime_error(std::string(text)), detail_(std::move(detail)) {}
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

// Any other reason a run cannot go on: a failed read, write or close, or input
// that the program refuses. what() is a sentence for standard error.
class run_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t default_buffer_size = std::size_t{1} << 18;

// A stream's buffer: page-aligned, then moved on by a few cache lines that
// differ from stream to stream. The kernel copies fastest into and out of
// page-aligned memory, but buffers all at the same page offset contend for
// the same cache sets.
class stream_buffer {
 public:
  explicit stream_buffer(std::size_t size);
  stream_buffer(stream_buffer&&) noexcept = default;
  stream_buffer& operator=(stream_buffer&&) noexcept = default;
  std::uint8_t* get() const { return data_; }
  std::uint8_t& operator[](std::size_t i) const { return data_[i]; }

 private:
  struct release {
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t, release> base_;
  std::uint8_t* data_;
};

// Which file a name opened, to tell that two names are one file.
struct file_id {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string name;  // the name it was opened by
};

// Whether a reader follows a symbolic link: yes for the scan files, which
// people link; no for the files the program wrote itself.
enum class links { follow, refuse };

class file_reader {
 public:
  // Opens `name` for reading ("rb"); throws open_failure(failure_text) if the
  // file is missing or unreadable, or is no regular file.
  file_reader(const std::string& name, std::string_view failure_text,
              std::size_t buffer_size = default_buffer_size, links follow = links::follow);
  file_reader(file_reader&& other) noexcept;
  file_reader& operator=(file_reader&&) = delete;
  file_reader(const file_reader&) = delete;
  file_reader& operator=(const file_reader&) = delete;
  ~file_reader();

  bool get(std::uint8_t& dest) {
    if (next_ < end_) {
      dest = buffer_[next_++];
      return true;
    }
    return refill_and_get(dest);
  }

  // The bytes held and not yet delivered. A pass may work on them in place
  // and then consume() what it used; fill() refills an empty window and is
  // false at the end of the file.
  std::span<const std::uint8_t> window() const { return {buffer_.get() + next_, end_ - next_}; }
  void consume(std::size_t count) { next_ += count; }
  bool fill();

  // Up to into.size() bytes from `position` on, past the buffer and leaving
  // it alone: how many there were. For reads that jump about in large blocks.
  std::size_t read_at(std::int64_t position, std::span<std::uint8_t> into);
  // Up to into.size() bytes from the current position on, straight into
  // `into`, past the buffer, which must hold nothing undelivered; moves on by
  // as many as there were, fewer only at the end of the file (eof() then
  // tells). So a pass can read into another stream's buffer and leave this
  // one's memory untouched.
  std::size_t read_here(std::span<std::uint8_t> into);

  // Hands `look` the `length` bytes from `position` on, mapped into memory
  // rather than read, for a few bytes here and there over a long stretch of
  // the file. False if they cannot be mapped, or if the file became shorter
  // while `look` was at them (it is then cut short, so it must leave
  // nothing half done that needs undoing).
  bool look_at(std::int64_t position, std::size_t length, const std::function<void(const std::uint8_t*)>& look);

  void seek(std::int64_t position);
  void skip(std::int64_t distance) { seek(position() + distance); }
  std::int64_t position() const { return start_ + static_cast<std::int64_t>(next_); }
  bool eof() const { return at_eof_; }
  // Some read since the open found the end of the file; a seek does not undo it.
  bool ran_short() const { return ran_short_; }
  const file_id& id() const { return id_; }
  std::int64_t size() const;
  const std::string& name() const { return name_; }
  void close();

 private:
  bool refill_and_get(std::uint8_t& dest) {
    if (!fill()) return false;
    dest = buffer_[next_++];
    return true;
  }

  int fd_;
  std::string name_;
  std::size_t capacity_;
  stream_buffer buffer_;
  std::int64_t start_ = 0;  // file position of buffer_[0]
  std::size_t next_ = 0;    // next byte to deliver
  std::size_t end_ = 0;     // bytes held
  bool jumped_ = true;      // the next refill follows a seek out of the buffer
  bool at_eof_ = false;
  bool ran_short_ = false;
  file_id id_;
};

class file_writer {
 public:
  // Opens `name` for writing ("wb"): created, or emptied if it exists; throws
  // open_failure(failure_text) if that fails, if the name is a symbolic link
  // or no regular file, or if it is one of the files in `keep`, which are
  // then left as they were.
  //
  // An existing file is not emptied on open but written over, and cut to the
  // length written when it is closed, on every way out: close(), an early
  // end of the run (the destructor), and a signal that ends the process. So
  // a file system that flushes a file emptied and written again (ext4) does
  // not, and what stays on disk is what emptying on open would have left.
  //
  // Once a file has grown past a few megabytes, or is told with reserve()
  // that it will, a thread of its own writes its full buffers while the pass
  // fills the next, so the kernel's copying runs beside the computing. A
  // failed write shows at the next drain, or at close().
  file_writer(const std::string& name, std::string_view failure_text,
              std::size_t buffer_size = default_buffer_size, std::span<const file_id> keep = {});
  file_writer(file_writer&& other) noexcept;
  file_writer& operator=(file_writer&&) = delete;
  file_writer(const file_writer&) = delete;
  file_writer& operator=(const file_writer&) = delete;
  ~file_writer();

  // Files this large get a writing thread, where they pay for it.
  static constexpr std::int64_t background_from = std::int64_t{4} << 20;

  void put(std::uint8_t byte) {
    if (used_ == capacity_) drain();
    buffer_[used_++] = byte;
  }
  // Free room in the buffer, never empty: a pass may write into it in place
  // and then commit() what it wrote.
  std::span<std::uint8_t> space() {
    if (used_ == capacity_) drain();
    return {buffer_.get() + used_, capacity_ - used_};
  }
  void commit(std::size_t count) { used_ += count; }

  // Says the file will be `length` bytes long once written: the file system
  // may set aside its blocks at once, which makes the writes cheaper. The
  // file's length is not changed, and blocks never written are given back
  // when the file is cut to what was written. A file system that cannot, or
  // a disk too full for it, is no failure: the writes tell.
  void reserve(std::int64_t length);
  // From here on every byte written to this file goes to `other` as well,
  // after whatever `other` holds (which is written out now), by the same
  // thread where there is one; `other` is not written to directly until
  // this file is closed. A failed write names the file it failed on.
  // Before anything is written to this file.
  void copy_to(file_writer& other);
  // One whole record, such as a bitmap header.
  void write(const std::uint8_t* bytes, std::size_t count);
  // Flushes and takes the file back to its first `length` bytes.
  void cut_to(std::int64_t length);
  // Flushes, cuts to the length written and closes; throws run_error if any
  // of it fails.
  void close();
  const std::string& name() const { return name_; }

 private:
  void drain();
  void write_out();
  void cut();
  void abandon();
  void wait_for_background();
  // The lengths written so far: of this file, and of its copy.
  struct lengths {
    std::int64_t file;
    std::int64_t copy;
  };
  void take(const lengths& reached);

  class background;

  int fd_;
  std::string name_;
  std::size_t capacity_;
  stream_buffer buffer_;
  std::size_t used_ = 0;
  std::int64_t written_ = 0;  // bytes handed to the file so far
  std::int64_t expected_ = 0; // the length it will have, where told
  int slot_ = -1;             // in the table the signal handler cuts from
  file_writer* copy_ = nullptr;  // gets every byte too
  std::unique_ptr<background> background_;
};

// Changes the regular file `name` in place, a block of at most
// `block_size` bytes at a time (an even number, so a sample never straddles
// two): `change(bytes, n)` rewrites each block where it lies. Throws
// open_failure(failure_text) if the file cannot be opened, run_error if a
// read or write fails.
void rewrite_in_place(const std::string& name, std::string_view failure_text, std::size_t block_size,
                      const std::function<void(std::uint8_t*, std::size_t)>& change);

// The names in a folder, "." and ".." left out; none if it cannot be read.
std::vector<std::string> folder_names(const std::string& dir);
// `name` is a regular file, through a symbolic link or not.
bool is_regular_file(const std::string& name);
bool is_folder(const std::string& name);

// An exclusive advisory lock (flock) on the working folder itself, so that
// nothing new appears on disk for it; released when destroyed. Where the file
// system cannot lock, the lock counts as taken and the run goes on unlocked.
class folder_lock {
 public:
  folder_lock();
  folder_lock(folder_lock&& other) noexcept;
  folder_lock& operator=(folder_lock&&) = delete;
  folder_lock(const folder_lock&) = delete;
  folder_lock& operator=(const folder_lock&) = delete;
  ~folder_lock();

  // Takes the lock if no other process holds it; false if one does.
  bool try_take();
  // Waits until the lock is free, then takes it.
  void take();

 private:
  int fd_;
};

}  // namespace stm2bmp
