// The PNG encoder alone, for the benchmark: the rows of "temp.bin" (png) or
// "level.bin" (png16) of a finished run encoded by the converter's PNG
// writer into "alone.png". What the conversion adds to this is its own cost
// of writing a PNG.
//
// usage: png_encode png|png16 points lines   (in a folder of a finished run)
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "io/errors.h"
#include "io/file_reader.h"
#include "io/file_writer.h"
#include "png_writer.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const bool deep = std::strcmp(argv[1], "png16") == 0;
  const auto points = static_cast<std::int16_t>(std::atoi(argv[2]));
  const auto lines = static_cast<std::int16_t>(std::atoi(argv[3]));
  try {
    const stm2bmp::file_reader in(deep ? "level.bin" : "temp.bin", "cannot open the rows");
    stm2bmp::file_writer out("alone.png", "cannot open alone.png");
    if (deep) {
      stm2bmp::write_png16(in, out, points, lines, {});
    } else {
      stm2bmp::write_png(in, out, points, lines, stm2bmp::palette_name::grey, {});
    }
    out.close();
  } catch (const std::exception&) {
    return 1;
  }
  return 0;
}
