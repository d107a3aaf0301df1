// The batch: its scans found and told apart, converted side by side where
// that does what one after the other does, else one after the other.
#include "batch.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch_checks.h"
#include "batch_intermediates.h"
#include "batch_reports.h"
#include "conversion.h"
#include "formats/matrix.h"
#include "formats/scan_file.h"
#include "io/cpus.h"
#include "io/errors.h"
#include "io/file_reader.h"
#include "io/folder.h"
#include "io/paths.h"
#include "io/safe_open.h"
#include "io/written_table.h"
#include "messages.h"
#include "noting_console.h"
#include "recorded_console.h"
#include "scan_files.h"
#include "side_by_side.h"
#include "workers.h"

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

// The names the .gwy pictures of the scans of a folder have in either
// direction, each with its scan as scan_label names it.
std::map<std::string, std::string> gwy_pictures(const folder_scans& scans) {
  options gwy;
  gwy.format = picture_format::gwy;
  std::map<std::string, std::string> pictures;
  for (const bool scan_file : {false, true})
    for (const std::string& scan : scan_file ? scans.files : scans.numbers)
      for (const char bias : {'f', 'b'})
        pictures.emplace(names_of({scan, bias}, gwy, scan_file).picture, text::scan_label(scan, scan_file));
  return pictures;
}

