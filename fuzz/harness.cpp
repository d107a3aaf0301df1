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
#include <string_view>
#include <vector>

#include <spng.h>

#include "bitmap_writer.h"
#include "command_line.h"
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

// A folder of this process's own under the temporary directory, removed
// with everything in it when the process exits normally (libFuzzer ends a
// -max_total_time or -runs session with exit(), which runs this destructor;
// a crash leaves the folder, beside the input that caused it).
class sandbox_folder {
 public:
  sandbox_folder() {
    std::string pattern = (fs::temp_directory_path() / "stm2bmp-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~sandbox_folder() {
    std::error_code ignored;  // nothing to do about a folder that will not go
    fs::remove_all(path_, ignored);
  }
  sandbox_folder(const sandbox_folder&) = delete;
  sandbox_folder& operator=(const sandbox_folder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The folder, emptied for every case.
const fs::path& sandbox() {
  static const sandbox_folder root;
  return root.path();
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
    const std::string note = std::string(text::program) + "note: ";
    for (std::size_t at = 0; at < o.err.size(); at = o.err.find('\n', at) + 1)
      if (o.err.compare(at, warning.size(), warning) != 0 && o.err.compare(at, note.size(), note) != 0)
        return "status 0 with an error: " + o.err;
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

// The picture of a finished run read back, against "level.bin" and
// "temp.bin" in the pictures' folder: the bitmap's headers, palette and padded rows, a
// PNG decoded by libspng, top row first.
std::string check_picture(const fs::path& dir, const std::string& picture, const stm2bmp::options& opts,
                          std::int16_t points, std::int16_t lines) {
  const fs::path folder = dir / opts.output_dir;
  const bytes level = read_file(folder / "level.bin"), temp = read_file(folder / "temp.bin");
  const bytes pic = read_file(dir / picture);
  const auto p = static_cast<std::size_t>(points), l = static_cast<std::size_t>(lines);
  const stm2bmp::palette& colours = stm2bmp::colours(opts.palette);
  if (opts.format == stm2bmp::picture_format::bmp) {
    const std::size_t row = (p + 3) / 4 * 4;
    if (pic.size() != 1078 + row * l) return "the bitmap has the wrong length";
    const auto h = stm2bmp::bitmap_headers(points, lines, static_cast<std::int16_t>(row - p));
    if (!std::equal(h.begin(), h.end(), pic.begin())) return "the bitmap's headers are wrong";
    for (std::size_t g = 0; g < 256; ++g)
      if (pic[54 + 4 * g] != colours[g].blue || pic[55 + 4 * g] != colours[g].green ||
          pic[56 + 4 * g] != colours[g].red || pic[57 + 4 * g] != 0)
        return "the bitmap's palette is wrong";
    for (std::size_t y = 0; y < l; ++y)
      for (std::size_t x = 0; x < row; ++x)
        if (pic[1078 + y * row + x] != (x < p ? temp[y * p + x] : 255)) return "a bitmap row is not temp.bin's";
    return "";
  }
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, pic.data(), pic.size());
  spng_ihdr ihdr{};
  std::size_t size = 0;
  bytes image;
  std::string wrong;
  if (spng_get_ihdr(ctx, &ihdr) != 0 || spng_decoded_image_size(ctx, SPNG_FMT_RAW, &size) != 0) {
    wrong = "the PNG does not decode";
  } else {
    image.resize(size);
    if (spng_decode_image(ctx, image.data(), size, SPNG_FMT_RAW, 0) != 0) wrong = "the PNG's image does not decode";
  }
  const bool deep = opts.format == stm2bmp::picture_format::png16;
  const bytes& rows = deep ? level : temp;
  const std::size_t row = deep ? 2 * p : p;
  if (wrong.empty() && (ihdr.width != p || ihdr.height != l || size != row * l)) wrong = "the PNG has the wrong size";
  for (std::size_t y = 0; wrong.empty() && y < l; ++y)
    if (!std::equal(image.begin() + static_cast<std::ptrdiff_t>(y * row), image.begin() + static_cast<std::ptrdiff_t>((y + 1) * row),
                    rows.begin() + static_cast<std::ptrdiff_t>((l - 1 - y) * row)))
      wrong = deep ? "a PNG row is not level.bin's" : "a PNG row is not temp.bin's";
  spng_plte plte{};
  const bool indexed = !deep && opts.palette != stm2bmp::palette_name::grey;
  if (wrong.empty() && indexed) {
    if (spng_get_plte(ctx, &plte) != 0 || plte.n_entries != 256) wrong = "the PNG has no palette of 256";
    for (std::size_t g = 0; wrong.empty() && g < 256; ++g)
      if (plte.entries[g].red != colours[g].red || plte.entries[g].green != colours[g].green ||
          plte.entries[g].blue != colours[g].blue)
        wrong = "the PNG's palette is wrong";
  }
  spng_ctx_free(ctx);
  return wrong;
}

// A batch of the case's scan under two numbers: a line a scan on standard
// output, every picture the scan's, and the summary on standard error.
std::string check_batch(const outcome& o, const fs::path& dir, const std::map<std::string, bytes>& inputs,
                        const std::vector<std::string>& numbers, char bias, const stm2bmp::options& opts,
                        bool convertible, std::int16_t points, std::int16_t lines) {
  for (const auto& [name, content] : inputs)
    if (read_file(dir / name) != content) return "input file " + name + " changed";
  const std::string extension = opts.format == stm2bmp::picture_format::bmp     ? ".bmp"
                                : opts.format == stm2bmp::picture_format::png16 ? "-16.png"
                                                                                 : ".png";
  std::string out;
  for (const std::string& n : numbers) {
    const std::string picture = opts.output_dir + "stm" + n + bias + extension;
    out += (convertible ? text::escaped(picture) : text::job_label(n, false, '\0') + ": not converted") + "\n";
    if (!convertible) continue;
    if (const std::string wrong = check_picture(dir, picture, opts, points, lines); !wrong.empty()) return wrong;
  }
  if (o.out != out) return "a batch printed " + o.out;
  if (o.status != (convertible ? 0 : 1)) return "a batch ended with status " + std::to_string(o.status);
  const std::string summary = text::batch_summary(convertible ? numbers.size() : 0, numbers.size(), {}, false);
  if (o.err.find(text::program) != 0) return "a batch without its summary";
  if (convertible && !o.err.ends_with(std::string(text::program) + summary + "\n")) return "a batch's summary: " + o.err;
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
//   5      parameter file length: below 200 the full 64 bytes, else 0 to 39;
//          from 100 to 199 the files written by threads from 1 KiB on; odd,
//          terraces for none and poly:N for rows, N = 1 + (byte / 2) mod 5
//   6      number of dialogue bytes that follow
//   7      the picture: 1|2 the greys (legacy, full, clip:1.5, 1000:30000),
//          4|8 the palette (grey, inverted, gold, viridis), 16|32 the format
//          (bmp, png, png16, bmp), 64 the pictures into the folder "out/",
//          128 a batch of the scan under two numbers (the direction is the
//          first dialogue byte's lowest bit)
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
  if (data[5] >= 100 && data[5] < 200) opts.thread_from = 1024;
  const bool in_batch = (data[7] & 128) != 0;
  std::string input(reinterpret_cast<const char*>(data + 8), talk);
  if (flags & 16) input = "1\n" + input;
  const bytes tail(data + 8 + talk, data + size);

  std::string number = in_batch ? "1" : first_line(input);
  if (number.find('/') != std::string::npos || number.find('\0') != std::string::npos || number.size() > 200)
    number = "1";

  const fs::path dir = fresh_run_folder();
  bytes param(64, 0x5A);
  param[30] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(points) >> 8);
  param[31] = static_cast<std::uint8_t>(points & 0xFF);
  param[34] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(lines) >> 8);
  param[35] = static_cast<std::uint8_t>(lines & 0xFF);
  param.resize(param_size);
  const std::int64_t pixels = points > 0 && lines > 0 ? std::int64_t{points} * lines : 0;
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
  const std::vector<std::string> numbers = in_batch ? std::vector<std::string>{"1", "22"} : std::vector{number};
  std::map<std::string, bytes> inputs;
  for (const std::string& n : numbers) {
    if (!(flags & 1)) inputs["tp" + n] = param;
    if (!(flags & 8)) inputs["tz" + n] = image;
  }
  for (const auto& [name, content] : inputs) write_file(dir / name, content);
  // The pictures' folder, as the command line gives it.
  const std::string folder = opts.output_dir.empty() ? "" : "out/";
  if (!folder.empty()) fs::create_directory(dir / "out");

  const bool convertible = param_size >= 36 && points >= 1 && lines >= 2 && !(flags & 8) && !(flags & 1);
  opts.level = stm2bmp::level_names[flags >> 6 & 3].value;
  if (data[5] % 2 == 1) {
    if (opts.level == stm2bmp::level_method::none) opts.level = stm2bmp::level_method::terraces;
    if (opts.level == stm2bmp::level_method::rows) {
      opts.level = stm2bmp::level_method::poly;
      opts.poly_degree = 1 + data[5] / 2 % 5;
    }
  }
  opts.use = flags & 32 ? stm2bmp::kernels::plain : stm2bmp::kernels::best;
  if (in_batch) {
    const char bias = talk > 0 && (data[8] & 1) ? 'b' : 'f';
    opts.scans = stm2bmp::batch{numbers, false, std::string(1, bias)};
    const outcome o = run_in(dir, "", opts);
    return check_batch(o, dir, inputs, numbers, bias, opts, convertible, points, lines);
  }

  const bool bmp = opts.format == stm2bmp::picture_format::bmp;
  const std::string extension = bmp ? ".bmp" : opts.format == stm2bmp::picture_format::png16 ? "-16.png" : ".png";
  std::set<std::string> allowed{folder + "level.bin", folder + "temp.bin", folder + "stm" + number + "f" + extension,
                                folder + "stm" + number + "b" + extension};
  if (!folder.empty()) allowed.insert("out");
  const outcome o = run_in(dir, input, opts);
  std::map<std::string, std::size_t> sizes;
  std::string picture;
  if (convertible) {
    const std::size_t row = (static_cast<std::size_t>(points) + 3) / 4 * 4;
    // Which picture depends on the key the dialogue ended with; the
    // transcript names it by the path it has.
    for (const char* key : {"b", "f"})
      if (o.out.find(text::saving(folder + "stm" + number + key + extension)) != std::string::npos)
        picture = folder + "stm" + number + key + extension;
    if (!picture.empty()) {
      sizes = {{folder + "level.bin", static_cast<std::size_t>(2 * pixels)},
               {folder + "temp.bin", static_cast<std::size_t>(pixels)}};
      // A PNG's length is its compression's; it must be there.
      sizes[picture] = bmp ? 1078 + row * static_cast<std::size_t>(lines) : 0;
    }
  }
  if (const std::string wrong = check_run(o, dir, inputs, allowed, sizes); !wrong.empty()) return wrong;
  return o.status == 0 ? check_picture(dir, picture, opts, points, lines) : "";
}

namespace {

// Words of the command line a case's bytes stand for: every option and its
// values, numbers of the scans that are there and of one that is not.
const char* const words[] = {
    "--level", "--greys", "--palette", "--format", "--output-dir", "--all", "--help", "--version", "--",
    "edges", "plane", "rows", "none", "terraces", "legacy", "full", "clip", "clip:2", "clip:0.5", "100:2000", "grey",
    "inverted", "gold", "viridis", "bmp", "png", "png16", "out", "out/", "missing", "tp1", "1", "2", "3",
    "f", "b", "-x", "--level=plane", "--greys=", "", "7", "--format=png16", "-3"};

// Every file below `dir` and its contents ("<dir>" for a folder).
std::map<std::string, bytes> snapshot(const fs::path& dir) {
  std::map<std::string, bytes> all;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    all[fs::relative(entry.path(), dir).string()] = entry.is_directory() ? bytes{'<', 'd', '>'} : read_file(entry.path());
  return all;
}

}  // namespace

// A command line case: words split at zero bytes, a word of one byte below
// 0x20 standing for one of `words`, any other taken as it is; parsed and run
// in a folder with two small scans, a broken one and a folder "out", with
// "1\nf" to answer a dialogue.
std::string command_line_case(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string word;
  for (std::size_t i = 0; i <= size && args.size() < 16; ++i) {
    if (i < size && data[i] != 0) {
      word.push_back(static_cast<char>(data[i]));
      continue;
    }
    if (word.size() == 1 && static_cast<unsigned char>(word[0]) < 0x20)
      word = words[static_cast<unsigned char>(word[0]) % std::size(words)];
    args.push_back(word);
    word.clear();
  }
  const fs::path dir = fresh_run_folder();
  const auto scan = [&](const std::string& n, std::int16_t points, std::int16_t lines) {
    bytes param(64, 0);
    param[31] = static_cast<std::uint8_t>(points);
    param[35] = static_cast<std::uint8_t>(lines);
    bytes image(static_cast<std::size_t>(4 * points * lines));
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 37 + n[0]);
    write_file(dir / ("tp" + n), param);
    write_file(dir / ("tz" + n), image);
  };
  scan("1", 5, 3);
  scan("2", 4, 2);
  write_file(dir / "tp3", bytes(20, 1));
  write_file(dir / "tz3", bytes(8, 2));
  fs::create_directory(dir / "out");
  const auto before = snapshot(dir);

