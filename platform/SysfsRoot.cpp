#include "platform/SysfsRoot.h"

#include <cstdlib>
#include <filesystem>

namespace tola {

std::string SysfsRoot() {
  const char* root = std::getenv("TOLA_SYSFS_ROOT");
  return root != nullptr && *root != '\0' ? root : "/sys";
}

bool UsbDevicesVisible() {
  // "/sys/" and "/sys/." name the machine's tree as well.
  std::filesystem::path root = std::filesystem::path(SysfsRoot()).lexically_normal();
  if (!root.has_filename()) root = root.parent_path();
  return root == "/sys";
}

}  // namespace tola
