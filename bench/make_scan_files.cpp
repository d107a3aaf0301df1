// Writes the scan 1 of a folder ("tp1", "tz1") again as today's scan files:
// "scan.sxm" (Nanonis, scanned down), "scan.dat" (Createc, compressed) and,
// with --matrix, "scan--1_1.Z_mtrx" with its "scan_0001.mtrx" (Omicron
// MATRIX: trace and retrace lines interleaved, scanned up, counts far from
// zero), each with the same heights in both directions, for the bench to
// convert against the pair. Row by row, in little memory; deflated by ISA-L.
//
// usage: make_scan_files folder [--matrix]
#include <isa-l/igzip_lib.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "matrix_files.h"

namespace {

int points = 0, lines = 0;

// Row `r` of image `image` (0 forward, 1 backward) of tz1, bottom row first.
std::vector<float> legacy_row(std::ifstream& tz, int image, int r) {
  std::vector<unsigned char> bytes(2 * static_cast<std::size_t>(points));
  tz.seekg((static_cast<std::streamoff>(image) * lines + r) * 2 * points);
  tz.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  std::vector<float> row(static_cast<std::size_t>(points));
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<float>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  return row;
}

void put_u32(std::vector<unsigned char>& out, std::uint32_t v, bool big) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (big ? 24 - 8 * i : 8 * i)));
}

// Both planes, top row first: `row` gives each row's bytes.
template <typename Put>
void each_row(std::ifstream& tz, Put&& put) {
  for (int image = 0; image < 2; ++image)
    for (int r = lines - 1; r >= 0; --r) put(image, legacy_row(tz, image, r));
}

class deflater {
 public:
  explicit deflater(std::ofstream& out) : out_(out), level_(ISAL_DEF_LVL1_DEFAULT), buffer_(1 << 20) {
    isal_deflate_init(&z_);
    z_.level = 1;
    z_.level_buf = level_.data();
    z_.level_buf_size = static_cast<std::uint32_t>(level_.size());
    z_.gzip_flag = IGZIP_ZLIB;
  }
  void add(const std::vector<unsigned char>& bytes, bool last) {
    z_.next_in = const_cast<unsigned char*>(bytes.data());
    z_.avail_in = static_cast<std::uint32_t>(bytes.size());
    z_.end_of_stream = last ? 1 : 0;
    do {
      z_.next_out = buffer_.data();
      z_.avail_out = static_cast<std::uint32_t>(buffer_.size());
      isal_deflate(&z_);
      out_.write(reinterpret_cast<const char*>(buffer_.data()),
                 static_cast<std::streamsize>(buffer_.size() - z_.avail_out));
    } while (z_.avail_in > 0 || (last && z_.internal_state.state != ZSTATE_END));
  }

 private:
  std::ofstream& out_;
  isal_zstream z_{};
  std::vector<unsigned char> level_;
  std::vector<unsigned char> buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool matrix = argc == 3 && std::string(argv[2]) == "--matrix";
  if (argc != 2 && !matrix) {
    std::fprintf(stderr, "usage: make_scan_files folder [--matrix]\n");
    return 2;
  }
  const std::string folder = std::string(argv[1]) + "/";
  std::ifstream tp(folder + "tp1", std::ios::binary), tz(folder + "tz1", std::ios::binary);
  unsigned char param[36] = {};
  tp.read(reinterpret_cast<char*>(param), sizeof param);
  points = param[30] << 8 | param[31];
  lines = param[34] << 8 | param[35];
  if (!tp || !tz || points < 1 || lines < 2) {
    std::fprintf(stderr, "make_scan_files: no scan 1 in %s\n", folder.c_str());
    return 1;
  }

