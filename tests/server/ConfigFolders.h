/**
 * @brief Per-test configuration folders: XDG_CONFIG_HOME (current user) and XDG_CONFIG_DIRS
 * (local machine) at fresh temporary folders, so registry values never touch the machine's.
 */
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Registry.h"
#include "server/SettingsModel.h"

namespace tola::test {

class ConfigFolders {
 public:
  ConfigFolders() {
    static int counter = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("tola_config_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "user");
    std::filesystem::create_directories(root_ / "machine");
    setenv("XDG_CONFIG_HOME", (root_ / "user").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root_ / "machine").c_str(), 1);
  }
  ~ConfigFolders() { std::filesystem::remove_all(root_); }

  static TRegistryKey User() {
    return TRegistryKey(TRegistryRoot::rrCurrentUser, kServerRegistryKey);
  }
  static TRegistryKey Machine() {
    return TRegistryKey(TRegistryRoot::rrLocalMachine, kServerRegistryKey);
  }

  /// Writes a key file as given, for values of the wrong type.
  static void WriteRaw(const TRegistryKey& key, const std::string& lines) {
    std::filesystem::create_directories(std::filesystem::path(key.FilePath()).parent_path());
    std::ofstream(key.FilePath()) << lines;
  }

  static std::string Contents(const TRegistryKey& key) {
    std::ifstream file(key.FilePath());
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

 private:
  std::filesystem::path root_;
};

}  // namespace tola::test
