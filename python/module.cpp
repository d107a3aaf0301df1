// stm2bmp._core: the converter's stages for Python, on numpy arrays. The
// options are the command line's, parsed by its own parser, so that every
// choice means what it means there and every refusal says what it says
// there. Heavy calls let go of the interpreter's lock.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "batch.h"
#include "command_line.h"
#include "conversion.h"
#include "formats/scan_file.h"
#include "formats/scan_format.h"
#include "formats/scan_formats.h"
#include "io/errors.h"
#include "io/file_reader.h"
#include "io/memory_file.h"
#include "memory/levelling.h"
#include "memory/pictures.h"
#include "memory/reading.h"
#include "messages.h"
#include "named.h"

namespace py = pybind11;
using namespace stm2bmp;

namespace {

using heights_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The command line's options of `args`; its refusal as a ValueError.
options parsed(const std::vector<std::string>& args) {
  try {
    const request r = parse_command_line(args);
    if (const auto* o = std::get_if<options>(&r)) return *o;
  } catch (const usage_error& e) {
    throw py::value_error(e.reason);
  }
  throw py::value_error("no options");
}

std::pair<std::int64_t, std::int64_t> shape_of(const heights_array& a) {
  if (a.ndim() != 2) throw py::value_error("heights are a two-dimensional array (rows, samples), not one of " +
                                           std::to_string(a.ndim()) + " dimensions");
  return {a.shape(1), a.shape(0)};  // points, lines
}

// A fresh array of lines x points heights for the module to fill and hand
// back. Its memory is mapped for it alone, in huge pages where the system
// gives them: a 4096 x 4096 array is 128 MiB, and filling it page by page
// of 4 KiB costs some 30 ms of faults (and as much again to give it back),
// against a few ms in pages of 2 MiB. Owned by the array: given back when
// the last view of it goes. Needs the interpreter's lock.
heights_array fresh_heights(std::int64_t lines, std::int64_t points) {
  const auto bytes = static_cast<std::size_t>(lines * points) * sizeof(double);
  if (bytes == 0) return heights_array({lines, points});
  auto memory = std::make_unique<scratch_memory>(bytes, "an array of heights");
  auto* at = reinterpret_cast<double*>(memory->bytes().data());
  const py::capsule owner(memory.get(), [](void* m) { delete static_cast<scratch_memory*>(m); });
  memory.release();  // the capsule's now
  return heights_array({lines, points}, {points * std::int64_t{sizeof(double)}, std::int64_t{sizeof(double)}}, at,
                       owner);
}

py::list channels_of(const scan_header& h) {
  py::list channels;
  for (const scan_channel& c : h.channels) {
    py::dict d;
    d["name"] = c.name;
    d["unit"] = c.unit;
    d["directions"] = std::string(c.forward && c.backward ? "fb" : c.forward ? "f" : "b");
    channels.append(d);
  }
  return channels;
}

py::dict header_dict(const scan_in_memory& s) {
  const scan_header& h = s.header;
  py::dict d;
  d["format"] = std::string(format_name(h.kind));
  d["samples"] = h.samples;
  d["lines"] = h.lines;
  d["width"] = h.width;
  d["height"] = h.height;
  d["size_unit"] = h.size_unit;
  d["direction"] = h.direction;
  d["channels"] = channels_of(h);
  d["lines_scanned"] = s.lines_scanned;
  py::list meta;
  for (const auto& [key, value] : h.meta) meta.append(py::make_tuple(key, value));
  d["meta"] = meta;
  return d;
}

py::dict read_plane(const std::string& path, const std::string& channel, char bias) {
  py::object heights;
  scan_in_memory scan;
  {
    py::gil_scoped_release free;
    scan = read_scan_heights(path, channel, bias, [&](const scan_in_memory& s) {
      py::gil_scoped_acquire held;
      heights_array made = fresh_heights(s.summary.kept_lines, s.sized.samples);
      heights = made;
      return made.mutable_data();
    });
  }
  py::dict d = header_dict(scan);
  const scan_channel& c = scan.header.channels[scan.choice.channel];
  // The plane's own sizes, where its channel has them.
  d["samples"] = scan.sized.samples;
  d["lines"] = scan.sized.lines;
  d["width"] = scan.sized.width;
  d["height"] = scan.sized.height;
  d["size_unit"] = scan.sized.size_unit;
  d["heights"] = heights;
  d["channel"] = c.name;
  d["unit"] = c.unit;
  // What level() needs to take the heights back to the stored values.
  d["scale"] = scan.worth;
  d["whole"] = scan.whole;
  d["origin"] = scan.origin;
  d["backward"] = scan.choice.backward;
  d["nonfinite"] = scan.summary.nonfinite;
  d["warnings"] = scan.warnings;
  return d;
}

py::dict info(const std::string& path) {
  scan_in_memory scan;
  {
    py::gil_scoped_release free;
    scan = describe_scan(path);
  }
  return header_dict(scan);
}

py::tuple level_array(const heights_array& in, const std::vector<std::string>& args, double stored_scale,
                      bool stored_whole, double stored_origin) {
  const auto [points, lines] = shape_of(in);
  const options o = parsed(args);
  level_request request{o.level, o.use, false, o.thread_from};
  request.degree = o.poly_degree;
  request.fit_span = true;
  heights_array out = fresh_heights(lines, points);
  heights_levelled done;
  {
    const double* from = in.data();
    double* to = out.mutable_data();
    py::gil_scoped_release free;
    done = level_heights(from, points, lines, request, {stored_scale, stored_whole, stored_origin}, to);
  }
  py::dict report;
  report["levelling"] = level_text(o.level, o.poly_degree, done.report.chose);
  report["z_span"] = done.z_span;
  report["masked"] = done.masked;
  report["rounds"] = done.rounds;
  return py::make_tuple(out, report);
}

void picture(const heights_array& h, const std::string& path, const std::vector<std::string>& args,
             const py::dict& source) {
  const auto [points, lines] = shape_of(h);
  const options o = parsed(args);
  picture_source s;
  s.scan = source["name"].cast<std::string>();
  s.bias = source["bias"].cast<std::string>() == "b" ? 'b' : 'f';
  s.levelling = source["levelling"].cast<std::string>();
  if (!source["width"].is_none()) {
    physical_scale scale{source["channel"].cast<std::string>(), source["unit"].cast<std::string>()};
    scale.width = source["width"].cast<double>();
    scale.height = source["height"].cast<double>();
    scale.size_unit = source["size_unit"].cast<std::string>();
    s.scale = scale;
  }
  for (const py::handle pair : source["meta"]) {
    const auto t = pair.cast<py::tuple>();
    s.meta.emplace_back(t[0].cast<std::string>(), t[1].cast<std::string>());
  }
  const stored_values stored{source["stored_scale"].cast<double>(), source["stored_whole"].cast<bool>(),
                             source["stored_origin"].cast<double>()};
  const double* from = h.data();
  py::gil_scoped_release free;
  write_heights_picture(from, points, lines, o, s, path, stored);
}

// What a file in memory holds.
std::string contents(int fd) {
  std::string text(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  if (!text.empty() && ::pread(fd, text.data(), text.size(), 0) < 0) text.clear();
  return text;
}

py::dict convert(const std::string& path, const std::vector<std::string>& args, char bias) {
  const options o = parsed(args);
  const options settings = for_scan_file(o);
  const answers a{path, bias};
  // What the run says goes into files in memory: its warnings, one a line.
  const owned_fd out(open_in_memory("standard output")), err(open_in_memory("standard error"));
  scan_names n;
  {
    py::gil_scoped_release free;
    n = names_of(a, settings, true);
    console con(-1, out.get(), err.get());
    // Its warnings name the scan as the command line's do.
    convert_scan(con, a, n, settings, {false, text::job_label(path, true, '\0') + ": ", {}});
  }
  py::list warnings;
  const std::string said = contents(err.get());
  for (std::size_t at = 0; at < said.size();) {
    const std::size_t end = std::min(said.find('\n', at), said.size());
    if (end > at) warnings.append(said.substr(at, end - at));
    at = end + 1;
  }
  py::dict d;
  d["picture"] = n.picture;
  d["warnings"] = warnings;
  return d;
}

// Why a batch passes the file `path` of the working folder by, as --all
// says it; None for a scan (or a file that cannot be opened, whose
// conversion says why).
py::object passed_by(const std::string& path) {
  std::optional<file_reader> in;
  try {
    in.emplace(path, text::image_open, std::size_t{4096});
  } catch (const open_failure&) {
    return py::none();
  }
  const file_identity is = identify_scan_file(*in);
  if (is.format == nullptr) return py::str(text::skipped(path, is.what));
  // As --all: another scan's .gwy picture is passed by, as that batch
  // passes it by in the working folder.
  if (const std::optional<std::string> picture = named_as_a_picture(path)) return py::str(*picture);
  return py::none();
}

std::vector<std::string> scan_endings() {
  std::vector<std::string> endings;
  for (const scan_format* f : scan_formats())
    for (std::string_view e : f->endings)
      if (std::find(endings.begin(), endings.end(), e) == endings.end()) endings.emplace_back(e);
  return endings;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "stm2bmp's stages on numpy arrays; use the stm2bmp package, which documents them";
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const open_failure& e) {
      // What stands in the file's place, or why it cannot be opened; the
      // fixed message where there is nothing more to say.
      PyErr_SetString(PyExc_OSError, e.detail().empty() ? e.what() : e.detail().c_str());
    } catch (const run_error& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });
  m.def("read", &read_plane, py::arg("path"), py::arg("channel"), py::arg("bias"));
  m.def("info", &info, py::arg("path"));
  m.def("level", &level_array, py::arg("heights"), py::arg("args"), py::arg("stored_scale"), py::arg("stored_whole"),
        py::arg("stored_origin"));
  m.def("picture", &picture, py::arg("heights"), py::arg("path"), py::arg("args"), py::arg("source"));
  m.def("convert", &convert, py::arg("path"), py::arg("args"), py::arg("bias"));
  m.def("scan_endings", &scan_endings);
  m.def("passed_by", &passed_by, py::arg("path"));
  m.attr("version") = std::string(STM2BMP_VERSION);
}
