/**
 * @brief Loading a shared library by name and finding its functions (the stand-in for LoadLibrary
 * and GetProcAddress).
 *
 * Names of the system's Windows libraries map to their Linux files here and nowhere else:
 *
 *   "TOLA.dll"     -> "libTOLA.so"
 *   "TL121032.dll" -> "libTL121032.so"
 *   "FTD2XX.DLL"   -> "libftdi1.so.2"
 *   "uxtheme.dll"  -> "libtola_uxtheme.so"
 *
 * A bare name is looked up beside the shared object that calls Load first (so a library finds its
 * companions installed beside it), then as dlopen searches it: the caller's run path,
 * LD_LIBRARY_PATH, the system's directories.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tola {

/// The Linux file of a Windows library name (compared without regard to case); other names as
/// given.
std::string LinuxLibraryName(std::string_view name);

/// One loaded library; move-only, unloaded (reference count dropped) by its destructor.
class DynamicLibrary {
 public:
  /**
   * @param[in] name a Windows name of the table above, a Linux file name or a path
   * @returns the library, or nothing when it cannot be loaded (the reason goes to DebugOutput).
   */
  static std::optional<DynamicLibrary> Load(std::string_view name);

  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  /// The address of an exported symbol, or null when the library does not export it.
  void* Symbol(const char* name) const;

  /// The exported function `name` as a pointer of type F, or null.
  template <class F>
  F Function(const char* name) const {
    return reinterpret_cast<F>(Symbol(name));
  }

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace tola