  const int in = ::memfd_create("stdin", 0), out = ::memfd_create("stdout", 0), err = ::memfd_create("stderr", 0);
  if (in < 0 || out < 0 || err < 0) std::abort();
  if (::write(in, "1\nf", 3) != 3) std::abort();
  ::lseek(in, 0, SEEK_SET);
  const fs::path home = fs::current_path();
  fs::current_path(dir);
  stm2bmp::console con(in, out, err);
  const int status = stm2bmp::start(con, args);
  fs::current_path(home);
  const std::string said = read_fd(out), complaint = read_fd(err);
  ::close(in);
  ::close(out);
  ::close(err);

  if (status < 0 || status > 2) return "exit status " + std::to_string(status);
  const auto after = snapshot(dir);
  if (status == 2) {
    if (after != before) return "a usage error touched a file";
    if (!said.empty()) return "a usage error printed on standard output";
    if (!complaint.ends_with(std::string(text::try_help) + "\n")) return "a usage error without its hint";
    return "";
  }
  for (const auto& [name, content] : before) {
    const auto now = after.find(name);
    if (now == after.end() || (now->second != content && name.rfind("stm", 0) != 0 && name.rfind("out/stm", 0) != 0))
      return name + " changed or went";
  }
  for (const auto& [name, content] : after) {
    if (before.count(name)) continue;
    const std::string leaf = fs::path(name).filename().string();
    const bool intermediate = leaf == "level.bin" || leaf == "temp.bin";
    const bool ours = (intermediate || leaf.rfind("stm", 0) == 0) && (name == leaf || name == "out/" + leaf);
    if (!ours) return "unexpected file " + name;
    // A picture is named by its path, on a line of its own in a batch.
    const bool named = said.find(text::saving(name)) != std::string::npos || said.find(name + "\n") != std::string::npos;
    if (leaf.rfind("stm", 0) == 0 && !named) return "the transcript does not name " + name + " by its path: " + said;
  }
  return "";
}

