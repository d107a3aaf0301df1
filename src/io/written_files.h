// The files a run is writing, and the one loop that writes them.
//
// Each file being written has a slot in a table that lives for the process:
// its descriptor and the length written so far, kept as lock-free atomics, so
// that a fatal signal's last words can cut every file to what was written
// (cut_written_files). What stays on disk after any way out is then a prefix
// of what a finished run writes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace stm2bmp {

// One file being written, from its open to its close. Writes go to its end.
class output_file {
 public:
  // Takes `fd`, a regular file opened for writing, and enters it in the table.
  output_file(int fd, std::string name);
  ~output_file();  // cuts the file to the length written and closes it, quietly
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  // Writes `n` bytes at the file's end, all of them unless a write fails:
  // 0, or the errno of the failure (what went out before it counts). A
  // writing thread says so (`from_thread`), and a thread that leaves the
  // fatal signals to the main one is taken for one: a fatal signal's cut
  // waits for its write under way, and once the process is on its way out
  // it starts none (EINTR).
  int append(const std::uint8_t* data, std::size_t n, bool from_thread);
  std::int64_t length() const { return slot_->length.load(); }

  // The file system may set aside the blocks up to `length` at once, which
  // makes the writes cheaper; the file's length stays. Blocks never written
  // are given back when the file is cut. Failing is no failure: the writes tell.
  void reserve(std::int64_t length);
  // Takes the file back to its first `length` bytes; throws run_error.
  void cut_to(std::int64_t length);
  // Cuts the file to the length written and closes it; throws run_error.
  void close();
  const std::string& name() const { return name_; }

  // A slot of the table.
  struct slot {
    std::atomic<int> fd{-1};
    std::atomic<std::int64_t> length{0};
    std::atomic<bool> writing{false};  // a writing thread is inside a write
  };

 private:
  int fd_;
  std::string name_;
  slot* slot_;  // in the table, or `spare_` when the table is full
  slot spare_;  // a signal leaves a file without a slot as it is
};

// For the last words before a fatal signal ends the process, and only there:
// every file being written is cut to the length written so far, after a
// write under way in a writing thread has ended (a second at most), and
// writing threads start no further write. Async-signal-safe.
void cut_written_files();

}  // namespace stm2bmp
