// Every text the program shows, in the order a run shows them, so the whole
// voice of the program reads in one file. "\n" starts a new line; the
// failed-open texts end without one, as they always have. Texts that carry a
// name or a number are small functions of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stm2bmp::text {

inline constexpr std::string_view banner = "STM to Windows conversion program Version 7\n\n";
inline constexpr std::string_view number_prompt = "\nEnter STM image file number: ";
inline constexpr std::string_view direction_prompt = "\nForwards or backwards image [f/b]: ";
inline constexpr std::string_view saving_before = "\n\n\nSaving image to ";  // then the bitmap name
inline constexpr std::string_view saving_after = "\n";
inline constexpr std::string_view levelling = "\n\nLevelling the image...\n";
inline constexpr std::string_view done_levelling = "\nDone levelling\n";
inline constexpr std::string_view complete = "\n\nConversion complete!";

inline constexpr std::string_view param_open = "Paramater file cannot be opened\n\nDOH!!!";
inline constexpr std::string_view image_open = "Image file cannot be opened\n\nDOH!!!";
inline constexpr std::string_view level_open = "Levelling file cannot be opened\n\nDOH!!!";
inline constexpr std::string_view level_reopen = "Levelling file cannot be re-opened\n\nDOH!!!";
inline constexpr std::string_view bitmap_open = "Bitmap file cannot be opened\n\nDOH!!!";
inline constexpr std::string_view temp_open = "Temporary file cannot be opened\n\nDOH!!!";
inline constexpr std::string_view temp_reopen = "Whoops! I cannot re-open the temporary file";

// Refusals on standard error, each on a line of its own.
inline constexpr std::string_view no_number = "no image number given: input ended";
inline constexpr std::string_view no_direction = "no direction given: input ended";
#ifdef _WIN32
// Windows parts a path at a backslash too, and takes a ':' for a drive or for a
// stream of a file.
inline constexpr std::string_view path_separators("/\\:\0", 4);
inline constexpr std::string_view number_with_directory =
    "the image number may not contain '/', '\\', ':' or a zero byte: every file stays in this directory";
#else
inline constexpr std::string_view path_separators("/\0", 2);
inline constexpr std::string_view number_with_directory =
    "the image number may not contain '/' or a zero byte: every file stays in this directory";
#endif

// A name as standard error shows it: control bytes and bytes that are no
// part of a UTF-8 character are escaped (\e, \r, \x7f, ...), so a name can
// never steer the terminal.
std::string escaped(std::string_view name);

// A name for a PNG text chunk: as escaped(), and every byte past ASCII too.
std::string ascii(std::string_view name);

// A number as people write it: 0.5, 2, 12.25.
std::string number(double value);

// The first line of a failed-open message, for a batch's summary.
inline std::string first_line(std::string_view message) { return std::string(message.substr(0, message.find('\n'))); }

inline std::string saving(const std::string& bitmap) {
  return std::string(saving_before).append(bitmap).append(saving_after);
}

// Lines on standard error start with this.
inline constexpr std::string_view program = "stm2bmp: ";

inline std::string plural(std::int64_t n, std::string_view one) {
  return std::to_string(n) + " " + std::string(one) + (n == 1 ? "" : "s");
}

inline std::string short_parameter_file(const std::string& param, std::int64_t size, std::int64_t needed) {
  return "Scan parameter file " + escaped(param) + " is " + std::to_string(size) + " bytes long: it needs at least " +
         std::to_string(needed) + " to give the scan geometry";
}

// A count the scan parameter file holds as two bytes: as they read
// unsigned, and as the signed number the program takes them for where that
// differs ("65535 points (read as -1)").
inline std::string count_read(std::int16_t n, std::string_view one) {
  if (n >= 0) return plural(n, one);
  return plural(static_cast<std::uint16_t>(n), one) + " (read as " + std::to_string(n) + ")";
}

inline std::string no_image(const std::string& param, std::int16_t points, std::int16_t lines) {
  return "Scan parameter file " + escaped(param) + " gives " + count_read(points, "point") + " by " +
         count_read(lines, "line") + ": nothing to convert";
}

