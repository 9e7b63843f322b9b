/*
 * Compares names by folding only the ASCII capitals. FindIgnoringCase tries the exact name first.
 * If that fails, it scans the folder and keeps the smallest matching entry in byte order, so the
 * result does not depend on the order the directory lists its entries.
 */
#include "platform/NameCase.h"

#include <algorithm>
#include <string>
#include <system_error>

namespace tola {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

std::optional<std::filesystem::path> FindIgnoringCase(const std::filesystem::path& folder,
                                                      std::string_view name) {
  std::error_code error;
  if (std::filesystem::exists(folder / name, error)) return folder / name;
  std::string match;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string entry = it->path().filename().string();
    // Both "Readme" and "README" match "readme", and "README" wins because 'E' sorts before 'e'.
    if (SameName(entry, name) && (match.empty() || entry < match)) match = entry;
  }
  if (match.empty()) return std::nullopt;
  return folder / match;
}

}  // namespace tola
