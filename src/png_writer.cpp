// PNG pictures through libspng.
#include "png_writer.h"

#include <spng.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "io/errors.h"
#include "messages.h"

namespace stm2bmp {
namespace {

// One libspng encoder writing into a file_writer. libspng reports plain error
// codes; the writer's own errors cannot cross the C library, so the write
// callback keeps them and they go on from here.
class encoder {
 public:
  encoder(file_writer& out, std::uint32_t width, std::uint32_t height, std::uint8_t bit_depth,
          std::uint8_t colour_type, const palette* plte, const std::vector<png_text>& texts)
      : out_(out), ctx_(spng_ctx_new(SPNG_CTX_ENCODER)) {
    if (!ctx_) fail(SPNG_EMEM);
    check(spng_set_png_stream(ctx_.get(), write_to_file, this));
    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = bit_depth;
    ihdr.color_type = colour_type;
    check(spng_set_ihdr(ctx_.get(), &ihdr));
    if (plte != nullptr) {
      spng_plte p{};
      p.n_entries = 256;
      for (std::size_t g = 0; g < 256; ++g) p.entries[g] = {(*plte)[g].red, (*plte)[g].green, (*plte)[g].blue, 255};
      check(spng_set_plte(ctx_.get(), &p));
    }
    // spng_set_text copies the chunks; the strings must live until then.
    std::vector<spng_text> chunks(texts.size());
    std::vector<std::string> values;
    values.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::strncpy(chunks[i].keyword, texts[i].keyword.c_str(), sizeof chunks[i].keyword - 1);
      chunks[i].type = SPNG_TEXT;
      values.push_back(texts[i].text);
      chunks[i].text = values.back().data();
      chunks[i].length = values.back().size();
    }
    if (!chunks.empty()) check(spng_set_text(ctx_.get(), chunks.data(), static_cast<std::uint32_t>(chunks.size())));
    check(spng_set_option(ctx_.get(), SPNG_IMG_COMPRESSION_LEVEL, png_compression_level));
    check(spng_set_option(ctx_.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP));
    // Raw: 16-bit samples are big-endian, as "level.bin" holds them.
    check(spng_encode_image(ctx_.get(), nullptr, 0, SPNG_FMT_RAW, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE));
  }

  void row(const std::uint8_t* bytes, std::size_t size) {
    const int err = spng_encode_row(ctx_.get(), bytes, size);
    if (err != SPNG_OK && err != SPNG_EOI) fail(err);
  }

 private:
  static int write_to_file(spng_ctx*, void* user, void* data, std::size_t length) {
    auto* self = static_cast<encoder*>(user);
    try {
      self->out_.write(static_cast<const std::uint8_t*>(data), length);
      return 0;
    } catch (...) {
      self->failure_ = std::current_exception();
      return SPNG_IO_ERROR;
    }
  }

  void check(int err) {
    if (err != SPNG_OK) fail(err);
  }

  [[noreturn]] void fail(int err) {
    if (failure_) std::rethrow_exception(failure_);
    throw run_error(text::stream_failed("write", out_.name(), spng_strerror(err)));
  }

  struct free_ctx {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
  };

  file_writer& out_;
  std::unique_ptr<spng_ctx, free_ctx> ctx_;
  std::exception_ptr failure_;
};

// Hands the rows of `in` (`lines` rows of `row_bytes`, bottom row first) to
// `each` top row first: a block of rows at a time read whole, then taken
// from its end.
template <typename Each>
void rows_top_first(file_reader& in, std::size_t row_bytes, std::int16_t lines, progress& meter, Each&& each) {
  constexpr std::size_t block_bytes = std::size_t{1} << 20;
  const std::size_t per_block = std::max<std::size_t>(1, block_bytes / row_bytes);
  std::vector<std::uint8_t> block(per_block * row_bytes);
  meter.start("writing the picture", lines);
  std::int64_t done = 0;
  for (std::int64_t end = lines; end > 0;) {
    const std::int64_t begin = std::max<std::int64_t>(0, end - static_cast<std::int64_t>(per_block));
    const auto count = static_cast<std::size_t>(end - begin);
    const std::span<std::uint8_t> rows(block.data(), count * row_bytes);
    if (in.read_at(begin * static_cast<std::int64_t>(row_bytes), rows) != rows.size())
      throw run_error(text::changed_length(in.name(), in.size(),
                                           static_cast<std::int64_t>(lines) * static_cast<std::int64_t>(row_bytes)));
    for (std::size_t r = count; r-- > 0;) each(block.data() + r * row_bytes);
    end = begin;
    meter.update(done += static_cast<std::int64_t>(count));
  }
  meter.finish();
}

}  // namespace

void write_png(file_reader& tmpt, file_writer& out, std::int16_t points, std::int16_t lines, palette_name colours,
               const std::vector<png_text>& texts, progress& meter) {
  const bool grey = colours == palette_name::grey;
  encoder png(out, static_cast<std::uint32_t>(points), static_cast<std::uint32_t>(lines), 8,
              grey ? SPNG_COLOR_TYPE_GRAYSCALE : SPNG_COLOR_TYPE_INDEXED, grey ? nullptr : &stm2bmp::colours(colours),
              texts);
  const auto row_bytes = static_cast<std::size_t>(points);
  rows_top_first(tmpt, row_bytes, lines, meter, [&](const std::uint8_t* row) { png.row(row, row_bytes); });
}

void write_png16(file_reader& levelled, file_writer& out, std::int16_t points, std::int16_t lines,
                 const std::vector<png_text>& texts, progress& meter) {
  encoder png(out, static_cast<std::uint32_t>(points), static_cast<std::uint32_t>(lines), 16,
              SPNG_COLOR_TYPE_GRAYSCALE, nullptr, texts);
  const std::size_t row_bytes = 2 * static_cast<std::size_t>(points);
  rows_top_first(levelled, row_bytes, lines, meter, [&](const std::uint8_t* row) { png.row(row, row_bytes); });
}

}  // namespace stm2bmp
