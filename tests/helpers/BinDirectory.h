/**
 * @brief Where the build writes every program and library of the project. Header-only, so
 * benchmarks use it too.
 */
#pragma once

#include <filesystem>
#include <string>

namespace tola::test {

/// The build's bin/ folder: the one this program runs from.
inline std::string BinDirectory() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

}  // namespace tola::test
