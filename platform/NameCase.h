/**
 * @brief Names compared without regard to case, as Windows compares the names of files, registry
 * keys and values; only ASCII letters are folded, every other byte compares as it is.
 */
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tola {

/// `c` with an ASCII capital turned into its small letter; any other byte as it is.
constexpr char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

/// Whether `a` and `b` are the same name when ASCII letters are compared without regard to case.
bool SameName(std::string_view a, std::string_view b);

/**
 * The entry of `folder` named `name` without regard to case.
 * @returns folder/name when that exists; else the entry whose name matches, the first in name
 * order when several do; nothing when none does or the folder cannot be read.
 */
std::optional<std::filesystem::path> FindIgnoringCase(const std::filesystem::path& folder,
                                                      std::string_view name);

}  // namespace tola
