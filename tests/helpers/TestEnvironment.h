/**
 * @brief Per-test isolation of the machine-wide names the system uses.
 */
#pragma once

#include <string>

namespace tola::test {

/// Sets TOLA_OBJECT_PREFIX to a prefix no other test process uses and returns it.
std::string UseFreshObjectPrefix();

/// Lists the shared objects under /dev/shm whose names start with `prefix`.
std::string ListSharedObjects(const std::string& prefix);

}  // namespace tola::test
