// Writes the scan 1 of a folder ("tp1", "tz1") again as today's scan files:
// "scan.sxm" (Nanonis, scanned down) and "scan.dat" (Createc, compressed),
// each with the same heights in both directions, and its forward image as
// "scan.stp" (WSxM, doubles), "scan.top" (WSxM, 16-bit) and "scan.gwy"
// (Gwyddion), for the bench to convert against the pair. Row by row, in
// little memory; deflated by ISA-L.
//
// usage: make_scan_files folder
#include <isa-l/igzip_lib.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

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
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_scan_files folder\n");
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

  sxm.close();
  dat.close();
  stp.close();
  top.close();
  gwy.close();
  if (!sxm || !dat || !stp || !top || !gwy) {
    std::fprintf(stderr, "make_scan_files: cannot write the scan files in %s\n", folder.c_str());
    return 1;
  }
  return 0;
}
