/*
 * Checks how high-byte-first numbers in a parameter file become a scan geometry, and how that
 * geometry steers the reading of the image. A table drives derive_geometry directly; read_geometry
 * takes its bytes from files on disk, where a short file or a count that leaves no image must
 * raise run_error with an exact message. Later tests push the derived positions to their largest
 * values and run read_in_bands with several thread counts.
 */
#include "scan_files.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "io/errors.h"
#include "support.h"

using stm2bmp::derive_geometry;
using stm2bmp::file_reader;
using stm2bmp::geometry;
using stm2bmp::read_geometry;
using stm2bmp::run_error;

namespace {

// One table row: four parameter bytes and the bias go in, and the other five fields are what
// derive_geometry must return.
struct geometry_case {
  std::uint8_t b30, b31, b34, b35;
  char bias;
  std::int16_t points, lines;
  std::int32_t pixels;
  // Tops points up to a multiple of four, so it lies in 0 to 3: 253 + 3 = 256, while 400 needs 0.
  std::int16_t offset;
  // Byte position of the chosen image: 0 for 'f'; for 'b' it is past one whole image of two bytes
  // a pixel, so 5 x 3 gives 2 * 15 = 30.
  std::int32_t first;
};

// In the 32767 x 32767 row `first` is 2147352578, which still fits below the signed 32-bit limit
// of 2147483647.
constexpr geometry_case geometry_cases[] = {
    {0x01, 0x90, 0x01, 0x2C, 'f', 400, 300, 120000, 0, 0},
    {0x01, 0x90, 0x01, 0x2C, 'b', 400, 300, 120000, 0, 240000},
    {0x00, 0x05, 0x00, 0x03, 'b', 5, 3, 15, 3, 30},
    {0x00, 0xFD, 0x00, 0x02, 'f', 253, 2, 506, 3, 0},
    {0x00, 0xFE, 0x00, 0x02, 'f', 254, 2, 508, 2, 0},
    {0x00, 0xFF, 0x00, 0x02, 'f', 255, 2, 510, 1, 0},
    {0x01, 0x00, 0x01, 0x00, 'b', 256, 256, 65536, 0, 131072},
    {0x7F, 0xFF, 0x7F, 0xFF, 'b', 32767, 32767, 1073676289, 1, 2147352578},
    {0x80, 0x00, 0x00, 0x02, 'f', -32768, 2, -65536, 0, 0},  // 80 00 is negative
};

}  // namespace

TEST(scan_files, geometry_from_parameter_bytes) {
  for (const auto& c : geometry_cases) {
    SCOPED_TRACE(testing::Message() << c.points << " x " << c.lines << " " << c.bias);
    const geometry g = derive_geometry(c.b30, c.b31, c.b34, c.b35, c.bias);
    EXPECT_EQ(g.points, c.points);
    EXPECT_EQ(g.lines, c.lines);
    EXPECT_EQ(g.pixels, c.pixels);
    EXPECT_EQ(g.offset, c.offset);
    EXPECT_EQ(g.first, c.first);
  }
}

TEST(scan_files, reads_only_bytes_30_31_34_35) {
  test::scratch_dir dir;
  for (const std::uint8_t filler : {0x00, 0xFF, 0x5A}) {
    test::bytes b(40, filler);  // 32, 33 and 36 on hold the filler too
    b[30] = 0x01, b[31] = 0x90, b[34] = 0x01, b[35] = 0x2C;
    test::write_file(dir / "tp", b);
    file_reader tppt(dir / "tp", "open failed");
    const geometry g = read_geometry(tppt, 'b');
    EXPECT_EQ(g.points, 400);
    EXPECT_EQ(g.lines, 300);
    EXPECT_EQ(g.first, 240000);
  }
}

TEST(scan_files, refuses_short_files_and_geometry_without_an_image) {
  struct refusal {
    test::bytes file;
    std::string message;
  };
  // A negative count appears twice in its message, as the unsigned value of the two bytes and as
  // the signed value read: -7 is stored as FF F9, which is 65529. One line is refused just as zero
  // lines are.
  const refusal refusals[] = {
      {test::bytes(35, 1), "Scan parameter file tp is 35 bytes long: it needs at least 36 to give the scan geometry"},
      {test::bytes(), "Scan parameter file tp is 0 bytes long: it needs at least 36 to give the scan geometry"},
      {test::param_file(0, 300), "Scan parameter file tp gives 0 points by 300 lines: nothing to convert"},
      {test::param_file(-1, 300), "Scan parameter file tp gives 65535 points (read as -1) by 300 lines: nothing to convert"},
      {test::param_file(-32768, 2), "Scan parameter file tp gives 32768 points (read as -32768) by 2 lines: nothing to convert"},
      {test::param_file(5, 1), "Scan parameter file tp gives 5 points by 1 line: nothing to convert"},
      {test::param_file(5, 0), "Scan parameter file tp gives 5 points by 0 lines: nothing to convert"},
      {test::param_file(5, -7), "Scan parameter file tp gives 5 points by 65529 lines (read as -7): nothing to convert"},
  };
  test::scratch_dir dir;
  // The messages quote the path as given, hence the bare name opened from inside the directory.
  // `here` is declared after `dir`, so it is destroyed first and the process leaves the directory
  // before its removal.
  test::in_dir here(dir.path());
  for (const auto& r : refusals) {
    test::write_file("tp", r.file);
    file_reader tppt("tp", "open failed");
    try {
      read_geometry(tppt, 'f');
      ADD_FAILURE() << "accepted: " << r.message;
    } catch (const run_error& e) {
      EXPECT_EQ(e.what(), r.message);
    }
  }
  // The smallest accepted file and geometry.
  test::bytes smallest = test::param_file(1, 2);
  // param_file makes 64 bytes; cut to 36, the low byte of the line count, at index 35, ends the
  // file.
  smallest.resize(36);
  test::write_file("tp", smallest);
  file_reader tppt("tp", "open failed");
  EXPECT_EQ(read_geometry(tppt, 'f').pixels, 2);
}