  std::ofstream sxm(folder + "scan.sxm", std::ios::binary | std::ios::trunc);
  sxm << ":NANONIS_VERSION:\n2\n:SCANIT_TYPE:\n              FLOAT            MSBFIRST\n:SCAN_PIXELS:\n       "
      << points << "       " << lines << "\n:SCAN_RANGE:\n           1.000000E-7           1.000000E-7\n"
      << ":SCAN_DIR:\ndown\n:DATA_INFO:\n\tChannel\tName\tUnit\tDirection\tCalibration\tOffset\n"
      << "\t14\tZ\tm\tboth\t1.000E+0\t0.000E+0\n\n:SCANIT_END:\n\n\n\x1A\x04";
  each_row(tz, [&](int image, std::vector<float> row) {
    std::vector<unsigned char> bytes;
    // Backward rows are stored right to left; heights a picometre a count.
    for (std::size_t i = 0; i < row.size(); ++i)
      put_u32(bytes, std::bit_cast<std::uint32_t>(row[image == 1 ? row.size() - 1 - i : i] * 1e-12f), true);
    sxm.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  });

  std::ofstream dat(folder + "scan.dat", std::ios::binary | std::ios::trunc);
  dat << "[Paramco32]\r\nNum.X / Num.X=" << points << "\r\nNum.Y / Num.Y=" << lines
      << "\r\nLength x[A]=1000\r\nLength y[A]=1000\r\nDAC-Type=20bit\r\nGainZ / GainZ=10\r\n"
      << "ZPiezoconst / ZPiezoconst= 19.20\r\nChannels / Channels=2\r\nChannelselectval / Channelselectval=1\r\n"
      << "ImageYPosMax=" << lines + 1 << "\r\nDATA";
  deflater stream(dat);
  std::vector<unsigned char> first;
  put_u32(first, 0, false);  // the float before the planes
  stream.add(first, false);
  each_row(tz, [&](int, std::vector<float> row) {
    std::vector<unsigned char> bytes;
    for (float v : row) put_u32(bytes, std::bit_cast<std::uint32_t>(v), false);
    stream.add(bytes, false);
  });
  stream.add({}, true);

  sxm.close();
  dat.close();
  if (!sxm || !dat) {
    std::fprintf(stderr, "make_scan_files: cannot write the scan files in %s\n", folder.c_str());
    return 1;
  }
  if (!matrix) return 0;

  // MATRIX: each line, bottom line first, its trace then its retrace (right
  // to left); a picometre a count, about -1.2e9 counts.
  const matrix_files::scan ms{.points = points, .lines = lines, .width = 1e-7, .height = 1e-7,
                              .parameters = {{"Factor", 1e12}, {"Offset", 0}}};
  const std::string image = "scan--1_1.Z_mtrx";
  std::ofstream mtrx(folder + image, std::ios::binary | std::ios::trunc);
  {
    matrix_files::bytes head = matrix_files::image_file(ms, {});  // the blocks without their samples
    const auto data = static_cast<std::uint32_t>(4 * ms.intended_samples());
    const auto put_at = [&](std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) head[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
    };
    put_at(16, static_cast<std::uint32_t>(head.size() - 28) + data);  // TLKB
    put_at(head.size() - 4, data);                                     // ATAD
    mtrx.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  }
  for (int r = 0; r < lines; ++r) {
    std::vector<unsigned char> bytes;
    const std::vector<float> trace = legacy_row(tz, 0, r), retrace = legacy_row(tz, 1, r);
    for (float v : trace) put_u32(bytes, static_cast<std::uint32_t>(-1200000000 + static_cast<std::int32_t>(v)), false);
    for (std::size_t i = retrace.size(); i-- > 0;)
      put_u32(bytes, static_cast<std::uint32_t>(-1200000000 + static_cast<std::int32_t>(retrace[i])), false);
    mtrx.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::ofstream log(folder + "scan_0001.mtrx", std::ios::binary | std::ios::trunc);
  const matrix_files::bytes log_bytes = matrix_files::parameter_file(ms, image);
  log.write(reinterpret_cast<const char*>(log_bytes.data()), static_cast<std::streamsize>(log_bytes.size()));

  mtrx.close();
  log.close();
  if (!mtrx || !log) {
    std::fprintf(stderr, "make_scan_files: cannot write the scan files in %s\n", folder.c_str());
    return 1;
  }
  return 0;
}
