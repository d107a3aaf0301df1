// The batch: its scans found and told apart, converted one after the other.
#include "batch.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conversion.h"
#include "formats/scan_file.h"
#include "io/errors.h"
#include "io/file_reader.h"
#include "io/folder.h"
#include "io/safe_open.h"
#include "messages.h"

namespace stm2bmp {
namespace {

// Natural order: runs of digits compare as numbers, so 2 comes before 10.
bool natural_less(const std::string& a, const std::string& b) {
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      // Leading zeros do not count; then the longer number is the larger.
      std::size_t si = i, sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      const std::string_view x(a.data() + si, ei - si), y(b.data() + sj, ej - sj);
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  return a < b;  // equal but for leading zeros: any fixed order
}

// A scan of a batch: an image number or a scan file.
struct batch_scan {
  std::string name;
  bool scan_file = false;
};

// Whether a file named as scan files are holds a scan: what its first bytes
// say. One that cannot be opened is taken, and its conversion says why.
bool holds_a_scan(console& con, const std::string& file) {
  std::optional<file_reader> in;
  try {
    in.emplace(file, text::image_open, std::size_t{4096});
  } catch (const open_failure&) {
    return true;
  }
  const file_identity is = identify_scan_file(*in);
  if (is.format == nullptr) con.report(text::skipped(file, is.what));
  return is.format != nullptr;
}

// Every N with both tp<N> and tz<N> in the working folder, in natural
// order, whatever they are: one that cannot be converted is reported; then
// every scan file (*.sxm, *.dat, any case) that holds a scan, in natural
// order too. The others (a spectrum beside the scans, say) are skipped,
// with a word each.
std::vector<batch_scan> scans_here(console& con) {
  std::vector<std::string> numbers, files;
  for (const std::string& name : folder_names(".")) {
    if (name.size() > 2 && name.compare(0, 2, "tp") == 0 && something_at("tz" + name.substr(2)))
      numbers.push_back(name.substr(2));
    else if (is_scan_operand(name))
      files.push_back(name);
  }
  std::sort(numbers.begin(), numbers.end(), natural_less);
  std::sort(files.begin(), files.end(), natural_less);
  std::vector<batch_scan> scans;
  for (const std::string& n : numbers) scans.push_back({n, false});
  for (const std::string& f : files)
    if (holds_a_scan(con, f)) scans.push_back({f, true});
  return scans;
}

using identity = std::pair<std::uint64_t, std::uint64_t>;  // as folder_identity gives it; {0, 0}: none

// The scans the operands name, each once: an operand given again, or a scan
// file given again under another name (the same file into the same picture),
// is converted once, with a warning.
std::vector<batch_scan> distinct_scans(console& con, const std::vector<std::string>& operands) {
  std::vector<batch_scan> scans;
  std::set<std::string> given, warned;
  std::map<std::pair<identity, std::string>, std::string> files;  // file and stem: the first name given
  for (const std::string& operand : operands) {
    if (!given.insert(operand).second) {
      if (warned.insert(operand).second) con.report(text::given_again(operand));
      continue;
    }
    const bool file = is_scan_operand(operand);
    if (const identity id = file ? folder_identity(operand) : identity{}; id != identity{}) {
      const auto [first, fresh] = files.try_emplace({id, stem_of(operand)}, operand);
      if (!fresh) {
        con.report(text::same_file_again(operand, first->second));
        continue;
      }
    }
    scans.push_back({operand, file});
  }
  return scans;
}

// The pictures of a batch, each the first scan's that names it, so that no
// scan writes over an earlier scan's picture: by its path, and by the file
// there once that scan has run (where the file system folds case, or two
// names are hard links of one file, two paths are one picture).
class batch_pictures {
 public:
  // The scan that has `picture` already, as scan_label names it; none if no
  // earlier scan has it.
  std::optional<std::string> owner(const std::string& picture) const {
    if (const auto at = paths_.find(picture); at != paths_.end()) return at->second;
    if (const auto at = files_.find(folder_identity(picture)); at != files_.end()) return at->second;
    return std::nullopt;
  }
  // `picture` is `scan`'s from now on, whether or not the scan converts.
  void claim(const std::string& picture, const std::string& scan) { paths_.emplace(picture, scan); }
  // The scan that claimed `picture` has run: the file there is its too.
  void settle(const std::string& picture) {
    if (const identity id = folder_identity(picture); id != identity{}) files_.emplace(id, paths_.at(picture));
  }

