#include "platform/ObjectName.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace tola {
namespace {

constexpr char kSharedMemoryFolder[] = "/dev/shm";

// The runtime directory counts only when it is ours and closed to everyone else; a directory
// another user could enter would let that user at our objects.
bool RuntimeDirectoryUsable(const char* path) {
  if (path == nullptr || path[0] != '/') return false;
  struct stat status {};
  return stat(path, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
         (status.st_mode & 077) == 0;
}

}  // namespace

std::string PosixObjectName(std::string_view windowsName) {
  for (std::string_view scope : {"Global\\", "Local\\"}) {
    if (windowsName.starts_with(scope)) windowsName.remove_prefix(scope.size());
  }
  std::string name = "/";
  if (const char* prefix = std::getenv("TOLA_OBJECT_PREFIX")) name += prefix;
  name += windowsName;
  // One leading slash only; blanks are legal but awkward in listings.
  std::replace_if(
      name.begin() + 1, name.end(), [](char c) { return c == ' ' || c == '/' || c == '\\'; }, '_');
  return name;
}

std::string SharedObjectDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return RuntimeDirectoryUsable(runtime) ? std::string(runtime) : kSharedMemoryFolder;
}

std::string SharedObjectPath(const std::string& posixName) {
  const std::string directory = SharedObjectDirectory();
  std::string path = directory + posixName;
  // /dev/shm is everybody's: the user id keeps each user's names apart there.
  if (directory == kSharedMemoryFolder) {
    path += '_';
    path += std::to_string(geteuid());
  }
  return path;
}

}  // namespace tola
