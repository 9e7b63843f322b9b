/**
 * @brief A shared library opened with dlopen and its exports bound by name, as an application
 * binds them. Header-only, so benchmarks use it too.
 */
#pragma once

#include <dlfcn.h>

#include <string>

namespace tola::test {

class ExportBinder {
 public:
  /// Opens `path` into `library` (null when it cannot be loaded).
  ExportBinder(void*& library, const std::string& path)
      : library_(library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}

  /// Binds `function` to the export `name`; null when the library or the export is missing.
  template <typename Function>
  void operator()(Function& function, const char* name) {
    function = library_ != nullptr ? reinterpret_cast<Function>(dlsym(library_, name)) : nullptr;
    all_ = all_ && function != nullptr;
  }
  /// The library was loaded and every export bound so far was found.
  bool All() const { return library_ != nullptr && all_; }

 private:
  void* library_;
  bool all_ = true;
};

}  // namespace tola::test
