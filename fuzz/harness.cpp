#include "harness.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "console.h"
#include "driver.h"
#include "messages.h"
#include "options.h"

namespace fuzz {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

struct outcome {
  int status;
  std::string out;
  std::string err;
};

namespace text = stm2bmp::text;

const std::string_view open_messages[] = {
    text::param_open,   text::image_open, text::level_open,  text::level_reopen,
    text::bitmap_open,  text::temp_open,  text::temp_reopen,
};

// A folder of this process's own, emptied for every case.
const fs::path& sandbox() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "stm2bmp-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return root;
}

fs::path fresh_run_folder() {
  const fs::path run = sandbox() / "run";
  fs::remove_all(run);
  fs::create_directory(run);
  return run;
}

std::string read_fd(int fd) {
  std::string s;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

outcome run_in(const fs::path& dir, const std::string& input, const stm2bmp::options& opts = {}) {
  const int in = ::memfd_create("stdin", 0), out = ::memfd_create("stdout", 0), err = ::memfd_create("stderr", 0);
  if (in < 0 || out < 0 || err < 0) std::abort();
  if (::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
  ::lseek(in, 0, SEEK_SET);
  const fs::path home = fs::current_path();
  fs::current_path(dir);
  stm2bmp::console con(in, out, err);
  outcome o{stm2bmp::run(con, opts), read_fd(out), read_fd(err)};
  fs::current_path(home);
  ::close(in);
  ::close(out);
  ::close(err);
  return o;
}

void write_file(const fs::path& path, const bytes& content) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

bytes read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The image number the console will take from `input`: the bytes up to the
// first line feed, less one carriage return before it.
std::string first_line(const std::string& input) {
  std::string line = input.substr(0, input.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Checks that hold for every run, whatever its input. `sizes` gives, for a
// run that finished, the exact size of every file it must leave.
std::string check_run(const outcome& o, const fs::path& dir, const std::map<std::string, bytes>& inputs,
                      const std::set<std::string>& allowed, const std::map<std::string, std::size_t>& sizes) {
  for (const auto& [name, content] : inputs)
    if (read_file(dir / name) != content) return "input file " + name + " changed";
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    if (!inputs.count(name) && !allowed.count(name)) return "unexpected file " + name;
  }
  for (const auto& entry : fs::directory_iterator(sandbox()))
    if (entry.path().filename() != "run") return "a file outside the working folder: " + entry.path().string();

  const bool completed = ends_with(o.out, text::complete);
  const std::string warning = std::string(text::program) + "warning: ";
  if (o.status == 0) {
    if (!completed) return "status 0 without the closing message";
    if (!o.err.empty() && o.err.rfind(warning, 0) != 0) return "status 0 with an error: " + o.err;
    if (sizes.empty()) return "status 0 where the run could not have finished";
    for (const auto& [name, size] : sizes) {
      std::error_code ec;
      const auto actual = fs::file_size(dir / name, ec);
      if (ec || (size != 0 && actual != size)) return name + " has the wrong size";
    }
    return "";
  }
  if (o.status != 1) return "exit status " + std::to_string(o.status);
  // The image number is shown in the "Saving image to" line and may hold any
  // text; what follows that line must not claim success.
  const std::size_t saving = o.out.find(text::saving_before.substr(2));
  const std::size_t after = saving == std::string::npos ? 0 : o.out.find('\n', saving + 1);
  if (after != std::string::npos && o.out.find(text::complete.substr(2), after) != std::string::npos)
    return "failure reported as success";
  const bool fixed_message = std::any_of(std::begin(open_messages), std::end(open_messages),
                                         [&](std::string_view m) { return ends_with(o.out, m); });
  const bool error_line = o.err.find(text::program) != std::string::npos && ends_with(o.err, "\n");
  if (!fixed_message && !error_line) return "status 1 without a message";
  return "";
}

}  // namespace

// The picture options of byte 7 of a conversion case.
stm2bmp::options picture_options(std::uint8_t choice) {
  stm2bmp::options o;
  using kind = stm2bmp::grey_scale::kind;
  constexpr kind greys[] = {kind::legacy, kind::full, kind::clip, kind::fixed};
  o.greys.k = greys[choice & 3];
  o.greys.percent = 1.5;
  o.greys.lo = 1000;
  o.greys.hi = 30000;
  o.palette = stm2bmp::palette_names[choice >> 2 & 3].value;
  o.format = stm2bmp::format_names[(choice >> 4 & 3) % 3].value;
  if (choice & 64) o.output_dir = "out/";
  return o;
}

// Layout of a conversion case:
//   0      flags: 1 no parameter file, 2|4 scan image length mode, 8 no scan
//          image file, 16 answer the number "1" before the dialogue bytes,
//          32 the plain kernels instead of the wide ones, 64|128 the levelling
//          (edges, plane, rows, none)
//   1..4   points and lines as stored (big-endian); large products are cut
//          down to a few thousand samples
//   5      parameter file length: below 200 the full 64 bytes, else 0 to 39
//   6      number of dialogue bytes that follow
//   7      the picture: 1|2 the greys (legacy, full, clip:1.5, 1000:30000),
//          4|8 the palette (grey, inverted, gold, viridis), 16|32 the format
//          (bmp, png, png16, bmp), 64 the pictures into the folder "out/"
//   ...    the dialogue bytes, then the bytes of the scan image file
std::string conversion_case(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return "";
  const std::uint8_t flags = data[0];
  auto points = static_cast<std::int16_t>(data[1] << 8 | data[2]);
  auto lines = static_cast<std::int16_t>(data[3] << 8 | data[4]);
  if (points > 0 && lines > 0 && std::int32_t{points} * lines > 4096) {
    points = static_cast<std::int16_t>(1 + points % 64);
    lines = static_cast<std::int16_t>(2 + lines % 63);
  }
  const std::size_t param_size = data[5] < 200 ? 64 : data[5] % 40;
  const std::size_t talk = std::min<std::size_t>(data[6] % 64, size - 8);
  stm2bmp::options opts = picture_options(data[7]);
  std::string input(reinterpret_cast<const char*>(data + 8), talk);
  if (flags & 16) input = "1\n" + input;
  const bytes tail(data + 8 + talk, data + size);

  std::string number = first_line(input);
  if (number.find('/') != std::string::npos || number.find('\0') != std::string::npos || number.size() > 200)
    number = "1";

  const fs::path dir = fresh_run_folder();
  std::map<std::string, bytes> inputs;
  if (!(flags & 1)) {
    bytes param(64, 0x5A);
    param[30] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(points) >> 8);
    param[31] = static_cast<std::uint8_t>(points & 0xFF);
    param[34] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(lines) >> 8);
    param[35] = static_cast<std::uint8_t>(lines & 0xFF);
    param.resize(param_size);
    inputs["tp" + number] = param;
  }
  const std::int64_t pixels = points > 0 && lines > 0 ? std::int64_t{points} * lines : 0;
  if (!(flags & 8)) {
    std::size_t image_size = 0;
    switch (flags >> 1 & 3) {
      case 0: image_size = static_cast<std::size_t>(4 * pixels); break;
      case 1: image_size = static_cast<std::size_t>(2 * pixels); break;
      case 2: image_size = tail.size(); break;
      default: image_size = static_cast<std::size_t>(4 * pixels) + tail.size(); break;
    }
    bytes image(image_size);
    for (std::size_t i = 0; i < image_size; ++i)
      image[i] = tail.empty() ? static_cast<std::uint8_t>(i * 31) : tail[i % tail.size()];
    inputs["tz" + number] = image;
  }
  for (const auto& [name, content] : inputs) write_file(dir / name, content);
  // The pictures' folder, as the command line gives it.
  const std::string folder = opts.output_dir.empty() ? "" : "out/";
  if (!folder.empty()) fs::create_directory(dir / "out");

  const bool bmp = opts.format == stm2bmp::picture_format::bmp;
  const std::string extension = bmp ? ".bmp" : ".png";
  std::set<std::string> allowed{"level.bin", "temp.bin", folder + "stm" + number + "f" + extension,
                                folder + "stm" + number + "b" + extension};
  if (!folder.empty()) allowed.insert("out");
  const bool convertible = param_size >= 36 && points >= 1 && lines >= 2 && !(flags & 8) && !(flags & 1);
  opts.level = stm2bmp::level_names[flags >> 6 & 3].value;
  opts.use = flags & 32 ? stm2bmp::kernels::plain : stm2bmp::kernels::best;
  const outcome o = run_in(dir, input, opts);
  std::map<std::string, std::size_t> sizes;
  if (convertible) {
    const std::size_t row = (static_cast<std::size_t>(points) + 3) / 4 * 4;
    // Which picture depends on the key the dialogue ended with; the
    // transcript names it by the path it has.
    const std::string key = o.out.find(text::saving(folder + "stm" + number + "b" + extension)) != std::string::npos ? "b"
                            : o.out.find(text::saving(folder + "stm" + number + "f" + extension)) != std::string::npos ? "f"
                                                                                                                       : "";
    if (!key.empty()) {
      sizes = {{"level.bin", static_cast<std::size_t>(2 * pixels)}, {"temp.bin", static_cast<std::size_t>(pixels)}};
      // A PNG's length is its compression's; it must be there.
      sizes[folder + "stm" + number + key + extension] = bmp ? 1078 + row * static_cast<std::size_t>(lines) : 0;
    }
  }
  return check_run(o, dir, inputs, allowed, sizes);
}

std::string dialogue_case(const std::uint8_t* data, std::size_t size) {
  const fs::path dir = fresh_run_folder();
  const outcome o = run_in(dir, std::string(reinterpret_cast<const char*>(data), size));
  if (o.status != 1) return "a dialogue with no scan files ended with status " + std::to_string(o.status);
  if (fs::directory_iterator(dir) != fs::directory_iterator()) return "a dialogue with no scan files left a file";
  return check_run(o, dir, {}, {}, {});
}

}  // namespace fuzz
