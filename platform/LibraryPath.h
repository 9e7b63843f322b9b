/**
 * @brief Where the running code lives: the directory of a loaded shared library and of the
 * program, so companions installed beside them are found.
 */
#pragma once

#include <optional>
#include <string>

namespace tola {

/**
 * The directory of the shared object (or program) that contains `address`.
 * @param[in] address any code or data address inside it, e.g. a function of the library
 * @returns nothing when the loader knows no object at that address.
 */
std::optional<std::string> LoadedObjectDirectory(const void* address);

/// The directory of the running program's executable, or nothing when it cannot be read.
std::optional<std::string> ExecutableDirectory();

}  // namespace tola
