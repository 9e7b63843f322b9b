/**
 * @brief Typed key/value store standing in for the system registry.
 *
 * A key such as "\SOFTWARE\Kestro\TOLA" is one text file in registry-export syntax, so every value
 * keeps its type:
 *
 *   [HKEY_CURRENT_USER\SOFTWARE\Kestro\TOLA]
 *   "DevicePort"="/dev/ttyUSB0"
 *   "MaxBaudRate"=dword:0000e100
 *
 * Current user: $XDG_CONFIG_HOME (default ~/.config) + "/Kestro/TOLA.reg"; local machine: the first
 * folder of $XDG_CONFIG_DIRS (default /etc/xdg) + "/Kestro/TOLA.reg". Reads give nothing on any
 * failure (missing file, missing value, value of another type); a failed write is reported by its
 * result and changes nothing. Key paths and value names are compared without regard to case, as
 * the system registry compares them.
 *
 * Only the key's own section counts: a value above every section, or in the section of another key
 * (another root, another path), is never read as the key's, and a write goes into the key's own
 * section (made at the file's end when it has none), leaving every other line as it is.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tola {

enum class TRegistryRoot { rrCurrentUser, rrLocalMachine };

class TRegistryKey {
 public:
  TRegistryKey(TRegistryRoot root, const std::string& keyPath);

  std::optional<std::string> ReadString(const std::string& name) const;
  std::optional<uint32_t> ReadInteger(const std::string& name) const;
  /// A boolean is an integer value; any non-zero value reads as true.
  std::optional<bool> ReadBool(const std::string& name) const;

  /// Each write rewrites the file whole (through a temporary file renamed over it), keeping every
  /// other value; concurrent writers, in this process or others, take turns on a lock file
  /// beside it ("TOLA.reg.lock"), so no value is lost. False when the write was skipped.
  bool WriteString(const std::string& name, const std::string& value);
  bool WriteInteger(const std::string& name, uint32_t value);
  bool WriteBool(const std::string& name, bool value) { return WriteInteger(name, value ? 1 : 0); }

  /// The file that holds the key, found without regard to the case of the key's parts.
  std::string FilePath() const;

 private:
  bool Write(const std::string& name, const std::string& encodedValue);
  std::optional<std::string> ReadRaw(const std::string& name) const;
  /// Whether `line` is the header of this key's section.
  bool IsOwnSection(const std::string& line) const;

  std::string root_;
  std::string header_;
  std::string folder_;
  std::vector<std::string> parts_;
  std::vector<std::string> sectionParts_;  // the path's parts below "SOFTWARE"
};

}  // namespace tola
