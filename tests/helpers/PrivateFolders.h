/**
 * @brief A private world for one process test or benchmark run: an empty sysfs tree (no serial
 * port of the machine is ever probed), its own configuration folders and its own runtime folder
 * for the shared objects. Header-only, so benchmarks use it too.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>

namespace tola::test {

/// Creates `folder`/sys, user, machine and run, and points TOLA_SYSFS_ROOT, XDG_CONFIG_HOME,
/// XDG_CONFIG_DIRS and XDG_RUNTIME_DIR at them.
inline void UsePrivateFolders(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  for (const char* sub : {"sys", "user", "machine", "run"}) fs::create_directories(folder / sub);
  fs::permissions(folder / "run", fs::perms::owner_all);
  setenv("TOLA_SYSFS_ROOT", (folder / "sys").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (folder / "user").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (folder / "machine").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
}

/// Clears what would change how the client library starts the server (another program, or no
/// start at all) or give the server a display: it runs headless, as on a machine without one.
inline void UseDefaultServerStart() {
  for (const char* name :
       {"TOLA_SERVER", "TOLA_NO_AUTOSTART", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    unsetenv(name);
  }
}

}  // namespace tola::test
