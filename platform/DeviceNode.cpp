/*
 * Turns a failed open of a device node into readable text: each errno value handled maps to a
 * short phrase, and a permission failure is explained from the node's stat data. Ids become user
 * and group names through the reentrant lookups, or stay numbers when a lookup fails.
 */
#include "platform/DeviceNode.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tola {

namespace {

std::string GroupName(gid_t id) {
  // A 16 KiB buffer holds the entry's strings; if a lookup needs more, it fails and the numeric id
  // is returned.
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(id, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->gr_name != nullptr) {
    return found->gr_name;
  }
  return std::to_string(id);
}

std::string UserName(uid_t id) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(id, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return found->pw_name;
  }
  return std::to_string(id);
}

}  // namespace

std::string NodeGroup(const std::string& path) {
  struct stat node {};
  // A node that cannot be stat'ed has no group: the result is the empty string.
  if (stat(path.c_str(), &node) != 0) return {};
  return GroupName(node.st_gid);
}

std::string PermissionDeniedText(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return "permission denied";
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  // When canonical fails, a broken link for example, the path is shown as it was given.
  const std::string node = error ? path : canonical.string();
  const std::string group = GroupName(info.st_gid);
  // Joining the group helps only when the group may read and write the node; otherwise its mode
  // (or a rule that sets it) is what has to change.
  if ((info.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP)) {
    return "permission denied: " + node + " belongs to group " + group;
  }
  char mode[8];
  // Only the permission and special bits are kept, in octal: a node with mode 0600 prints as
  // "0600".
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return "permission denied: " + node + " has mode " + mode + " (owner " + UserName(info.st_uid) +
         ", group " + group + "): its group may not open it";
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
      // Any other errno falls back to the standard library's message for it.
      return std::generic_category().message(error);
  }
}

}  // namespace tola
