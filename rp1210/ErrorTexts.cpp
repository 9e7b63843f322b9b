/*
 * Maps RP1210A error numbers to fixed English texts through one table indexed from the first error
 * number. Numbers outside the table give null, so the caller decides how to report an unknown
 * code.
 */
#include "rp1210/ErrorTexts.h"

namespace tola {
namespace {

// Lowest error number with a text; a code's index is its value minus this.
constexpr int kFirstError = 128;

// Indexed by error number - 128; each text fits kErrorTextSize - 1 characters.
constexpr const char* kTexts[] = {
    "The DLL could not be initialized.",
    "The Client ID is not valid.",
    "This Client ID is already connected.",
    "The maximum number of clients has already been reached.",
    "An error occurred while releasing memory.",
    "There is insufficient memory to complete the operation.",
    "The Device ID is not valid.",
    "The Device ID is already in use.",
    "The specified protocol is not supported.",
    "The transmit queue is full.",
    "The transmit queue has been corrupted.",
    "The receive queue is full.",
    "The receive queue has been corrupted.",
    "The message exceeds the maximum allowed length.",
    "The hardware device is not responding.",
    "The command is not supported by this DLL.",
    "The command and/or parameters are not valid.",
    "An error occurred in the transmit message status.",
    "Unable to claim the address.",
    "Unable to set the priority.",
    "The Client ID has been disconnected.",
    "Another connection to the DLL is not allowed.",
    "An error occurred while changing modes.",
    "A BUS OFF condition has occurred on the CAN bus.",
    "The address claim message could not be transmitted.",
    "The address has been lost.",
    "The error code is not valid.",
    "Blocking is not supported for this type of command.",
    "Multiple clients are already connected.",
    "This message requires a claimed source address.",
    "A window handle is required for this type of operation.",
    "Error - the message could not be sent.",
    "The maximum number of notify handles has been exceeded.",
    "The maximum number of filters have been exceeded.",
    "The hardware status has changed.",
};
// Derived from the array, so adding a text moves the upper bound with it.
constexpr int kCount = sizeof kTexts / sizeof kTexts[0];
// Fails the build unless the table holds exactly 35 texts, covering 128 through 162 with no gap or
// extra entry.
static_assert(kFirstError + kCount - 1 == 162);

}  // namespace

const char* ErrorText(int code) {
  // Example: 162 maps to index 34, the last text; 127 and 163 return null before any indexing.
  if (code < kFirstError || code >= kFirstError + kCount) return nullptr;
  return kTexts[code - kFirstError];
}

}  // namespace tola
