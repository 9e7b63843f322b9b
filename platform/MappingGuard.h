/**
 * @brief Keeps a shared mapping from killing the process when its object shrinks under it.
 *
 * Truncating a mapped file makes every access past the new end raise SIGBUS. A guarded mapping
 * that faults is replaced at once, in the signal handler, by private zero-filled pages at the same
 * address: the faulting access completes on them, the process goes on, and the mapping reports
 * itself lost so its owner can stop using the channel. A SIGBUS anywhere else goes to the handler
 * that was installed before (or ends the process as it would have).
 *
 * The handler and its table of guarded ranges are process-wide by nature: a signal disposition
 * belongs to the process.
 */
#pragma once

#include <cstddef>

namespace tola {

/**
 * Guards [start, start + length).
 * @returns a token for MappingLost and Unguard; -1 when the table is full (the mapping then stays
 * unguarded and a truncation kills the process as before).
 */
int GuardMapping(void* start, size_t length);

/// Stops guarding; call before the range is unmapped. Ignores -1.
void UnguardMapping(int token);

/// True once the guarded range faulted and now holds private zero pages.
bool MappingLost(int token);

}  // namespace tola
