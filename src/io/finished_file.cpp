// A file renamed to its name once it is whole.
#include "io/finished_file.h"

#include <filesystem>
#include <system_error>

#include "io/errors.h"
#include "io/paths.h"
#include "messages.h"

namespace stm2bmp {

std::string finished_file::passing_name(const std::string& name) {
  const std::string_view base = paths::base_name(name);
  return name.substr(0, name.size() - base.size()) + "." + std::string(base) + ".partial";
}

finished_file::finished_file(const std::string& name, std::string_view failure_text)
    : name_(name), passing_(passing_name(name)) {
  out_.emplace(passing_, failure_text, std::size_t{64} << 10);
}

finished_file::~finished_file() {
  if (!out_) return;
  try {
    out_->close();
  } catch (const std::exception&) {
    // Removed all the same.
  }
  std::error_code ignored;
  std::filesystem::remove(passing_, ignored);
}

void finished_file::add(std::string_view text) {
  out_->write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  out_->flush();
}

void finished_file::finish() {
  out_->close();
  out_.reset();
  // One step on one file system: the name leads to the old file or to the
  // whole new one, never to a part.
  std::error_code error;
  std::filesystem::rename(passing_, name_, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(passing_, ignored);
    throw run_error(text::stream_failed("rename " + text::escaped(passing_) + " to", name_, error.message()));
  }
}

}  // namespace stm2bmp
