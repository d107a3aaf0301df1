// The sentence of a failed file operation.
#include "io/errors.h"

#include <cstring>

#include "messages.h"

namespace stm2bmp {

run_error io_failure(std::string_view operation, const std::string& name, int error) {
  return run_error(text::stream_failed(operation, name, std::strerror(error)));
}

}  // namespace stm2bmp
