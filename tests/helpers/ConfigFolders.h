/**
 * @brief Per-test configuration folders: XDG_CONFIG_HOME (current user) and XDG_CONFIG_DIRS
 * (local machine) at fresh temporary folders, so registry values never touch the machine's.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Registry.h"
#include "server/SettingsModel.h"
#include "tests/helpers/TempDirectory.h"

namespace tola::test {

class ConfigFolders {
 public:
  ConfigFolders() {
    std::filesystem::create_directories(root_.File("user"));
    std::filesystem::create_directories(root_.File("machine"));
    setenv("XDG_CONFIG_HOME", root_.File("user").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", root_.File("machine").c_str(), 1);
  }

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
  TempDirectory root_;
};

}  // namespace tola::test
