// Error values built from errno.
#include "base/error.hpp"

#include <cctype>
#include <cstring>

namespace tarnwick::base {

Error SystemError(int err) {
  // strerror gives "No such file or directory"; errors in this system are lower case.
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error{std::move(text), err};
}

Error SystemError(int err, std::string_view prefix) { return SystemError(err).wrap(prefix); }

}  // namespace tarnwick::base