inline std::string short_image(const std::string& stm, std::int64_t size, char bias, std::int64_t needed) {
  return "warning: scan image file " + escaped(stm) + " is " + std::to_string(size) + " bytes long, but the " +
         (bias == 'b' ? "backward" : "forward") + " image needs " + std::to_string(needed) +
         ": the samples past its end repeat the last bytes read";
}

inline std::string changed_scan(const std::string& stm, std::int64_t before, std::int64_t after) {
  return "warning: scan image file " + escaped(stm) + " changed while it was read, from " + std::to_string(before) +
         " bytes long to " + std::to_string(after) + ": the picture mixes what it held before and after";
}

// A stream operation that failed: "Cannot write level.bin: No space left on device".
inline std::string stream_failed(std::string_view operation, const std::string& name, std::string_view reason) {
  return "Cannot " + std::string(operation) + " " + escaped(name) + ": " + std::string(reason);
}

// What stands where a file was to be opened.
inline std::string symbolic_link(const std::string& name) {
  return escaped(name) + " is a symbolic link: not followed";
}
inline std::string dangling_link(const std::string& name) {
  return escaped(name) + " is a symbolic link to nothing";
}
inline std::string link_loop(const std::string& name) {
  return escaped(name) + " is a symbolic link loop";
}
inline std::string cannot_open(const std::string& name, std::string_view reason) {
  return escaped(name) + " cannot be opened: " + std::string(reason);
}
inline std::string cannot_create(const std::string& name, std::string_view reason) {
  return escaped(name) + " cannot be created: " + std::string(reason);
}
inline std::string cannot_empty(const std::string& name, std::string_view reason) {
  return escaped(name) + " cannot be emptied: " + std::string(reason);
}
inline std::string not_a_file(const std::string& name, std::string_view kind) {
  return escaped(name) + " is " + std::string(kind) + ", not a regular file";
}
inline std::string same_file(const std::string& name, const std::string& scan_file) {
  return escaped(name) + " is the same file as " + escaped(scan_file) + ": it is not emptied, so " +
         escaped(scan_file) + " stays as it is";
}

// A file the run wrote reads back at another length.
inline std::string changed_length(const std::string& name, std::int64_t size, std::int64_t written) {
  return escaped(name) + " reads back " + std::to_string(size) + " bytes long, but this run wrote " +
         std::to_string(written) + ": another process changed it";
}

inline constexpr std::string_view waiting =
    "waiting for another conversion in this folder to finish";
inline std::string waiting_for(const std::string& output_dir) {
  return "waiting for another conversion writing into " + escaped(output_dir) + " to finish";
}

// A folder the run cannot lock ("" the working folder).
inline std::string unlocked(const std::string& folder, std::string_view reason) {
  return "warning: " + (folder.empty() ? std::string("this folder") : escaped(folder)) + " cannot be locked (" +
         std::string(reason) + "): a second conversion writing there now would not wait for this one";
}

inline std::string number_too_long(std::size_t limit) {
  return "the image number is longer than " + std::to_string(limit) + " bytes: no file can have such a name";
}

// Arguments the program cannot take; each is followed by `try_help`.
inline constexpr std::string_view try_help = "Try 'stm2bmp --help' for more information.";
inline constexpr std::string_view empty_number =
    "the image number is empty: an empty number can only be typed at the prompt";
inline constexpr std::string_view number_with_line_break = "the image number may not hold a line break";

// A value as a refusal quotes it.
inline std::string in_quotes(std::string_view value) { return "'" + escaped(value) + "'"; }

inline std::string empty_value(const std::string& option) {
  return escaped(option) + ": the value '' is empty";
}
inline std::string missing_value(const std::string& option) { return escaped(option) + " needs a value"; }
// The form CLI11 gives its own refusals of a name.
inline std::string not_one_of(std::string_view option, const std::string& name, const std::string& names) {
  return std::string(option) + ": " + (name.empty() ? "''" : escaped(name)) + " not in {" + names + "}";
}

inline std::string bad_poly_degree(const std::string& degree, const std::string& value) {
  return "the degree " + in_quotes(degree) + " of " + in_quotes(value) + " is not one of 1 to 5";
}

