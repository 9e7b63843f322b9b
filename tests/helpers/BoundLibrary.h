/**
 * @brief A shared library loaded with dlopen whose exports are bound by name, as an application
 * binds them. Header-only, so benchmarks use it too.
 */
#pragma once

#include <dlfcn.h>

#include <string>
#include <type_traits>

namespace tola::test {

struct BoundLibrary {
  void* library = nullptr;

  /// Loads `path`; false when it cannot be loaded.
  bool Open(const std::string& path) {
    library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    return library != nullptr;
  }
  /// Points `function` at the export `name`; false when it is missing.
  template <typename Function>
  bool Bind(Function& function, const char* name) {
    function = reinterpret_cast<std::remove_reference_t<Function>>(dlsym(library, name));
    return function != nullptr;
  }
  void Unload() {
    if (library != nullptr) dlclose(library);
    library = nullptr;
  }
};

}  // namespace tola::test
