/**
 * @brief Process identity and liveness.
 */
#pragma once

#include <cstdint>

namespace tola {

uint32_t CurrentProcessId();
/// False only when no process with this id exists any more.
bool ProcessExists(uint32_t pid);
/// The process a thread id belongs to; 0 when the thread is gone or cannot be looked at.
uint32_t ProcessOfThread(uint32_t tid);

}  // namespace tola