std::string dialogue_case(const std::uint8_t* data, std::size_t size) {
  const fs::path dir = fresh_run_folder();
  const outcome o = run_in(dir, std::string(reinterpret_cast<const char*>(data), size));
  if (o.status != 1) return "a dialogue with no scan files ended with status " + std::to_string(o.status);
  if (fs::directory_iterator(dir) != fs::directory_iterator()) return "a dialogue with no scan files left a file";
  return check_run(o, dir, {}, {}, {});
}

}  // namespace fuzz

namespace fuzz {

// What a scan file's run says: one line for its picture on standard output
// and only its warnings on standard error; nothing on standard output and a
// reason on standard error if it failed.
std::string check_scan_file_run(const outcome& o, const std::string& name, const std::string& picture) {
  const std::string warning = std::string(text::program) + text::escaped(name) + ": warning: ";
  const std::string note = std::string(text::program) + text::escaped(name) + ": note: ";
  if (o.status == 0) {
    if (!o.out.starts_with(text::escaped(name) + ": ") || !o.out.ends_with(" -> " + picture + "\n") ||
        std::count(o.out.begin(), o.out.end(), '\n') != 1)
      return "a scan file's line: " + o.out;
    for (std::size_t at = 0; at < o.err.size(); at = o.err.find('\n', at) + 1)
      if (o.err.compare(at, warning.size(), warning) != 0 && o.err.compare(at, note.size(), note) != 0)
        return "status 0 with an error: " + o.err;
    return "";
  }
  if (o.status != 1) return "exit status " + std::to_string(o.status);
  if (!o.out.empty()) return "a failed scan file's run printed " + o.out;
  if (!o.err.starts_with(text::program) || !o.err.ends_with("\n")) return "status 1 without a reason";
  return "";
}

// A scan file case: the first byte chooses the run (bit 0 the name, 1 the
// direction, 2-3 the levelling, 4 the 16-bit PNG, 5 the current channel (a
// MATRIX image's down frame), 6
// the threaded passes, 7 poly:N instead, N = 2 + bits 2-3, or auto for
// 3), the rest is a scan file whose format its own first bytes tell. Its
// picture, level.bin and temp.bin (kept) are checked as a conversion's; the
// heights span 0 to 65535 (or are all 0) whatever the levelling; a refused
// file leaves no picture.
std::string scan_file_case(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return "";
  const std::uint8_t choice = data[0];
  bytes file(data + 1, data + size);
  const fs::path dir = fresh_run_folder();
  // The name does not choose the format, but for a MATRIX image (its
  // channel, Z or I, and its parameter file beside it: the case's bytes from
  // the parameter file's first bytes on).
  const std::string_view matrix = "ONTMATRX0101TLKB", log_start = "ONTMATRX0101ATEM";
  const bool is_matrix = file.size() >= matrix.size() && std::equal(matrix.begin(), matrix.end(), file.begin());
  std::map<std::string, bytes> inputs;
  if (is_matrix) {
    const auto log = std::search(file.begin() + 1, file.end(), log_start.begin(), log_start.end());
    if (log != file.end()) inputs["scan_0001.mtrx"] = bytes(log, file.end());
    file.erase(log, file.end());
  }
  const std::string stem = is_matrix ? (choice & 1 ? "scan--1_1.I" : "scan--1_1.Z") : "scan";
  const std::string name = is_matrix ? stem + "_mtrx" : choice & 1 ? "scan.dat" : "scan.sxm";
  inputs[name] = file;
  for (const auto& [input, content] : inputs) write_file(dir / input, content);
  stm2bmp::options opts;
  const char bias = choice & 2 ? 'b' : 'f';
  opts.scans = stm2bmp::batch{{name}, false, std::string(1, bias)};
  opts.level_given = opts.greys_given = true;
  constexpr stm2bmp::level_method methods[] = {stm2bmp::level_method::none, stm2bmp::level_method::plane,
                                               stm2bmp::level_method::terraces, stm2bmp::level_method::edges};
  opts.level = methods[choice >> 2 & 3];
  if (choice & 128) {
    opts.level = (choice >> 2 & 3) == 3 ? stm2bmp::level_method::automatic : stm2bmp::level_method::poly;
    opts.poly_degree = 2 + (choice >> 2 & 3);
  }
  const bool deep = choice & 16;
  opts.format = deep ? stm2bmp::picture_format::png16 : stm2bmp::picture_format::png;
  opts.format_given = true;
  if (choice & 32) opts.channel = is_matrix ? stem.substr(stem.size() - 1) + " down" : "current";
  opts.keep_intermediates = true;
  if (choice & 64) opts.thread_from = 64;  // the threaded passes, on small planes
  const outcome o = run_in(dir, "", opts);
  const std::string picture = stem + bias + (deep ? "-16.png" : ".png");
  std::map<std::string, std::size_t> sizes;
  if (o.status == 0) sizes[picture] = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string file = fs::relative(entry.path(), dir).string();
    if (!inputs.contains(file) && file != "level.bin" && file != "temp.bin" && file != picture)
      return "unexpected file " + file;
  }
  for (const auto& [input, content] : inputs)
    if (read_file(dir / input) != content) return "the scan file " + input + " changed";
  if (const std::string wrong = check_scan_file_run(o, name, picture); !wrong.empty()) return wrong;
  if (o.status != 0) return fs::exists(dir / picture) ? "a refused scan file left a picture" : "";
  const bytes png = read_file(dir / picture);
  if (png.size() < 24) return "the picture is too short for its header";
  const auto be32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(png[at]) << 24 | static_cast<std::uint32_t>(png[at + 1]) << 16 |
           static_cast<std::uint32_t>(png[at + 2]) << 8 | png[at + 3];
  };
  const std::uint32_t width = be32(16), height = be32(20);
  if (width < 1 || width > 32767 || height < 2 || height > 32767) return "the picture has a size no scan has";
  const auto points = static_cast<std::int16_t>(width), lines = static_cast<std::int16_t>(height);
  if (const std::string wrong = check_picture(dir, picture, opts, points, lines); !wrong.empty()) return wrong;
  {
    const bytes level = read_file(dir / "level.bin");
    std::uint16_t lo = 65535, hi = 0;
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
      const auto v = static_cast<std::uint16_t>(level[i] << 8 | level[i + 1]);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    if (lo != 0 || (hi != 65535 && hi != 0)) return "the heights do not span 0 to 65535";
  }
  return "";
}

}  // namespace fuzz