inline std::string bad_greys(const std::string& value) {
  return in_quotes(value) + " is not legacy, full, clip, clip:P or LO:HI";
}
inline std::string clip_not_decimal(const std::string& percent) {
  return "the clip percentile " + in_quotes(percent) + " is not a plain decimal number (digits and at most one point)";
}
inline std::string bad_clip(const std::string& percent) {
  return "the clip percentile " + in_quotes(percent) + " is not a number from 0 to below 50";
}
inline std::string height_not_whole(const std::string& height, const std::string& value) {
  return "the height " + in_quotes(height) + " of " + in_quotes(value) + " is not a whole number (digits only)";
}
inline std::string bad_fixed_range(const std::string& value) {
  return "the range " + in_quotes(value) + " needs heights 0 <= LO < HI <= 65535";
}

// --table and --gallery.
inline constexpr std::string_view table_open = "Table file cannot be opened";
inline constexpr std::string_view gallery_open = "Contact sheet cannot be opened";
inline constexpr std::string_view thumbnail_open = "Thumbnail cannot be opened";
inline constexpr std::string_view report_without_scans =
    "needs scans on the command line (operands and f, b or fb, or --all)";
inline std::string bad_table_name(const std::string& name) {
  return "the table " + in_quotes(name) + " must end in .csv, .json or .jsonl";
}
inline std::string bad_gallery_name(const std::string& name) {
  return "the contact sheet " + in_quotes(name) + " must end in .html or .htm";
}
// The thumbnail of a picture written beside the contact sheet.
inline std::string thumbnail_failed(const std::string& thumbnail, const std::string& why) {
  return "the thumbnail " + escaped(thumbnail) + ": " + why;
}
inline std::string bad_jobs(const std::string& jobs) {
  return "the number of jobs " + in_quotes(jobs) + " is not a whole number of 1 or more (digits only)";
}

// Warnings of the levelling options.
inline std::string clamped_heights(std::int64_t count) {
  return "warning: " + plural(count, "levelled height") + " passed 65535 and " + (count == 1 ? "was" : "were") +
         " clamped";
}

// A method that told apart nothing it looks for and levelled as another.
inline std::string levelled_as(const std::string& asked, const std::string& done) {
  return "note: --level " + asked + " told no steps apart and levelled as --level " + done + " does";
}

// Many scans in one run.
inline constexpr std::string_view no_scans =
    "no scans here: no tp<N> with its tz<N>, and no scan file in this folder";
