// Writes the scan 1 of a folder ("tp1", "tz1") again as today's scan files:
// "scan.sxm" (Nanonis, scanned down) and "scan.dat" (Createc, compressed),
// each with the same heights in both directions, for the bench to convert
// against the pair; with --matrix, "scan--1_1.Z_mtrx" with its
// "scan_0001.mtrx" (Omicron MATRIX: trace and retrace lines interleaved,
// scanned up, counts far from zero) too, with --sm4 "scan.sm4" (RHK, its
// topography's counts falling as the heights rise, as in real files), with
// --wsxm its forward image as "scan.stp" (WSxM, doubles) and "scan.top"
// (WSxM, 16-bit), and with --gwy as "scan.gwy" (Gwyddion). Row by row, in
// little memory; deflated by ISA-L.
//
// usage: make_scan_files folder [--matrix] [--sm4] [--wsxm] [--gwy]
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

// Both stay zero until main has read them from "tp1"; legacy_row and each_row take their row
// length, file offsets and loop bounds from them, so neither may run earlier.
int points = 0, lines = 0;

// Row `r` of image `image` (0 forward, 1 backward) of tz1, bottom row first.
std::vector<float> legacy_row(std::ifstream& tz, int image, int r) {
  std::vector<unsigned char> bytes(2 * static_cast<std::size_t>(points));
  // Counts whole rows, then two bytes a sample: with 4 points and 3 lines, row 2 of image 1 starts
  // at (1 * 3 + 2) * 2 * 4 = byte 40. The wide cast comes first so that large scans do not
  // overflow an int.
  tz.seekg((static_cast<std::streamoff>(image) * lines + r) * 2 * points);
  tz.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  std::vector<float> row(static_cast<std::size_t>(points));
  // Samples are stored high byte first, so bytes 01 02 give 258; a float holds every 16-bit count
  // exactly.
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<float>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  return row;
}

