// The copy floor: the file traffic of one conversion done with plain 1 MiB
// block reads and writes and no computation, for the benchmark to compare
// against. Same files, same sizes, same order as the converter.
//
// usage: copy_floor points lines f|b [block KiB]   (in a folder holding tz1; block 1024 KiB)
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::size_t block = std::size_t{1} << 20;
std::vector<char> buffer;

int open_or_die(const char* name, int flags) {
  const int fd = ::open(name, flags, 0666);
  if (fd < 0) {
    std::perror(name);
    std::exit(1);
  }
  return fd;
}

// Reads `count` bytes from `in` at its position; writes `count * num / den`
// of them to `out` (if any), so a pass can shrink two bytes to one.
void pass(int in, std::int64_t count, int out, int num, int den) {
  while (count > 0) {
    const std::size_t want = count < static_cast<std::int64_t>(block) ? static_cast<std::size_t>(count) : block;
    const ssize_t got = ::read(in, buffer.data(), want);
    if (got <= 0) break;
    count -= got;
    if (out >= 0 && ::write(out, buffer.data(), static_cast<std::size_t>(got) * num / den) < 0) std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  if (argc == 5) block = static_cast<std::size_t>(std::atoi(argv[4])) << 10;
  buffer.resize(block);
  const std::int64_t points = std::atoi(argv[1]), lines = std::atoi(argv[2]);
  const std::int64_t pixels = points * lines;
  const std::int64_t offset = (4 - points % 4) % 4;
  const int wb = O_WRONLY | O_CREAT | O_TRUNC;

  const int tz = open_or_die("tz1", O_RDONLY);
  const int level_out = open_or_die("level.bin", wb);
  ::lseek(tz, argv[3][0] == 'b' ? 2 * pixels : 0, SEEK_SET);
  pass(tz, 2 * pixels, level_out, 1, 1);
  ::close(tz);
  ::close(level_out);

  const int level_in = open_or_die("level.bin", O_RDONLY);
  const int bmp = open_or_die("stm1f.bmp", wb);
  const int temp_out = open_or_die("temp.bin", wb);
  pass(level_in, 2 * pixels, -1, 1, 1);
  ::lseek(level_in, 0, SEEK_SET);
  pass(level_in, 2 * pixels, temp_out, 1, 2);
  ::close(temp_out);

  std::vector<char> header(1078 + offset * lines, 0);
  if (::write(bmp, header.data(), 1078) < 0) return 1;
  const int temp_in = open_or_die("temp.bin", O_RDONLY);
  pass(temp_in, pixels, bmp, 1, 1);
  if (::write(bmp, header.data(), static_cast<std::size_t>(offset * lines)) < 0) return 1;
  ::close(level_in);
  ::close(bmp);
  ::close(temp_in);
  return 0;
}