inline std::string scan_of(std::size_t i, std::size_t total) {
  return "scan " + std::to_string(i) + " of " + std::to_string(total) + ": ";
}
// A conversion of a batch as its lines name it: "scan 12" for an image
// number, a scan file by its name, and the direction where the batch has
// both ("scan 12 b", "x.sxm f").
inline std::string job_label(const std::string& scan, bool scan_file, char both_bias) {
  std::string label = scan_file ? escaped(scan) : "scan " + escaped(scan);
  if (both_bias != '\0') label += std::string(" ") + both_bias;
  return label;
}
// Why a conversion failed, after the label that names it: "x.sxm: the file
// holds 24 bytes of data, ...". A reason that names the scan file itself is
// not given its name again ("x.sxm cannot be opened: ...", "x.sxm:
// SCAN_PIXELS missing from the header").
inline std::string failed_line(const std::string& label, const std::string& scan, const std::string& reason) {
  const std::string name = escaped(scan);
  if (reason.rfind(name + ": ", 0) == 0) return label + reason.substr(name.size());
  if (reason.rfind(name + " ", 0) == 0 && label == name) return reason;
  return label + ": " + reason;
}
// A scan's size in `unit`: "10 x 10 nm" for metres, "128 x 128 (no unit)"
// where it has none, "2 x 2 s" in another.
inline std::string area(double width, double height, const std::string& unit) {
  if (unit == "m") return number(width * 1e9) + " x " + number(height * 1e9) + " nm";
  std::string s = number(width) + " x " + number(height);
  if (unit.empty()) return s + " (no unit)";
  return s.append(" ").append(escaped(unit));
}
// What a scan file's conversion made: "x.sxm: Z forward, 160 x 160 samples,
// 10 x 10 nm, levelled by plane (auto) -> xf.png".
inline std::string picture_made(const std::string& file, const std::string& channel, char bias, std::int64_t points,
                                std::int64_t lines, double width, double height, const std::string& levelled_by,
                                const std::string& picture, const std::string& size_unit = "m") {
  return escaped(file) + ": " + escaped(channel) + (bias == 'b' ? " backward, " : " forward, ") +
         std::to_string(points) + " x " + std::to_string(lines) + " samples, " + area(width, height, size_unit) +
         ", levelled by " + levelled_by + " -> " + picture;
}
// The end of a batch: how many of its scans (or, with both directions, of
// its pictures) were made, and why the others were not (failed_line each).
inline std::string batch_summary(std::size_t converted, std::size_t total, const std::vector<std::string>& failed,
                                 bool pictures) {
  std::string s = std::to_string(converted) + " of " +
                  plural(static_cast<std::int64_t>(total), pictures ? "picture" : "scan") +
                  (pictures ? " made" : " converted");
  if (!failed.empty()) s += pictures ? "; not made:" : "; not converted:";
  for (const std::string& line : failed) s += "\n  " + line;
  return s;
}
// A scan of a batch whose picture an earlier scan of the batch has
// (`earlier` as scan_label names it): it is not converted, so that picture
// stays as the earlier scan left it.
inline std::string picture_taken(const std::string& picture, const std::string& earlier) {
  return escaped(picture) + " is " + earlier + "'s in this batch";
}
// A scan of a batch as picture_taken names it: a scan file by its name, an
// image number as "scan 12".
inline std::string scan_label(const std::string& scan, bool scan_file) {
  return scan_file ? escaped(scan) : "scan " + escaped(scan);
}
// --all: a .gwy file named as the .gwy picture of another scan in the folder
// (`scan` as scan_label names it), which an earlier run wrote.
inline std::string skipped_picture(const std::string& file, const std::string& scan) {
  return "skipped " + escaped(file) + ": named as the .gwy picture of " + scan;
}
// A scan given twice in a batch, converted once.
inline std::string given_again(const std::string& scan) {
  return "warning: scan " + escaped(scan) + " is given more than once: converted once";
}
inline std::string same_file_again(const std::string& scan, const std::string& first) {
  return "warning: scan " + escaped(scan) + " is the same file as " + escaped(first) + ": converted once";
}
inline constexpr std::string_view all_with_numbers = "--all takes no image numbers: give only f, b or fb";
inline constexpr std::string_view all_without_direction = "--all needs a direction: give f, b or fb";
// A name as a message shows it: an empty one as ''.
inline std::string shown(std::string_view name) { return name.empty() ? "''" : escaped(name); }
inline std::string not_a_folder(const std::string& dir) { return "--output-dir: " + shown(dir) + " is not a folder"; }
inline std::string no_such_folder(const std::string& dir) { return "--output-dir: " + shown(dir) + " does not exist"; }
inline std::string folder_not_writable(const std::string& dir, std::string_view reason) {
  return "--output-dir: " + shown(dir) + " cannot be written into: " + std::string(reason);
}

inline std::string unknown_option(const std::string& option) {
  return "unknown option '" + escaped(option) + "'";
}

inline std::string operand_count(std::size_t count) {
  return "expected an image number and f, b or fb, not " + std::to_string(count) +
         (count == 1 ? " argument" : " arguments");
}

inline std::string bad_direction(const std::string& direction) {
  return "the direction must be f, b or fb, not '" + escaped(direction) + "'";
}

