/**
 * @brief The serial port component's error: a code from a fixed table of 23 messages and the
 * system's error number (errno) of the call that failed.
 */
#pragma once

#include <cstdint>
#include <stdexcept>

namespace tola {

// The codes of the message table (see ComErrorMessage).
enum : int32_t {
  kComOpenFailed = 1,
  kComWriteFailed = 2,
  kComReadFailed = 3,
  kComInvalidAsync = 4,
  kComPurgeFailed = 5,
  kComAsyncStatusFailed = 6,
  kComSetStateFailed = 7,
  kComTimeoutsFailed = 8,
  kComSetupFailed = 9,
  kComStatusFailed = 10,
  kComModemStatusFailed = 11,
  kComEscapeFailed = 12,
  kComTransmitFailed = 13,
  kComChangeWhileOpen = 14,
  kComEnumPortsFailed = 15,
  kComStoreFailed = 16,
  kComLoadFailed = 17,
  kComLinkRegistration = 18,
  kComLedState = 19,
  kComThreadRunning = 20,
  kComWaitFailed = 21,
  kComHasRxBufLink = 22,
  kComRegistryError = 23,
};

class EComPort : public std::runtime_error {
 public:
  /// A refusal of the component's own: the code's text alone, WinCode -1.
  explicit EComPort(int32_t code);
  /// A failed system call: the code's text, then " (win error code: <winCode>)".
  EComPort(int32_t code, int32_t winCode);

  int32_t Code() const { return code_; }
  /// The errno of the failed call; -1 for the component's own refusals.
  int32_t WinCode() const { return winCode_; }

 private:
  int32_t code_;
  int32_t winCode_;
};

/// The text of `code` (1..23); an empty text for any other code.
const char* ComErrorMessage(int32_t code);

}  // namespace tola
