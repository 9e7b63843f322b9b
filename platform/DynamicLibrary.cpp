#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

#include <utility>

#include "platform/DebugOutput.h"
#include "platform/LibraryPath.h"
#include "platform/NameCase.h"

namespace tola {
namespace {

struct NameMapping {
  std::string_view windows, linux;
};

constexpr NameMapping kLibraryNames[] = {
    {"TOLA.dll", "libTOLA.so"},
    {"TL121032.dll", "libTL121032.so"},
    {"FTD2XX.DLL", "libftdi1.so.2"},
    {"uxtheme.dll", "libtola_uxtheme.so"},
};

}  // namespace

std::string LinuxLibraryName(std::string_view name) {
  for (const NameMapping& mapping : kLibraryNames) {
    if (SameName(name, mapping.windows)) return std::string(mapping.linux);
  }
  return std::string(name);
}

std::optional<DynamicLibrary> DynamicLibrary::Load(std::string_view name) {
  const std::string file = LinuxLibraryName(name);
  void* handle = nullptr;
  // Beside the object this code is linked into (tola_platform is static: the calling library)
  // first, done here rather than left to its $ORIGIN run path, which dlopen misses when a
  // sanitizer's interceptor is the caller it sees.
  if (file.find('/') == std::string::npos) {
    if (const auto dir = LoadedObjectDirectory(reinterpret_cast<const void*>(&LinuxLibraryName))) {
      handle = dlopen((*dir + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
    }
  }
  if (handle == nullptr) handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    DebugOutput("Cannot load " + file + ": " + (reason != nullptr ? reason : "unknown error"));
    return std::nullopt;
  }
  return DynamicLibrary(handle);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* DynamicLibrary::Symbol(const char* name) const {
  return handle_ != nullptr && name != nullptr ? dlsym(handle_, name) : nullptr;
}

}  // namespace tola
