// The table of written files and a file's place in it, the same on every
// system; the writes and the cuts are in written_files.cpp and its Windows
// side.
#include "io/written_table.h"

#include <utility>

namespace stm2bmp {

namespace written_table {

static_assert(std::atomic<std::int64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

output_file::slot table[slots];
std::atomic<bool> dying{false};

}  // namespace written_table

namespace {

output_file::slot* take_slot(int fd, output_file::slot& spare) {
  for (auto& s : written_table::table) {
    int free = -1;
    if (s.fd.compare_exchange_strong(free, fd)) {
      s.length.store(0);
      return &s;
    }
  }
  return &spare;
}

}  // namespace

output_file::output_file(int fd, std::string name) : fd_(fd), name_(std::move(name)), slot_(take_slot(fd, spare_)) {
  if (slot_ == &spare_) spare_.fd.store(fd);
}

}  // namespace stm2bmp
