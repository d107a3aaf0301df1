// A file that must never look finished before it is, such as a table the
// batch writes a row at a time: written under a passing name beside its own
// (".NAME.partial", in the same folder), each piece flushed as it comes, and
// renamed to its name only once finish() is called. A run that ends before
// that leaves no file at the name (an older one there stays as it was); one
// that ends by an error removes the passing file too, and one killed leaves
// it, under its passing name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "io/file_writer.h"

namespace stm2bmp {

class finished_file {
 public:
  // Opens the passing file of `name`; throws open_failure(failure_text) as
  // file_writer does.
  finished_file(const std::string& name, std::string_view failure_text);
  ~finished_file();
  finished_file(const finished_file&) = delete;
  finished_file& operator=(const finished_file&) = delete;

  // `text` written and flushed.
  void add(std::string_view text);
  // Closes the file and gives it its name; throws run_error if that fails.
  void finish();

  const std::string& name() const { return name_; }
  // The passing name, where the file is until finish().
  static std::string passing_name(const std::string& name);

 private:
  std::string name_, passing_;
  std::optional<file_writer> out_;
};

}  // namespace stm2bmp
