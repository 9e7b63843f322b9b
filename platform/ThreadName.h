/**
 * @brief Names the calling thread, so `top -H` and a crash report say which loop is which.
 */
#pragma once

#include <string>

namespace tola {

/// At most 15 characters are kept; longer names are cut.
void NameCurrentThread(const char* name);

/// The calling thread's name, or empty when it cannot be read.
std::string CurrentThreadName();

}  // namespace tola
