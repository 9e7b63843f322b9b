/**
 * @brief The desktop shell: opening a web address in the user's default browser.
 */
#pragma once

#include <string>

namespace tola {

/// Opens `address` with the desktop's handler; false when nothing could open it.
bool OpenDocument(const std::string& address);

}  // namespace tola
