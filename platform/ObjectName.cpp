#include "platform/ObjectName.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/DebugOutput.h"

namespace tola {
namespace {

constexpr char kSharedMemoryFolder[] = "/dev/shm";
// Names another user may have taken before us; every process of the user walks them in order.
constexpr int kDirectoryNames = 16;
constexpr mode_t kPrivateDirectoryMode = 0700;

// A directory counts only when it is ours and closed to everyone else; one another user could
// enter would let that user at our objects.
bool OursAndClosed(const struct stat& status) {
  return S_ISDIR(status.st_mode) && status.st_uid == geteuid() && (status.st_mode & 077) == 0;
}

// A directory of ours under /dev/shm: never followed through a link.
bool PrivateDirectory(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 && OursAndClosed(status);
}

bool RuntimeDirectoryUsable(const char* path) {
  if (path == nullptr || path[0] != '/') return false;
  struct stat status {};
  return stat(path, &status) == 0 && OursAndClosed(status);
}

std::string ObjectPrefix() {
  const char* prefix = std::getenv("TOLA_OBJECT_PREFIX");
  return prefix != nullptr ? prefix : "";
}

// Name k of the sequence: "/dev/shm/<prefix>TOLA_<uid>", then ".1", ".2", ...
std::string FallbackDirectory(int k) {
  std::string name =
      std::string(kSharedMemoryFolder) + "/" + ObjectPrefix() + "TOLA_" + std::to_string(geteuid());
  if (k > 0) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about `"x" + string`.
    name += '.';
    name += std::to_string(k);
  }
  // The prefix comes from the environment: it must not lead out of /dev/shm.
  std::replace(name.begin() + sizeof kSharedMemoryFolder, name.end(), '/', '_');
  return name;
}

bool Exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

// The first directory of the sequence that is ours; else the first name nobody holds, made when
// `create`. Ours first, so a name that another user frees later never splits the user's
// processes between two directories.
std::string FindFallbackDirectory(bool create) {
  for (int k = 0; k < kDirectoryNames; ++k) {
    if (PrivateDirectory(FallbackDirectory(k))) return FallbackDirectory(k);
  }
  for (int k = 0; k < kDirectoryNames; ++k) {
    const std::string name = FallbackDirectory(k);
    if (!create) {
      if (!Exists(name)) return name;
      continue;
    }
    // Another process of ours may make the same name at the same moment: it counts as made.
    if (mkdir(name.c_str(), kPrivateDirectoryMode) == 0 || errno == EEXIST) {
      if (PrivateDirectory(name)) return name;
      continue;
    }
    // Not a name someone else holds (no room, no permission, a read-only /dev/shm): the next
    // name would fail the same way, and the cause is what the user needs to see.
    const int error = errno;
    DebugOutput("Cannot make the shared objects' directory " + name + ": " + std::strerror(error) +
                ".");
    errno = error;
    return {};
  }
  DebugOutput(std::string("Every name for the shared objects' directory in ") +
              kSharedMemoryFolder + " belongs to another user: no objects can be made.");
  errno = EEXIST;
  return {};
}

std::string ObjectDirectory(bool create) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return RuntimeDirectoryUsable(runtime) ? std::string(runtime) : FindFallbackDirectory(create);
}

std::string PathIn(const std::string& directory, const std::string& posixName) {
  return directory.empty() ? std::string() : directory + posixName;
}

}  // namespace

std::string PosixObjectName(std::string_view windowsName) {
  for (std::string_view scope : {"Global\\", "Local\\"}) {
    if (windowsName.starts_with(scope)) windowsName.remove_prefix(scope.size());
  }
  std::string name = "/";  // appended piece by piece, as above
  name += ObjectPrefix();
  name += windowsName;
  // One leading slash only; blanks are legal but awkward in listings.
  std::replace_if(
      name.begin() + 1, name.end(), [](char c) { return c == ' ' || c == '/' || c == '\\'; }, '_');
  return name;
}

std::string SharedObjectDirectory() {
  return ObjectDirectory(false);
}

std::string SharedObjectPath(const std::string& posixName) {
  return PathIn(ObjectDirectory(false), posixName);
}

std::string PrepareSharedObjectPath(const std::string& posixName) {
  return PathIn(ObjectDirectory(true), posixName);
}

void RemoveEmptySharedObjectDirectory(const std::string& path) {
  const std::string folder = std::string(kSharedMemoryFolder) + "/";
  const std::string::size_type slash = path.rfind('/');
  if (!path.starts_with(folder) || slash == std::string::npos || slash < folder.size()) return;
  const std::string directory = path.substr(0, slash);
  // One of the sequence's names, whatever the prefix was when the object was made:
  // "<anything>TOLA_<uid>", optionally followed by "." and a number.
  const std::string leaf = directory.substr(folder.size());
  const std::string own = "TOLA_" + std::to_string(geteuid());
  const std::string::size_type at = leaf.rfind(own);
  if (leaf.find('/') != std::string::npos || at == std::string::npos) return;
  const std::string rest = leaf.substr(at + own.size());
  const bool numbered = rest.size() > 1 && rest[0] == '.' &&
                        rest.find_first_not_of("0123456789", 1) == std::string::npos;
  if ((!rest.empty() && !numbered) || !PrivateDirectory(directory)) return;
  rmdir(directory.c_str());  // fails while anything is left in it, as it must
}

}  // namespace tola
