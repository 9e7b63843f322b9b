/**
 * @brief The error the platform layer raises when a system call fails.
 */
#pragma once

#include <stdexcept>
#include <string>

namespace tola {

class SystemError : public std::runtime_error {
 public:
  SystemError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
  /// The errno value of the failed call.
  int Code() const { return code_; }

 private:
  int code_;
};

/// Throws SystemError with "<what>: <strerror>" and the current errno.
[[noreturn]] void ThrowSystemError(const std::string& what);

}  // namespace tola
