// The table of formats as a whole: every row complete, and no two rows (nor
// a row and a file known to be no scan) claiming the same first bytes.
#include "formats/scan_formats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

TEST(scan_formats, every_row_is_complete) {
  ASSERT_FALSE(stm2bmp::scan_formats().empty());
  for (const stm2bmp::scan_format* f : stm2bmp::scan_formats()) {
    ASSERT_NE(f, nullptr);
    SCOPED_TRACE(f->name);
    EXPECT_NE(std::string(f->name), "");
    // One header reader: with the files beside the scan file, or without.
    EXPECT_NE(f->read_header == nullptr, f->read_header_beside == nullptr);
    EXPECT_NE(f->orientation, nullptr);
    EXPECT_FALSE(f->endings.empty());
    for (std::string_view ending : f->endings) {
      // ".sxm", or "_mtrx" where the channel's name comes before it (".Z_mtrx").
      EXPECT_TRUE(ending.size() > 1 && (ending[0] == '.' || ending[0] == '_')) << ending;
      for (char c : ending) EXPECT_FALSE(c >= 'A' && c <= 'Z') << ending << ": endings are matched in lower case";
    }
    // Compressed planes have no length to check before they are inflated.
    EXPECT_EQ(f->unpack != nullptr, f->sizes == stm2bmp::size_rule::streamed);
    // Inflated rows are surveyed as floats, which round 32-bit counts.
    if (f->unpack) {
      EXPECT_NE(f->samples, stm2bmp::sample_type::i32le);
    }
    // The refusal of a file that no row reads shows the signature as text.
    for (char c : f->shown_signature.empty() ? f->signature : f->shown_signature)
      EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "a byte " << +static_cast<unsigned char>(c) << " in what a message shows";
    // A row that no first bytes tell is named by its reader, and has no signature to show.
    EXPECT_EQ(f->detect == nullptr, f->signature.empty());
  }
}

TEST(scan_formats, a_file_is_claimed_by_one_row_at_most) {
  const std::vector<std::uint8_t> none;
  for (const stm2bmp::scan_format* f : stm2bmp::scan_formats()) {
    if (!f->detect) continue;
    SCOPED_TRACE(f->name);
    const std::vector<std::uint8_t> own = bytes_of(f->signature);
    EXPECT_TRUE(f->detect(own));
    EXPECT_FALSE(f->detect(none));
    EXPECT_FALSE(f->detect(std::span(own).first(own.size() - 1))) << "a file cut inside the signature";
    for (const stm2bmp::scan_format* g : stm2bmp::scan_formats()) {
      if (g == f || !g->detect) continue;
      EXPECT_FALSE(g->detect(own)) << g->name << " claims it too";
    }
    for (const stm2bmp::not_a_scan& n : stm2bmp::scan_neighbours())
      EXPECT_FALSE(n.detect(own)) << n.what << " claims it too";
  }
  for (const stm2bmp::not_a_scan& n : stm2bmp::scan_neighbours()) {
    SCOPED_TRACE(n.what);
    EXPECT_FALSE(n.detect(none));
    EXPECT_TRUE(n.what.starts_with("a ") || n.what.starts_with("an ")) << "a message names it as 'a ...'";
  }
}