 private:
  std::map<std::string, std::string> paths_;
  std::map<identity, std::string> files_;
};

// One conversion of a batch: a scan in one direction.
struct job {
  batch_scan scan;
  char bias;
};

// What a finished conversion says on standard output: a pair's picture by
// its name, as a batch of pairs has always said it; a scan file's with what
// it shows.
std::string line_of(const batch_scan& scan, const scan_names& n, const converted& c) {
  const std::string picture = text::escaped(n.picture);
  if (!scan.scan_file || !c.source.scale) return picture;
  const physical_scale& s = *c.source.scale;
  return text::picture_made(scan.name, s.channel, c.source.bias, c.points, c.lines, s.width, s.height,
                            c.source.levelling, picture, s.size_unit);
}

// Converts one job; the reason it failed, if it did. `pictures` keeps the
// batch from writing a picture twice.
std::optional<std::string> convert_job(console& con, const job& j, const options& settings, const voice& v,
                                       batch_pictures& pictures, const std::string& label) {
  const answers a{j.scan.name, j.bias};
  const bool file = j.scan.scan_file;
  std::string picture;  // once claimed
  std::optional<std::string> failure;
  try {
    const options s = file ? for_scan_file(settings) : settings;
    const scan_names n = names_of(a, s, file);
    if (const std::optional<std::string> earlier = pictures.owner(n.picture)) {
      // Refused before it writes anything, so the earlier scan's files stay.
      const std::string reason = text::picture_taken(n.picture, *earlier);
      con.report(label + ": " + reason + "; not converted");
      throw run_error(reason);
    }
    pictures.claim(n.picture, text::scan_label(a.stmnum, file));
    picture = n.picture;
    const converted c = convert_scan(con, a, n, s, v);
    con.print(line_of(j.scan, n, c) + "\n");
  } catch (const open_failure& e) {
    // What is in the file's place, or why it cannot be opened, says more
    // than the fixed message, which names no file.
    failure = e.detail().empty() ? text::first_line(e.what()) : e.detail();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!picture.empty()) pictures.settle(picture);
  return failure;
}

}  // namespace

// Many scans, one after the other: a line each on standard output, then one
// summary of those not converted on standard error. One operand alone
// (a scan file, or a scan in both directions) is no batch to sum up: a
// failure's reason goes to standard error as it comes. 0 if all were
// converted.
int convert_batch(console& con, const options& settings) {
  const batch& b = *settings.scans;
  const std::vector<batch_scan> scans = b.all ? scans_here(con) : distinct_scans(con, b.numbers);
  if (scans.empty()) {
    con.report(text::no_scans);
    return 1;
  }
  std::vector<job> jobs;
  for (const batch_scan& scan : scans)
    for (const char bias : b.directions) jobs.push_back({scan, bias});
  const bool single = !b.all && b.numbers.size() == 1, both = b.directions.size() > 1;
  const auto locks = lock_folders(con, settings.output_dir);
  std::vector<std::string> failed;  // a failed_line each
  batch_pictures pictures;
  const std::size_t total = jobs.size();
  for (std::size_t i = 0; i < total; ++i) {
    const job& j = jobs[i];
    const std::string label = text::job_label(j.scan.name, j.scan.scan_file, both ? j.bias : '\0');
    const voice v{false, label + ": ", total > 1 ? text::scan_of(i + 1, total) : std::string()};
    const std::optional<std::string> failure = convert_job(con, j, settings, v, pictures, label);
    if (!failure) continue;
    failed.push_back(text::failed_line(label, j.scan.name, *failure));
    if (single) {
      con.report(failed.back());
    } else {
      // One line a scan on standard output, whatever its name holds.
      con.print(label + ": not converted\n");
    }
  }
  if (!single) con.report(text::batch_summary(total - failed.size(), total, failed, both));
  return failed.empty() ? 0 : 1;
}

}  // namespace stm2bmp
