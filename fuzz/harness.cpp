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
#include "simd.h"

namespace fuzz {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

struct outcome {
  int status;
  std::string out;
  std::string err;
};

const char* const open_messages[] = {
    "Paramater file cannot be opened\n\nDOH!!!",    "Image file cannot be opened\n\nDOH!!!",
    "Levelling file cannot be opened\n\nDOH!!!",    "Levelling file cannot be re-opened\n\nDOH!!!",
    "Bitmap file cannot be opened\n\nDOH!!!",       "Temporary file cannot be opened\n\nDOH!!!",
    "Whoops! I cannot re-open the temporary file",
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

bool ends_with(const std::string& s, const std::string& tail) {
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
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!inputs.count(name) && !allowed.count(name)) return "unexpected file " + name;
  }
  for (const auto& entry : fs::directory_iterator(sandbox()))
    if (entry.path().filename() != "run") return "a file outside the working folder: " + entry.path().string();

  const bool completed = ends_with(o.out, "\n\nConversion complete!");
  if (o.status == 0) {
    if (!completed) return "status 0 without \"Conversion complete!\"";
    if (!o.err.empty() && o.err.rfind("stm2bmp: warning: ", 0) != 0) return "status 0 with an error: " + o.err;
    if (sizes.empty()) return "status 0 where the run could not have finished";
    for (const auto& [name, size] : sizes) {
      std::error_code ec;
      const auto actual = fs::file_size(dir / name, ec);
      if (ec || actual != size) return name + " has the wrong size";
    }
    return "";
  }
  if (o.status != 1) return "exit status " + std::to_string(o.status);
  // The image number is shown in the "Saving image to" line and may hold any
  // text; what follows that line must not claim success.
  const std::size_t saving = o.out.find("\nSaving image to ");
  const std::size_t after = saving == std::string::npos ? 0 : o.out.find('\n', saving + 1);
  if (after != std::string::npos && o.out.find("Conversion complete!", after) != std::string::npos)
    return "failure reported as success";
  const bool fixed_message = std::any_of(std::begin(open_messages), std::end(open_messages),
                                         [&](const char* m) { return ends_with(o.out, m); });
  const bool error_line = o.err.find("stm2bmp: ") != std::string::npos && ends_with(o.err, "\n");
  if (!fixed_message && !error_line) return "status 1 without a message";
  return "";
}

}  // namespace

// Layout of a conversion case:
//   0      flags: 1 no parameter file, 2|4 scan image length mode, 8 no scan
//          image file, 16 answer the number "1" before the dialogue bytes,
//          32 the plain kernels instead of the wide ones, 64|128 the levelling
//          (edges, plane, rows, none)
//   1..4   points and lines as stored (big-endian); large products are cut
//          down to a few thousand samples
//   5      parameter file length: below 200 the full 64 bytes, else 0 to 39
//   6      number of dialogue bytes that follow
//   ...    the dialogue bytes, then the bytes of the scan image file
std::string conversion_case(const std::uint8_t* data, std::size_t size) {
  if (size < 7) return "";
  const std::uint8_t flags = data[0];
  auto points = static_cast<std::int16_t>(data[1] << 8 | data[2]);
  auto lines = static_cast<std::int16_t>(data[3] << 8 | data[4]);
  if (points > 0 && lines > 0 && std::int32_t{points} * lines > 4096) {
    points = static_cast<std::int16_t>(1 + points % 64);
    lines = static_cast<std::int16_t>(2 + lines % 63);
  }
  const std::size_t param_size = data[5] < 200 ? 64 : data[5] % 40;
  const std::size_t talk = std::min<std::size_t>(data[6] % 64, size - 7);
  std::string input(reinterpret_cast<const char*>(data + 7), talk);
  if (flags & 16) input = "1\n" + input;
  const bytes tail(data + 7 + talk, data + size);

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

  const std::set<std::string> allowed{"level.bin", "temp.bin", "stm" + number + "f.bmp", "stm" + number + "b.bmp"};
  const bool convertible = param_size >= 36 && points >= 1 && lines >= 2 && !(flags & 8) && !(flags & 1);
  stm2bmp::options opts;
  opts.level = static_cast<stm2bmp::level_method>(flags >> 6 & 3);
  stm2bmp::use_wide_kernels(!(flags & 32));
  const outcome o = run_in(dir, input, opts);
  stm2bmp::use_wide_kernels(true);
  std::map<std::string, std::size_t> sizes;
  if (convertible) {
    const std::size_t row = (static_cast<std::size_t>(points) + 3) / 4 * 4;
    // Which bitmap depends on the key the dialogue ended with.
    const std::string key = o.out.find("Saving image to stm" + number + "b.bmp") != std::string::npos ? "b" : "f";
    sizes = {{"level.bin", static_cast<std::size_t>(2 * pixels)},
             {"temp.bin", static_cast<std::size_t>(pixels)},
             {"stm" + number + key + ".bmp", 1078 + row * static_cast<std::size_t>(lines)}};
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
