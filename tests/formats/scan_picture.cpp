// The pictures of scan files read back.
#include "scan_picture.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace test {

scan_picture read_scan_picture(const std::string& path) {
  scan_picture p;
  const bytes file = read_file(path);
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_option(ctx, SPNG_KEEP_UNKNOWN_CHUNKS, 1);
  spng_set_png_buffer(ctx, file.data(), file.size());
  spng_ihdr ihdr{};
  std::size_t size = 0;
  EXPECT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  EXPECT_EQ(ihdr.bit_depth, 16);
  EXPECT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_RAW, &size), 0);
  bytes image(size);
  EXPECT_EQ(spng_decode_image(ctx, image.data(), size, SPNG_FMT_RAW, 0), 0);
  p.width = ihdr.width;
  p.height = ihdr.height;
  for (std::size_t i = 0; i + 1 < image.size(); i += 2)
    p.samples.push_back(static_cast<std::uint16_t>(image[i] << 8 | image[i + 1]));
  std::uint32_t n = 0;
  if (spng_get_text(ctx, nullptr, &n) == 0) {
    std::vector<spng_text> texts(n);
    spng_get_text(ctx, texts.data(), &n);
    for (const spng_text& t : texts) p.texts[t.keyword] = std::string(t.text, t.length);
  }
  // libspng keeps sCAL as a chunk it does not know.
  std::uint32_t chunks = 0;
  if (spng_get_unknown_chunks(ctx, nullptr, &chunks) == 0) {
    std::vector<spng_unknown_chunk> found(chunks);
    spng_get_unknown_chunks(ctx, found.data(), &chunks);
    for (const spng_unknown_chunk& c : found) {
      const std::string type(reinterpret_cast<const char*>(c.type), 4);
      const std::string data(static_cast<const char*>(c.data), c.length);
      if (type != "sCAL" || data.empty()) continue;
      p.has_scale = data[0] == '\x01';
      const std::size_t zero = data.find('\0');
      p.x_real = std::stod(data.substr(1, zero - 1));
      p.y_real = std::stod(data.substr(zero + 1));
    }
  }
  spng_ctx_free(ctx);
  return p;
}

std::vector<std::uint16_t> mapped(const std::vector<double>& z) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double v : z)
    if (std::isfinite(v)) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  std::vector<std::uint16_t> q;
  for (double v : z)
    q.push_back(!std::isfinite(v) || hi == lo ? 0 : static_cast<std::uint16_t>(std::round((v - lo) * 65535 / (hi - lo))));
  return q;
}

run_result run_in(const scratch_dir& dir, const std::vector<std::string>& args) {
  run_options opts;
  opts.args = args;
  return run_program(dir.path(), "", opts);
}

}  // namespace test
