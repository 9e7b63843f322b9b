/**
 * @brief The process's scheduling priority.
 */
#pragma once

namespace tola {

/// Raises this process above normal priority where permitted; silently does nothing otherwise
/// (an unprivileged user may not lower its nice value).
void RaiseProcessPriority();

}  // namespace tola
