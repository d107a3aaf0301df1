// The copy floor: the file traffic of one conversion as the program's own
// description of the run has it, done with plain 1 MiB pread/pwrite blocks
// and no computation, for the benchmark to compare against. Same files, same
// byte counts, same order: read the chosen image and write "level.bin"; read
// "level.bin" twice (range scan, mapping) and write "temp.bin"; write the
// bitmap's headers, read "temp.bin" and write the rows.
//
// The buffer is page-aligned: a copy whose destination sits a few bytes past
// its source's page offset runs several times slower on some processors, and
// a floor must not be slowed down by that.
//
// With "reserve", each written file first has its blocks set aside
// (fallocate, keeping its size), as the converter does: the floor of the same
// traffic by the same means.
//
// usage: copy_floor points lines f|b [reserve] [block KiB]   (in a folder holding tz1; block 1024 KiB)
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::size_t block = std::size_t{1} << 20;
char* buffer = nullptr;
bool reserve = false;

int open_or_die(const char* name, int flags) {
  const int fd = ::open(name, flags, 0666);
  if (fd < 0) {
    std::perror(name);
    std::exit(1);
  }
  return fd;
}

// A file opened for writing `length` bytes.
int open_for(const char* name, std::int64_t length) {
  const int fd = open_or_die(name, O_WRONLY | O_CREAT | O_TRUNC);
  if (reserve) (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
  return fd;
}

// Reads `count` bytes of `in` from `from` on; writes `count * num / den` of
// them to `out` (if any) from `to` on, so a pass can shrink two bytes to one.
// Returns where the writes ended.
std::int64_t pass(int in, std::int64_t from, std::int64_t count, int out, std::int64_t to, int num, int den) {
  while (count > 0) {
    const std::size_t want = count < static_cast<std::int64_t>(block) ? static_cast<std::size_t>(count) : block;
    const ssize_t got = ::pread(in, buffer, want, from);
    if (got <= 0) break;
    from += got;
    count -= got;
    if (out >= 0) {
      const auto n = static_cast<std::size_t>(got) * static_cast<std::size_t>(num) / static_cast<std::size_t>(den);
      if (::pwrite(out, buffer, n, to) < 0) std::exit(1);
      to += static_cast<std::int64_t>(n);
    }
  }
  return to;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) return 2;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "reserve") == 0)
      reserve = true;
    else
      block = static_cast<std::size_t>(std::atoi(argv[i])) << 10;
  }
  buffer = static_cast<char*>(std::aligned_alloc(4096, block));
  std::memset(buffer, 0, block);
  const std::int64_t points = std::atoi(argv[1]), lines = std::atoi(argv[2]);
  const std::int64_t pixels = points * lines;
  const std::int64_t offset = (4 - points % 4) % 4;

  const int tz = open_or_die("tz1", O_RDONLY);
  const int level_out = open_for("level.bin", 2 * pixels);
  pass(tz, argv[3][0] == 'b' ? 2 * pixels : 0, 2 * pixels, level_out, 0, 1, 1);
  ::close(tz);
  ::close(level_out);

  const int level_in = open_or_die("level.bin", O_RDONLY);
  const int bmp = open_for("stm1f.bmp", 1078 + (points + offset) * lines);
  const int temp_out = open_for("temp.bin", pixels);
  pass(level_in, 0, 2 * pixels, -1, 0, 1, 1);
  pass(level_in, 0, 2 * pixels, temp_out, 0, 1, 2);
  ::close(temp_out);

  if (::pwrite(bmp, buffer, 1078, 0) < 0) return 1;
  const int temp_in = open_or_die("temp.bin", O_RDONLY);
  const std::int64_t end = pass(temp_in, 0, pixels, bmp, 1078, 1, 1);
  if (offset > 0 && ::pwrite(bmp, buffer, static_cast<std::size_t>(offset * lines), end) < 0) return 1;
  ::close(level_in);
  ::close(bmp);
  ::close(temp_in);
  std::free(buffer);
  return 0;
}