void put_u32(std::vector<unsigned char>& out, std::uint32_t v, bool big) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (big ? 24 - 8 * i : 8 * i)));
}
void put_u64le(std::vector<unsigned char>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void write(std::ofstream& out, const std::vector<unsigned char>& bytes) {
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The WSxM header of the forward image, stored as `type`.
std::string wsxm_header(const char* type) {
  std::string text = "[Control]\r\n\r\n    X Amplitude: 100 nm\r\n    Y Amplitude: 100 nm\r\n\r\n"
                     "[General Info]\r\n\r\n    Acquisition channel: Topography\r\n    Image Data Type: " +
                     std::string(type) + "\r\n    Number of columns: " + std::to_string(points) +
                     "\r\n    Number of rows: " + std::to_string(lines) +
                     "\r\n    X scanning direction: Forward\r\n    Y scanning direction: Up\r\n"
                     "    Z Amplitude: 65.535 nm\r\n\r\n[Header end]\r\n";
  const std::string head = "WSxM file copyright UAM\r\nSxM Image file\r\nImage header size: ";
  // The size counts its own digits.
  std::size_t size = head.size() + 2 + text.size() + 1;
  while (std::to_string(size).size() + head.size() + 2 + text.size() != size) ++size;
  return head + std::to_string(size) + "\r\n" + text;
}

// A GWYP file of one channel: a GwyContainer of /0/data and /0/data/title.
struct gwy_writer {
  std::vector<unsigned char> out;
  void name(const std::string& s) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  void u32(std::uint32_t v) { put_u32(out, v, false); }
};

// Both planes, top row first: `row` gives each row's bytes.
template <typename Put>
void each_row(std::ifstream& tz, Put&& put) {
  // The whole forward plane goes out before the backward one; r runs downwards because tz1 holds
  // its bottom row first.
  for (int image = 0; image < 2; ++image)
    for (int r = lines - 1; r >= 0; --r) put(image, legacy_row(tz, image, r));
}

// Turns a series of add calls into one zlib stream, with the state between calls kept in z_.
// Exactly one call, the final one, passes `last`.
class deflater {
 public:
  explicit deflater(std::ofstream& out) : out_(out), level_(ISAL_DEF_LVL1_DEFAULT), buffer_(1 << 20) {
    // Init resets the stream's fields, so the level, its work buffer and the zlib wrapper must be
    // set after it. Level 1 needs that buffer, which z_ only points to.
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
    // Each round empties the output buffer into the file, until the input is used up. The last
    // call goes on to ZSTATE_END, since compressed data and the checksum may still be held back
    // once no input is left; the body must run first because that call can bring no bytes.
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

void put_u16(std::vector<unsigned char>& out, unsigned v) {
  out.push_back(static_cast<unsigned char>(v));
  out.push_back(static_cast<unsigned char>(v >> 8));
}
void put_text(std::vector<unsigned char>& out, const std::string& ascii) {
  put_u16(out, static_cast<unsigned>(ascii.size()));
  for (char c : ascii) put_u16(out, static_cast<unsigned char>(c));
}
void put_record(std::vector<unsigned char>& out, std::uint32_t type, std::size_t offset, std::size_t size) {
  put_u32(out, type, false);
  put_u32(out, static_cast<std::uint32_t>(offset), false);
  put_u32(out, static_cast<std::uint32_t>(size), false);
}

// The RHK file: its header, the page index of two Topography pages (right,
// then left), their headers and strings, then their counts: each row stored
// right to left, the first row the top (the y scale negative), a count a
// picometre down (the z scale negative).
void write_sm4(std::ifstream& tz, std::ofstream& out) {
  const std::size_t index = 122, headers = index + 2 * (32 + 2 * 12), page_header = 180 + 12;
  std::vector<unsigned char> strings;
  for (int i = 0; i < 19; ++i)  // 0 the label, 7 to 9 the units, 13 the lines completed
    put_text(strings, i == 0 ? "Topography" : i >= 7 && i <= 9 ? "m" : i == 13 ? std::to_string(lines) : "");
  const std::size_t bytes = 4 * static_cast<std::size_t>(points) * static_cast<std::size_t>(lines);
  const std::size_t data = headers + 2 * (page_header + strings.size());
  std::vector<unsigned char> head;
  put_u16(head, 56);
  for (char c : std::string("STiMage 005.004 1")) put_u16(head, static_cast<unsigned char>(c));
  put_u16(head, 0);
  for (std::uint32_t v : {2u, 3u, 12u, 0u, 0u}) put_u32(head, v, false);
  put_record(head, 1, 94, 16);
  put_record(head, 13, 0, 0);
  put_record(head, 15, 0, 0);
  for (std::uint32_t v : {2u, 1u, 0u, 0u}) put_u32(head, v, false);
  put_record(head, 2, index, 32);
  for (std::size_t page = 0; page < 2; ++page) {
    for (int k = 0; k < 16; ++k) head.push_back(static_cast<unsigned char>(page * 16 + static_cast<std::size_t>(k)));
    for (std::uint32_t v : {0u, 0u, 2u, 6u}) put_u32(head, v, false);
    put_record(head, 3, headers + page * (page_header + strings.size()), 180);
    put_record(head, 4, data + page * bytes, bytes);
  }
  for (std::size_t page = 0; page < 2; ++page) {
    const std::size_t start = head.size();
    put_u16(head, 180);
    put_u16(head, 19);
    for (std::uint32_t v : {1u, 0u, 0u, 0u, 0u, static_cast<std::uint32_t>(points), static_cast<std::uint32_t>(lines),
                            0u, static_cast<std::uint32_t>(page), 0u, static_cast<std::uint32_t>(bytes), 0u, 0u})
      put_u32(head, v, false);
    const float size = 1e-7f / static_cast<float>(points), z = -1e-12f;
    for (float v : {-size, -size, z}) put_u32(head, std::bit_cast<std::uint32_t>(v), false);
    head.resize(start + 112, 0);
    put_u32(head, 1, false);
    head.resize(start + 180, 0);
    put_record(head, 10, start + 180 + 12, strings.size());
    head.insert(head.end(), strings.begin(), strings.end());
  }
  out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  each_row(tz, [&](int, std::vector<float> row) {
    std::vector<unsigned char> counts;
    for (std::size_t i = row.size(); i-- > 0;)
      put_u32(counts, static_cast<std::uint32_t>(1300000000 - static_cast<std::int32_t>(row[i])), false);
    out.write(reinterpret_cast<const char*>(counts.data()), static_cast<std::streamsize>(counts.size()));
  });
}

}  // namespace

int main(int argc, char** argv) {
  bool matrix = false, sm4_too = false, wsxm_too = false, gwy_too = false, known = argc >= 2;
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    matrix = matrix || flag == "--matrix";
    sm4_too = sm4_too || flag == "--sm4";
    wsxm_too = wsxm_too || flag == "--wsxm";
    gwy_too = gwy_too || flag == "--gwy";
    known = known && (flag == "--matrix" || flag == "--sm4" || flag == "--wsxm" || flag == "--gwy");
  }
  if (!known) {
    std::fprintf(stderr, "usage: make_scan_files folder [--matrix] [--sm4] [--wsxm] [--gwy]\n");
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
  if (sm4_too) {
    std::ofstream sm4(folder + "scan.sm4", std::ios::binary | std::ios::trunc);
    tz.clear();
    write_sm4(tz, sm4);
    sm4.close();
    if (!sm4) dat.setstate(std::ios::failbit);
  }
  if (wsxm_too) {
    tz.clear();
    // WSxM: the picture turned by 180 degrees, its bottom-right corner first.
    std::ofstream stp(folder + "scan.stp", std::ios::binary | std::ios::trunc);
    std::ofstream top(folder + "scan.top", std::ios::binary | std::ios::trunc);
    stp << wsxm_header("double");
    top << wsxm_header("short");
    for (int r = 0; r < lines; ++r) {
      const std::vector<float> row = legacy_row(tz, 0, r);  // bottom row first
      std::vector<unsigned char> doubles, shorts;
      for (std::size_t i = row.size(); i-- > 0;) {
        put_u64le(doubles, std::bit_cast<std::uint64_t>(static_cast<double>(row[i])));
        const auto count = static_cast<std::uint16_t>(static_cast<int>(row[i]) - 32768);
        shorts.push_back(static_cast<unsigned char>(count & 0xFF));
        shorts.push_back(static_cast<unsigned char>(count >> 8));
      }
      write(stp, doubles);
      write(top, shorts);
    }
    stp.close();
    top.close();
    if (!stp || !top) dat.setstate(std::ios::failbit);
  }
  if (gwy_too) {
    tz.clear();
    // Gwyddion: row 0 the top one, heights a picometre a count, in metres.
    std::ofstream gwy(folder + "scan.gwy", std::ios::binary | std::ios::trunc);
    const std::uint64_t n = static_cast<std::uint64_t>(points) * static_cast<std::uint64_t>(lines);
    gwy_writer unit;
    unit.name("unitstr");
    unit.out.push_back('s');
    unit.name("m");
    gwy_writer field;
    for (const char* res : {"xres", "yres"}) {
      field.name(res);
      field.out.push_back('i');
      field.u32(static_cast<std::uint32_t>(res[0] == 'x' ? points : lines));
    }
    for (const char* real : {"xreal", "yreal"}) {
      field.name(real);
      field.out.push_back('d');
      put_u64le(field.out, std::bit_cast<std::uint64_t>(1e-7));
    }
    for (const char* si : {"si_unit_xy", "si_unit_z"}) {
      field.name(si);
      field.out.push_back('o');
      field.name("GwySIUnit");
      field.u32(static_cast<std::uint32_t>(unit.out.size()));
      field.out.insert(field.out.end(), unit.out.begin(), unit.out.end());
    }
    field.name("data");
    field.out.push_back('D');
    field.u32(static_cast<std::uint32_t>(n));
    const std::uint64_t field_size = field.out.size() + 8 * n;
    gwy_writer head, title;
    title.name("/0/data/title");
    title.out.push_back('s');
    title.name("Z");
    head.name("/0/data");
    head.out.push_back('o');
    head.name("GwyDataField");
    head.u32(static_cast<std::uint32_t>(field_size));
    gwy_writer file;
    file.out = {'G', 'W', 'Y', 'P'};
    file.name("GwyContainer");
    file.u32(static_cast<std::uint32_t>(head.out.size() + field_size + title.out.size()));
    write(gwy, file.out);
    write(gwy, head.out);
    write(gwy, field.out);
    for (int r = lines - 1; r >= 0; --r) {
      std::vector<unsigned char> bytes;
      for (float v : legacy_row(tz, 0, r)) put_u64le(bytes, std::bit_cast<std::uint64_t>(v * 1e-12));
      write(gwy, bytes);
    }
    write(gwy, title.out);
    gwy.close();
    if (!gwy) dat.setstate(std::ios::failbit);
  }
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
