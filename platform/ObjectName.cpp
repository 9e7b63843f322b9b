#include "platform/ObjectName.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace tola {

std::string PosixObjectName(std::string_view windowsName) {
  constexpr std::string_view kGlobal = "Global\\";
  constexpr std::string_view kLocal = "Local\\";

  bool local = false;
  if (windowsName.starts_with(kGlobal)) {
    windowsName.remove_prefix(kGlobal.size());
  } else if (windowsName.starts_with(kLocal)) {
    windowsName.remove_prefix(kLocal.size());
    local = true;
  }

  std::string name = "/";
  if (const char* prefix = std::getenv("TOLA_OBJECT_PREFIX")) name += prefix;
  name += windowsName;
  // POSIX names allow one leading slash only; blanks are legal but awkward in /dev/shm listings.
  std::replace_if(
      name.begin() + 1, name.end(), [](char c) { return c == ' ' || c == '/' || c == '\\'; }, '_');
  if (local) {
    name += '_';
    name += std::to_string(getuid());
  }
  return name;
}

}  // namespace tola