// Every N with both tp<N> and tz<N> in the working folder, in natural
// order, whatever they are: one that cannot be converted is reported; then
// every scan file (*.sxm, *.dat, any case) that holds a scan, in natural
// order too. The others (a spectrum beside the scans, say, or a .gwy file
// named as another scan's .gwy picture) are skipped, with a word each.
std::vector<batch_scan> scans_here(console& con) {
  const folder_scans here = scans_in_folder();
  std::vector<batch_scan> scans;
  for (const std::string& n : here.numbers) scans.push_back({n, false});
  const std::map<std::string, std::string> pictures = gwy_pictures(here);
  for (const std::string& f : here.files) {
    if (const auto picture = pictures.find(f); picture != pictures.end()) {
      con.report(text::skipped_picture(f, picture->second));
      continue;
    }
    if (holds_a_scan(con, f)) scans.push_back({f, true});
  }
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
  std::string label;  // as the batch's lines name it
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

// What the batch settles for a job before it runs: its options and the
// names of its files, or why it is not converted.
struct plan {
  options settings;
  std::optional<scan_names> names;  // its picture claimed
  std::string taken;                // the picture is an earlier scan's: why it is refused
  std::optional<std::string> failure;
};

// The plan of `j`, whose picture becomes its own unless an earlier scan of
// the batch has it (`pictures`).
plan plan_job(const job& j, const options& settings, batch_pictures& pictures) {
  plan p{j.scan.scan_file ? for_scan_file(settings) : settings, {}, {}, {}};
  try {
    scan_names n = names_of({j.scan.name, j.bias}, p.settings, j.scan.scan_file);
    if (const std::optional<std::string> earlier = pictures.owner(n.picture)) {
      // Refused before it writes anything, so the earlier scan's files stay.
      p.taken = text::picture_taken(n.picture, *earlier);
      p.failure = p.taken;
      return p;
    }
    pictures.claim(n.picture, text::scan_label(j.scan.name, j.scan.scan_file));
    p.names = std::move(n);
  } catch (const std::exception& e) {
    p.failure = e.what();
  }
  return p;
}

// Converts the job `p` plans, speaking on `con` as `v` says; with `held`,
// beside others. The reason it failed, if it did, after its line: a scan
// not converted has one on standard output too, whatever its name holds,
// or, `single` (the one operand of a run in both directions), its reason
// on standard error as it comes. With `reports`, a picture made gets its
// row and card in `reported`, its thumbnail written.
std::optional<std::string> convert_job(console& con, const job& j, const plan& p, const voice& v, bool single,
                                       held_intermediates* held, const batch_reports* reports = nullptr,
                                       std::optional<reported_picture>* reported = nullptr) {
  std::optional<std::string> failure = p.failure;
  if (!p.taken.empty()) con.report(j.label + ": " + p.taken + "; not converted");
  if (p.names) {
    try {
      if (reports != nullptr && reports->any()) {
        // Its warnings kept for its row as they are said.
        noting_console noting(con, v.who);
        const converted c = convert_scan(noting, {j.scan.name, j.bias}, *p.names, p.settings, v, held);
        *reported = reports->report(j.scan.name, *p.names, c, noting.noted());
        con.print(line_of(j.scan, *p.names, c) + "\n");
      } else {
        const converted c = convert_scan(con, {j.scan.name, j.bias}, *p.names, p.settings, v, held);
        con.print(line_of(j.scan, *p.names, c) + "\n");
      }
    } catch (const open_failure& e) {
      // What is in the file's place, or why it cannot be opened, says more
      // than the fixed message, which names no file.
      failure = e.detail().empty() ? text::first_line(e.what()) : e.detail();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!failure) return failure;
  failure = text::failed_line(j.label, j.scan.name, *failure);
  if (single) {
    con.report(*failure);
  } else {
    con.print(j.label + ": not converted\n");
  }
  return failure;
}

// How a job speaks: its label before each warning, and which of the batch's
// jobs it is on the progress line.
voice voice_of(const job& j, std::size_t i, std::size_t total) {
  return {false, j.label + ": ", total > 1 ? text::scan_of(i + 1, total) : std::string()};
}

// What became of a batch's jobs.
struct outcome {
  std::vector<std::string> failed;  // the failed_line of each job that failed, in their order
  bool left = true;                 // level.bin and temp.bin are left as the last jobs wrote them
};

// One job after the other, as a batch has always run: each job's picture is
// claimed as its turn comes, after the earlier ones have run.
outcome one_at_a_time(console& con, const std::vector<job>& jobs, const options& settings, bool single,
                      batch_reports& reports) {
  outcome o;
  batch_pictures pictures;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const plan p = plan_job(jobs[i], settings, pictures);
    std::optional<reported_picture> reported;
    const std::optional<std::string> failure =
        convert_job(con, jobs[i], p, voice_of(jobs[i], i, jobs.size()), single, nullptr, &reports, &reported);
    if (reported) reports.add(*reported);
    if (p.names) pictures.settle(p.names->picture);
    if (failure) o.failed.push_back(*failure);
  }
  return o;
}

// The most conversions a batch runs side by side, whatever -j says: each
// writes two files at once at most, and every file being written has a slot
// in the table that a fatal signal's cut walks.
constexpr unsigned most_side_by_side = 64;
static_assert(2 * most_side_by_side <= static_cast<unsigned>(written_table::slots));

// The files of the job `p` plans, for the look before going side by side.
job_files files_of(const plan& p) {
  job_files f;
  if (!p.names) return f;
  const scan_names& n = *p.names;
  f.reads.push_back(n.stm);
  if (!n.param.empty()) f.reads.push_back(n.param);
  // An Omicron MATRIX image reads its parameter file beside it too.
  if (n.scan_file)
    if (std::string beside = matrix_names_of(n.stm).parameters; !beside.empty()) f.reads.push_back(std::move(beside));
  f.picture = n.picture;
  f.intermediates = !n.scan_file || p.settings.keep_intermediates;
  return f;
}

// The jobs side by side on `workers` threads, if they do there what they do
// one after the other (batch_checks.h); each job's lines said in its turn,
// level.bin and temp.bin named at the end. Nothing if the jobs must run one
// at a time.
std::optional<outcome> side_by_side(console& con, const std::vector<job>& jobs, const options& settings, bool single,
                                    unsigned workers, batch_reports& reports) {
  // Every picture claimed at once: with nothing written yet, each is claimed
  // as it would be in its turn, since no two pictures or files read may be
  // one file (else the jobs run one at a time).
  batch_pictures pictures;
  std::vector<plan> plans;
  std::vector<job_files> files;
  for (const job& j : jobs) {
    plans.push_back(plan_job(j, settings, pictures));
    files.push_back(files_of(plans.back()));
  }
  const std::string level = paths::in_folder(settings.output_dir, level_file),
                    temp = paths::in_folder(settings.output_dir, temp_file);
  const std::optional<std::vector<file_id>> read = side_by_side_alike(files, level, temp, settings.output_dir);
  if (!read) return std::nullopt;

  const std::size_t total = jobs.size();
  shared_console screen(con);
  std::vector<std::unique_ptr<recorded_console>> said(total);
  std::vector<std::optional<std::string>> failures(total);
  std::vector<std::optional<reported_picture>> reported(total);  // each added in its turn
  std::vector<held_intermediates> held(workers);  // each thread's
  latest_intermediates latest;
  {
    const processors_shared share(workers);
    run_side_by_side(
        total, workers,
        [&](std::size_t i, unsigned w) {
          recorded_console& rec = *(said[i] = std::make_unique<recorded_console>(screen, i));
          held[w].level_opened = held[w].temp_opened = false;
          failures[i] =
              convert_job(rec, jobs[i], plans[i], voice_of(jobs[i], i, total), single, &held[w], &reports, &reported[i]);
          latest.ran(i, held[w]);
        },
        [&](std::size_t i) {
          if (!said[i]) return;  // it could not even be started
          said[i]->say();
          said[i].reset();
          if (reported[i]) reports.add(*reported[i]);
          reported[i].reset();
        });
  }
  outcome o;
  for (const std::optional<std::string>& f : failures)
    if (f) o.failed.push_back(*f);
  // What the last job to open each wrote, under its name, as the jobs one
  // after the other would have left it. Looked at before the jobs ran, it
  // fails only where something else changed it meanwhile.
  for (const bool t : {false, true}) {
    if (!latest.any(t)) continue;
    try {
      latest.leave(t, t ? temp : level, *read);
    } catch (const open_failure& e) {
      con.report(e.detail().empty() ? text::first_line(e.what()) : e.detail());
      o.left = false;
    } catch (const std::exception& e) {
      con.report(e.what());
      o.left = false;
    }
  }
  return o;
}

}  // namespace