TEST(scan_files, samples_are_high_byte_first) {
  EXPECT_EQ(stm2bmp::sample_value(0x01, 0x02), 258);
  EXPECT_EQ(stm2bmp::sample_value(13, 10), 13 * 256 + 10);
  test::bytes stored(8);
  const std::uint16_t values[] = {65535, 256, 0, 258};
  for (std::size_t i = 0; i < 4; ++i) stm2bmp::store_sample(&stored[2 * i], values[i]);
  EXPECT_EQ(stored, (test::bytes{0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02}));
}

// The largest geometry puts the end of the backward image past 2^32: the
// positions are formed in 64 bits, never in the 32 of `first` and `pixels`.
TEST(scan_files, positions_of_the_largest_scan_pass_2_to_the_31) {
  const geometry g = derive_geometry(0x7F, 0xFF, 0x7F, 0xFF, 'b');
  EXPECT_EQ(stm2bmp::image_bytes(g), 2147352578);
  EXPECT_EQ(stm2bmp::image_end(g), 4294705156);
  const geometry f = derive_geometry(0x7F, 0xFF, 0x7F, 0xFF, 'f');
  EXPECT_EQ(stm2bmp::image_end(f), 2147352578);
}

// An image read in bands: every row once, with its own bytes, the bands in
// the order of the threads, the last sample kept as the walker would; a file
// that ends inside the image is refused, leaving the walker alone.
TEST(scan_files, an_image_read_in_bands_visits_every_row_once) {
  test::scratch_dir dir;
  test::in_dir here(dir.path());
  // Rows of 64000 bytes: a few rows a read, so several reads a band.
  for (const int points : {3, 32000}) {
    const int lines = 7;
    // One row more than the image has, because the image starts after one row: for 3 points, 8
    // rows of 6 bytes make 48, and the image fills bytes 6 to 47, up to the end of the file.
    const test::bytes file = test::counting_bytes(static_cast<std::size_t>(2 * points * (lines + 1)));
    test::write_file("tz", file);
    file_reader in("tz", "no tz");
    const auto p = static_cast<std::int16_t>(points);
    const geometry g{p, lines, points * lines, 0, 2 * points};  // the image after one row
    for (const unsigned threads : {1u, 2u, 3u, 5u, 9u}) {
      SCOPED_TRACE(testing::Message() << points << " points, " << threads << " threads");
      // Sized before the threads start: the callback may run on several threads at once and takes
      // no lock, because it touches only the elements of its own row.
      std::vector<int> band_of(lines, -1), visits(lines, 0);
      std::vector<test::bytes> rows(lines);
      stm2bmp::sample_walker walker(in);
      const bool whole = stm2bmp::read_in_bands(in, g, threads, [&](unsigned w, std::int32_t y, std::uint8_t* row) {
        band_of[static_cast<std::size_t>(y)] = static_cast<int>(w);  // each y by one thread only
        ++visits[static_cast<std::size_t>(y)];
        rows[static_cast<std::size_t>(y)].assign(row, row + 2 * points);
      }, stm2bmp::no_progress(), 0, &walker);
      ASSERT_TRUE(whole);
      // Once the band numbers are known to be sorted, the last is also the largest, so the single
      // comparison below bounds them all.
      EXPECT_TRUE(std::is_sorted(band_of.begin(), band_of.end()));
      EXPECT_LT(band_of.back(), static_cast<int>(threads));
      for (int y = 0; y < lines; ++y) {
        EXPECT_EQ(visits[static_cast<std::size_t>(y)], 1) << "row " << y;
        const auto at = file.begin() + 2 * points * (y + 1);
        EXPECT_TRUE(rows[static_cast<std::size_t>(y)] == test::bytes(at, at + 2 * points)) << "row " << y;
      }
      EXPECT_EQ(walker.last[0], file[file.size() - 2]);
      EXPECT_EQ(walker.last[1], file[file.size() - 1]);
    }
    test::write_file("tz", test::bytes(file.begin(), file.end() - 1));
    stm2bmp::sample_walker walker(in);
    EXPECT_FALSE(stm2bmp::read_in_bands(in, g, 3, [](unsigned, std::int32_t, std::uint8_t*) {}, stm2bmp::no_progress(),
                                        0, &walker));
    // For 3 points the high byte of the last sample, at index 46, is 46 * 7 + 3 = 325, stored as
    // 69; a 0 here shows it was not copied.
    EXPECT_EQ(walker.last[0], 0) << "left alone";
  }
}
