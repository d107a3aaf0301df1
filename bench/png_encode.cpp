// The PNG encoder alone, for the benchmark: the rows of "temp.bin" (png) or
// "level.bin" (png16) read into memory first, then encoded with libspng and
// the converter's settings into "alone.png". What the conversion adds to
// this is its own cost of writing a PNG.
//
// usage: png_encode png|png16 points lines   (in a folder of a finished run)
#include <spng.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "png_writer.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const bool deep = std::strcmp(argv[1], "png16") == 0;
  const auto points = static_cast<std::size_t>(std::atoi(argv[2]));
  const auto lines = static_cast<std::size_t>(std::atoi(argv[3]));
  const std::size_t row = points * (deep ? 2 : 1);
  std::vector<std::uint8_t> image(row * lines);
  std::FILE* in = std::fopen(deep ? "level.bin" : "temp.bin", "rb");
  if (in == nullptr || std::fread(image.data(), 1, image.size(), in) != image.size()) return 1;
  std::fclose(in);

  std::FILE* out = std::fopen("alone.png", "wb");
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_png_file(ctx, out);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(points);
  ihdr.height = static_cast<std::uint32_t>(lines);
  ihdr.bit_depth = deep ? 16 : 8;
  ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  spng_set_ihdr(ctx, &ihdr);
  spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, stm2bmp::png_compression_level);
  spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP);
  int err = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_RAW, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  // Top row first, as the converter writes them.
  for (std::size_t r = lines; err == 0 && r-- > 0;) {
    err = spng_encode_row(ctx, image.data() + r * row, row);
    if (err == SPNG_EOI) err = 0;
  }
  spng_ctx_free(ctx);
  std::fclose(out);
  return err == 0 ? 0 : 1;
}
