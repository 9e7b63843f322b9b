/*
 * Turns the current errno into a thrown SystemError carrying its strerror text.
 */
#include "platform/SystemError.h"

#include <cerrno>
#include <cstring>

namespace tola {

void ThrowSystemError(const std::string& what) {
  const int code = errno;
  throw SystemError(what + ": " + std::strerror(code), code);
}

}  // namespace tola
