// The two ways a file of the run fails, as the driver reports them: a failed
// open (the program's fixed message) and everything else (a sentence).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace stm2bmp {

// A file that cannot be opened. what() is the program's fixed message for that
// open, printed as it stands on standard output; detail(), if not empty, says
// what is in the file's place instead, for standard error.
class open_failure : public std::runtime_error {
 public:
  explicit open_failure(std::string_view text, std::string detail = {})
      : std::runtime_error(std::string(text)), detail_(std::move(detail)) {}
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

// Any other reason a run cannot go on: a failed read, write or close, or input
// that the program refuses. what() is a sentence for standard error.
class run_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "Cannot write level.bin: No space left on device", from an errno value.
run_error io_failure(std::string_view operation, const std::string& name, int error);

}  // namespace stm2bmp
