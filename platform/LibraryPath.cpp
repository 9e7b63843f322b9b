/*
 * Finds the directory of the executable or of the shared object holding a given address, asking
 * the dynamic loader or /proc/self/exe, and makes the result absolute before taking its parent.
 */
#include "platform/LibraryPath.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace tola {
namespace {

std::optional<std::string> DirectoryOf(const std::filesystem::path& file) {
  std::error_code error;
  // The loader may report a relative name (from a relative dlopen): anchor it now.
  const std::filesystem::path absolute = std::filesystem::weakly_canonical(file, error);
  if (error || !absolute.has_parent_path()) return std::nullopt;
  return absolute.parent_path().string();
}

}  // namespace

std::optional<std::string> LoadedObjectDirectory(const void* address) {
  Dl_info info{};
  // An empty object name gives no directory rather than a relative one.
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
    return std::nullopt;
  }
  return DirectoryOf(info.dli_fname);
}

std::optional<std::string> ExecutableDirectory() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return DirectoryOf(exe);
}

}  // namespace tola