// Today's scan files (.sxm, .dat).
inline std::string no_unnamed_file(const std::string& folder, std::string_view reason) {
  return "no temporary file can be made in " + shown(folder) + ": " + std::string(reason);
}
// A scan file whose run would need more scratch space than its output
// folder has free.
inline std::string scratch_too_large(const std::string& folder, std::int64_t need, std::int64_t free) {
  return "its conversion needs " + std::to_string(need) + " bytes of scratch space in " +
         (folder.empty() ? std::string("the working folder") : shown(folder)) + ", which has " +
         std::to_string(free) + " bytes free";
}
inline std::string lines_scanned(std::int64_t kept, std::int64_t lines) {
  return "warning: " + std::to_string(kept) + " of " + plural(lines, "line") +
         " were scanned; the others are left out";
}
// Heights that were not a number, and that were infinite: "2 heights in the
// scanned lines were not a number and 1 was infinite; they became 0".
inline std::string nonfinite_heights(std::int64_t not_a_number, std::int64_t infinite) {
  const auto was = [](std::int64_t n) { return n == 1 ? " was" : " were"; };
  const std::int64_t first = not_a_number > 0 ? not_a_number : infinite;
  std::string s = "warning: " + plural(first, "height") + " in the scanned lines" + was(first) +
                  (not_a_number > 0 ? " not a number" : " infinite");
  if (not_a_number > 0 && infinite > 0)
    return s + " and " + std::to_string(infinite) + was(infinite) + " infinite; they became 0";
  return s + " and became 0";
}
// A scan file whose header says that no line was scanned.
inline std::string no_scan_line(std::int64_t lines) {
  return "recorded no scan line (0 of " + plural(lines, "line") + " scanned)";
}
// A file that no format reads, where what it is is known: "a Nanonis spectrum".
inline std::string not_a_scan_image(std::string_view what) { return std::string(what) + ", not a scan image"; }
// A file of --all that is named as scan files are but holds none.
inline std::string skipped(const std::string& file, std::string_view what) {
  return "skipped " + escaped(file) + ": " + (what.empty() ? std::string("not a scan file this program reads")
                                                              : not_a_scan_image(what));
}
// A file that no format reads, and what the files of the formats start with.
inline std::string not_a_scan_file(const std::vector<std::string_view>& signatures) {
  std::string s = "not a scan file this program reads (it ";
  if (signatures.size() < 2)
    return s + "does not start with " + std::string(signatures.empty() ? "" : signatures[0]) + ")";
  s += "starts neither with " + std::string(signatures[0]) + " nor with ";
  for (std::size_t i = 1; i < signatures.size(); ++i)
    s.append(i == 1 ? "" : i + 1 == signatures.size() ? " or " : ", ").append(signatures[i]);
  return s + ")";
}
// What --info says of a scan file. A channel of sizes of its own says them
// (`size`, as "64 x 64 samples, 100 x 100 nm"); a channel without a unit
// says so.
struct channel_line {
  std::string name, unit, directions;
  std::string size = {};
};
inline std::string scan_info(const std::string& file, std::string_view format, std::int64_t samples,
                             std::int64_t lines, double width, double height, const std::string& direction,
                             const std::vector<channel_line>& channels, std::int64_t scanned,
                             const std::string& size_unit = "m") {
  std::string s = escaped(file) + ": " + std::string(format) + "\n";
  s += "  " + std::to_string(samples) + " x " + std::to_string(lines) + " samples, " + area(width, height, size_unit) +
       (size_unit == "m" ? " (" + number(width) + " x " + number(height) + " m)\n" : "\n");
  s += "  " + (direction.empty() ? std::string() : "scanned " + direction + ", ") + std::to_string(scanned) + " of " +
       plural(lines, "line") + " scanned\n";
  s += "  channels:";
  for (const channel_line& c : channels) {
    s.append(&c == &channels.front() ? " " : ", ").append(escaped(c.name));
    s.append(" (").append(c.unit.empty() ? "no unit" : escaped(c.unit)).append(", ").append(c.directions);
    if (!c.size.empty()) s.append(", ").append(c.size);
    s.append(")");
  }
  return s + "\n";
}
// What --info says of a scan pair: its samples, and what its scan image file
// holds of the two images of `image` bytes each.
inline std::string pair_info(const std::string& number, std::int64_t points, std::int64_t lines, std::int64_t size,
                             std::int64_t image) {
  std::string s = "scan " + escaped(number) + ": tp" + escaped(number) + " and tz" + escaped(number) + "\n";
  s += "  " + std::to_string(points) + " x " + std::to_string(lines) + " samples, no physical scale\n";
  const std::string holds = "  tz" + escaped(number) + " holds " + std::to_string(size) + " bytes: ";
  if (size >= 2 * image) return s + holds + "the forward and the backward image\n";
  if (size >= image) return s + holds + "the forward image; the backward one needs " + std::to_string(2 * image) + "\n";
  return s + holds + "the forward image needs " + std::to_string(image) + "\n";
}
inline constexpr std::string_view channel_without_scan_file =
    "--channel needs a scan file among the operands: an image number has no channels";
