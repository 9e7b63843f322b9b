/*
 * Maps the component's error codes 1..23 to fixed message texts and builds EComPort exceptions
 * whose what() text is that message, optionally followed by the system error number.
 */
#include "serial/EComPort.h"

#include <string>

namespace tola {
namespace {

// Entry i holds the text of code i+1, so the order must follow the kCom codes in EComPort.h, and a
// new code is appended at the end.
constexpr const char* kMessages[] = {
    "Unable to open com port",
    "WriteFile function failed",
    "ReadFile function failed",
    "Invalid Async parameter",
    "PurgeComm function failed",
    "Unable to get async status",
    "SetCommState function failed",
    "SetCommTimeouts failed",
    "SetupComm function failed",
    "ClearCommError function failed",
    "GetCommModemStatus function failed",
    "EscapeCommFunction function failed",
    "TransmitCommChar function failed",
    "Cannot set property while connected",
    "EnumPorts function failed",
    "Failed to store settings",
    "Failed to load settings",
    "Link (un)registration failed",
    "Cannot change led state if ComPort is selected",
    "Cannot wait for event if event thread is created",
    "WaitForEvent method failed",
    "A component is linked to OnRxBuf event",
    "Registry error",
};

}  // namespace

const char* ComErrorMessage(int32_t code) {
  // Codes outside 1..table size, including 0 and negatives, give an empty text instead of reading
  // outside the table: 23 returns the last entry, 24 returns "".
  if (code < 1 || code > static_cast<int32_t>(std::size(kMessages))) return "";
  return kMessages[code - 1];
}

EComPort::EComPort(int32_t code)
    : std::runtime_error(ComErrorMessage(code)), code_(code), winCode_(-1) {}

// Code 2 with winCode 5 gives "WriteFile function failed (win error code: 5)".
EComPort::EComPort(int32_t code, int32_t winCode)
    : std::runtime_error(std::string(ComErrorMessage(code)) +
                         " (win error code: " + std::to_string(winCode) + ")"),
      code_(code),
      winCode_(winCode) {}

}  // namespace tola