folder_scans scans_in_folder() {
  folder_scans here;
  for (const std::string& name : folder_names(".")) {
    if (name.size() > 2 && name.compare(0, 2, "tp") == 0 && something_at("tz" + name.substr(2)))
      here.numbers.push_back(name.substr(2));
    else if (is_scan_operand(name))
      here.files.push_back(name);
  }
  std::sort(here.numbers.begin(), here.numbers.end(), natural_less);
  std::sort(here.files.begin(), here.files.end(), natural_less);
  return here;
}

std::optional<std::string> named_as_a_picture(const std::string& file) {
  const std::map<std::string, std::string> pictures = gwy_pictures(scans_in_folder());
  if (const auto picture = pictures.find(file); picture != pictures.end())
    return text::skipped_picture(file, picture->second);
  return std::nullopt;
}

// Many scans, side by side where they may be: a line each on standard
// output, in their order, then one summary of those not converted on
// standard error. One operand alone (a scan file, or a scan in both
// directions) is no batch to sum up: a failure's reason goes to standard
// error as it comes. 0 if all were converted.
int convert_batch(console& con, const options& settings) {
  const batch& b = *settings.scans;
  const std::vector<batch_scan> scans = b.all ? scans_here(con) : distinct_scans(con, b.numbers);
  if (scans.empty()) {
    con.report(text::no_scans);
    return 1;
  }
  const bool single = !b.all && b.numbers.size() == 1, both = b.directions.size() > 1;
  std::vector<job> jobs;
  for (const batch_scan& scan : scans)
    for (const char bias : b.directions)
      jobs.push_back({scan, bias, text::job_label(scan.name, scan.scan_file, both ? bias : '\0')});
  const auto locks = lock_folders(con, settings.output_dir);
  // The table and the contact sheet begin before the first scan; a batch
  // that cannot write them converts nothing.
  std::optional<batch_reports> reports;
  try {
    reports.emplace(settings);
  } catch (const open_failure& e) {
    con.report(e.detail().empty() ? text::first_line(e.what()) : e.detail());
    return 1;
  }
  const std::size_t total = jobs.size();
  const unsigned asked = settings.jobs > 0 ? settings.jobs : usable_cpus();
  const auto workers = static_cast<unsigned>(std::min<std::size_t>({asked, most_side_by_side, total}));
  std::optional<outcome> o;
  if (workers > 1) o = side_by_side(con, jobs, settings, single, workers, *reports);
  if (!o) o = one_at_a_time(con, jobs, settings, single, *reports);
  bool reported = true;
  try {
    reports->finish();
  } catch (const std::exception& e) {
    con.report(e.what());
    reported = false;
  }
  if (!single) con.report(text::batch_summary(total - o->failed.size(), total, o->failed, both));
  return o->failed.empty() && o->left && reported ? 0 : 1;
}

}  // namespace stm2bmp
