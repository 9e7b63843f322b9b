#include "platform/DeviceNode.h"

#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tola {

std::string NodeGroup(const std::string& path) {
  struct stat node {};
  if (stat(path.c_str(), &node) != 0) return {};
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(node.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->gr_name != nullptr) {
    return found->gr_name;
  }
  return std::to_string(node.st_gid);
}

std::string PermissionDeniedText(const std::string& path) {
  const std::string group = NodeGroup(path);
  if (group.empty()) return "permission denied";
  std::error_code error;
  const std::filesystem::path node = std::filesystem::canonical(path, error);
  return "permission denied: " + (error ? path : node.string()) + " belongs to group " + group;
}

std::string OpenFailureText(const std::string& path, int error) {
  switch (error) {
    case ENOENT:
      return "no such file";
    case EACCES:
    case EPERM:
      return PermissionDeniedText(path);
    case EBUSY:
      return "held by another program";
    case ENOTTY:
      return "not a serial port";
    case EISDIR:
      return "not a serial port: a folder";
    default:
      return std::generic_category().message(error);
  }
}

}  // namespace tola
