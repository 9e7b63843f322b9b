/**
 * @brief The debugger output: a line on stderr, only when TOLA_DEBUG is set.
 */
#pragma once

#include <string_view>

namespace tola {

void DebugOutput(std::string_view line);

}  // namespace tola
