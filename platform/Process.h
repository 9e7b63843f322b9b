/**
 * @brief Process identity and liveness.
 */
#pragma once

#include <cstdint>

namespace tola {

uint32_t CurrentProcessId();
/// False only when no process with this id exists any more.
bool ProcessExists(uint32_t pid);

}  // namespace tola