// --scale-bar or --colour-bar, as `option` names the first given.
inline std::string bars_without_scan_file(std::string_view option) {
  return std::string(option) + " needs a scan file among the operands: a scan pair has no physical scale";
}
// --scale-bar or --colour-bar with a format of heights: png16 or gwy.
inline std::string bars_on_heights(std::string_view option, std::string_view format) {
  return std::string(option) + " draws on 8-bit pictures, not on --format " + std::string(format) +
         ", which holds the heights themselves";
}
// What --format gwy refuses before it writes the file.
inline std::string gwy_cannot_hold(std::string_view what) { return "a .gwy file cannot hold " + std::string(what); }
inline constexpr std::string_view info_without_files =
    "--info needs the scans to describe: image numbers or scan files";
// A scan file's picture in a batch and in a warning: "x.sxm: ".
inline std::string file_named(const std::string& file) { return escaped(file) + ": "; }

#ifndef STM2BMP_VERSION
#define STM2BMP_VERSION "unknown"
#endif

inline constexpr std::string_view program_version = "stm2bmp " STM2BMP_VERSION;
inline constexpr std::string_view version = "stm2bmp " STM2BMP_VERSION "\n";

inline constexpr std::string_view usage =
    "usage: stm2bmp [OPTIONS] [NUMBER f|b]\n"
    "       stm2bmp [OPTIONS] NUMBER|FILE... f|b|fb\n"
    "       stm2bmp [OPTIONS] --all f|b|fb\n"
    "       stm2bmp --info NUMBER|FILE...\n"
    "       stm2bmp --help | --version\n"
    "\n"
    "Converts height images of scanning tunnelling microscope scans into\n"
    "pictures: a scan pair (tpNUMBER and tzNUMBER) into an 8-bit grey-scale\n"
    "Windows bitmap, a scan file (Nanonis .sxm, Createc .dat, RHK .sm4,\n"
    "Omicron MATRIX *_mtrx, WSxM .stp and .top, Gwyddion .gwy) into a PNG.\n"
    "\n"
    "Without arguments it asks for the image number and the direction. With\n"
    "NUMBER and f (forward image) or b (backward image) it takes both answers\n"
    "from the arguments and shows the same dialogue. An empty image number can\n"
    "only be typed at the prompt; put -- before a NUMBER that starts with '-'.\n"
    "\n"
    "A scan file (an operand ending as those files do, or holding a '/'), fb\n"
    "for both directions, two or more operands, or --all for every scan in the\n"
    "folder (tpN with its tzN, in natural order, then every scan file) make a\n"
    "run without the dialogue: a line on standard output for each picture\n"
    "made, warnings and reasons on standard error; several scans end with a\n"
    "summary. A scan whose picture an earlier one has is not converted; one\n"
    "given twice is converted once.\n"
    "\n"
    "A scan file's picture is FILEf.png or FILEb.png, its topography (or\n"
    "--channel) levelled by auto, its greys from the lowest height to the\n"
    "highest, with the size of the scanned area in the picture.\n"
    "\n"
    "Files:\n"
    "  tpNUMBER            scan parameter file, read\n"
    "  tzNUMBER            scan image file (forward, then backward image), read\n"
    "  level.bin           levelled samples, written and left in place\n"
    "  temp.bin            grey bytes, written and left in place\n"
    "  stmNUMBERf.bmp      the bitmap (stmNUMBERb.bmp for the backward image;\n"
    "                      .png with --format png, -16.png with png16, .gwy\n"
    "                      with gwy)\n"
    "\n"
    "Exit status: 0 converted (every scan of a batch); 1 a file could not be\n"
    "opened, read or written, or the input was refused; 2 arguments it cannot\n"
    "take.\n"
    "\n"
    "Options (without them, a scan pair gets the picture the program has\n"
    "always made):\n"
    "  --level edges|plane|rows|none|terraces|poly|poly:N|auto\n"
    "             edges: the plane through the edge averages (a pair's default;\n"
    "             a pair's heights below zero wrap to white); plane: the\n"
    "             least-squares plane; rows: the plane's tilt along the rows,\n"
    "             then each row's median; none: the heights as they are;\n"
    "             terraces: a plane and an offset for each scan line fitted on\n"
    "             the terraces between atomic steps; poly: the least-squares\n"
    "             polynomial of degree N in x and in y (1 to 5, poly is\n"
    "             poly:3); auto: the plane, or rows where they align the lines\n"
    "             better (a scan file's default). All but edges shift a pair's\n"
    "             lowest height to 0; a scan file's levelled heights span 0 to\n"
    "             65535\n"
    "  --greys legacy|full|clip|clip:P|LO:HI\n"
    "             legacy: 280 steps over the range, the top 9 % white (a pair's\n"
    "             default); full: lowest black, highest white (a scan file's);\n"
    "             clip:P: the P-th percentile black, the (100 - P)-th white\n"
    "             (clip is clip:0.5); LO:HI: the level.bin heights LO and below\n"
    "             black, HI and above white\n"
    "  --palette grey|inverted|gold|viridis\n"
    "             the 256 colours of the picture (default grey)\n"
    "  --format bmp|png|png16|gwy\n"
    "             the picture: the bitmap (a pair's default); png, the same\n"
    "             picture as a PNG without the pad columns (a scan file's);\n"
    "             png16, the heights of level.bin as a 16-bit greyscale PNG;\n"
    "             gwy, the same heights as a Gwyddion file of doubles in the\n"
    "             channel's unit (a pair's in counts)\n"
    "  --output-dir DIR\n"
    "             write the pictures, level.bin and temp.bin into DIR, which\n"
    "             must exist\n"
    "  --all      every scan in the folder: each pair, and every .sxm and .dat\n"
    "             that is a scan\n"
    "  --channel NAME\n"
    "             a scan file's channel, by its name in any case (Z, current,\n"
    "             ...); default the topography. Refused unless an operand is a\n"
    "             scan file; with --all the pairs ignore it\n"
    "  --scale-bar\n"
    "             a scan file's picture with a bar of a round length (1, 2 or 5\n"
    "             times a power of ten) and its label near the bottom left\n"
    "             corner; refused with png16 or gwy, and unless an operand is a\n"
    "             scan file (with --all the pairs ignore it)\n"
    "  --colour-bar, --color-bar\n"
    "             a scan file's picture with a strip to its right: the palette\n"
    "             from the lowest height to the highest, labelled with the two\n"
    "             heights; refused as --scale-bar is\n"
    "  -j N, --jobs N\n"
    "             a batch's conversions, N side by side (default: as many as\n"
    "             the processors this run may use); what a batch prints, writes\n"
    "             and leaves is the same whatever N\n"
      "  --table FILE\n"
    "             a batch's table: a row for each picture made (its scan, format,\n"
    "             channel, sizes, height range and roughness, levelling, bias,\n"
    "             set-point, date, picture and warnings); CSV for FILE.csv, JSON\n"
    "             lines for FILE.json or FILE.jsonl; a scan not converted has no\n"
    "             row. FILE gets its name when the batch ends\n"
    "  --gallery FILE.html\n"
    "             a batch's contact sheet: one page of thumbnails (in the folder\n"
    "             FILE.thumbs beside it) with their scans' parameters, each a\n"
    "             link to its picture, sorted by name or date, filtered by text\n"
  "  --keep-intermediates\n"
    "             a scan file's level.bin and temp.bin named beside its picture\n"
    "             (else they are unnamed and vanish with the run)\n"
    "  --info NUMBER|FILE...\n"
    "             what each scan pair or scan file holds; nothing is written\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n";

}  // namespace stm2bmp::text
