// The floor of a compressed Createc file's conversion: its zlib stream
// inflated by ISA-L, as the program inflates it, and nothing else done with
// the bytes: as far as its first plane ("plane"), or to its end, where its
// check is ("stream"). The bench holds the conversion against this plus the
// pair's conversion.
//
// usage: inflate_floor scan.dat plane|stream
#include <isa-l/igzip_lib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <string>
#include <vector>

namespace {

long long header_number(const std::string& header, const std::string& key) {
  const std::size_t at = header.find(key + "=");
  return at == std::string::npos ? -1 : std::atoll(header.c_str() + at + key.size() + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[2], "plane") != 0 && std::strcmp(argv[2], "stream") != 0)) {
    std::fprintf(stderr, "usage: inflate_floor scan.dat plane|stream\n");
    return 2;
  }
  // Read as the program reads it: a block at a time, from its header on.
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<unsigned char> block(std::size_t{1} << 20);
  in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
  std::size_t held = static_cast<std::size_t>(in.gcount());
  const auto head = static_cast<std::ptrdiff_t>(std::min<std::size_t>(held, 16392));
  const std::string text(block.begin(), block.begin() + head);
  const std::size_t mark = text.find("DATA\x78");
  const long long samples = header_number(text, "Num.X"), lines = header_number(text, "Num.Y");
  if (mark == std::string::npos || samples < 1 || lines < 1) {
    std::fprintf(stderr, "inflate_floor: %s is no compressed Createc file\n", argv[1]);
    return 1;
  }
  // The float before the planes, then the first plane; or all there is.
  const bool plane = std::strcmp(argv[2], "plane") == 0;
  const long long wanted = plane ? 4 * (1 + samples * lines) : -1;
  inflate_state z;
  isal_inflate_init(&z);
  z.crc_flag = ISAL_ZLIB;
  z.next_in = block.data() + mark + 4;
  z.avail_in = static_cast<std::uint32_t>(held - mark - 4);
  std::vector<unsigned char> out(std::size_t{1} << 20);
  long long made = 0;
  while (wanted < 0 || made < wanted) {
    if (z.avail_in == 0 && in) {
      in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
      z.next_in = block.data();
      z.avail_in = static_cast<std::uint32_t>(in.gcount());
    }
    const std::size_t room = wanted < 0 ? out.size() : static_cast<std::size_t>(std::min<long long>(
                                                           static_cast<long long>(out.size()), wanted - made));
    z.next_out = out.data();
    z.avail_out = static_cast<std::uint32_t>(room);
    const int status = isal_inflate(&z);
    made += static_cast<long long>(room - z.avail_out);
    if (status < 0) {
      std::fprintf(stderr, "inflate_floor: %s is damaged\n", argv[1]);
      return 1;
    }
    if (z.block_state == ISAL_BLOCK_FINISH) break;
    if (room == z.avail_out && z.avail_in == 0 && !in) break;
  }
  if (wanted >= 0 && made < wanted) {
    std::fprintf(stderr, "inflate_floor: %s ends inside its first plane\n", argv[1]);
    return 1;
  }
  return 0;
}
