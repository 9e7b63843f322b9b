/**
 * @brief Per-test isolation of the machine-wide names the system uses.
 */
#pragma once

#include <set>
#include <string>

#include "tests/helpers/BinDirectory.h"
#include "tests/helpers/ObjectPrefix.h"
#include "tests/helpers/WaitUntil.h"

namespace tola::test {

/// The names a shared library exports (its defined dynamic symbols).
std::set<std::string> ExportedSymbols(const std::string& library);

/// Lists the names (without the leading '/') of the user's shared objects that start with
/// `prefix`, as PosixObjectName gives them.
std::string ListSharedObjects(const std::string& prefix);

}  // namespace tola::test
