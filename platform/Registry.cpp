#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/NameCase.h"

namespace tola {
namespace {

std::string ConfigFolder(TRegistryRoot root) {
  if (root == TRegistryRoot::rrLocalMachine) {
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    std::string first =
        dirs != nullptr ? std::string(dirs).substr(0, std::string(dirs).find(':')) : std::string();
    return first.empty() ? "/etc/xdg" : first;
  }
  if (const char* home = std::getenv("XDG_CONFIG_HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  const char* user = std::getenv("HOME");
  return std::string(user != nullptr ? user : "") + "/.config";
}

// The parts of a key path: "\SOFTWARE\Kestro\TOLA" -> "SOFTWARE", "Kestro", "TOLA".
std::vector<std::string> KeyParts(const std::string& keyPath) {
  std::vector<std::string> parts;
  std::stringstream stream(keyPath);
  for (std::string part; std::getline(stream, part, '\\');)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

// `parts` as a file below `folder`, each part matched without regard to case against the entries
// that exist (the same spelling first, else the first other spelling in name order), so a key
// reads and writes one file however its path is spelt. Parts not found keep their spelling.
std::filesystem::path Resolve(const std::filesystem::path& folder,
                              const std::vector<std::string>& parts) {
  std::filesystem::path path = folder;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string name = parts[i] + (i + 1 == parts.size() ? ".reg" : "");
    path = FindIgnoringCase(path, name).value_or(path / name);
  }
  return path;
}

std::string Quote(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// Reads a quoted text at the start of `text`; returns its length in `used`.
std::optional<std::string> Unquote(const std::string& text, size_t& used) {
  if (text.empty() || text[0] != '"') return std::nullopt;
  std::string value;
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      value += text[++i];
    } else if (text[i] == '"') {
      used = i + 1;
      return value;
    } else {
      value += text[i];
    }
  }
  return std::nullopt;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The parts of a key path without a leading "SOFTWARE", which the settings folder stands for.
std::vector<std::string> KeyPartsBelowSoftware(const std::string& keyPath) {
  std::vector<std::string> parts = KeyParts(keyPath);
  if (!parts.empty() && SameName(parts.front(), "SOFTWARE")) parts.erase(parts.begin());
  return parts;
}

// Whether `line` is a section header, "[...]" with blanks around it allowed.
bool IsSection(const std::string& line, std::string* inside = nullptr) {
  const size_t first = line.find_first_not_of(" \t");
  const size_t last = line.find_last_not_of(" \t");
  if (first == std::string::npos || line[first] != '[' || line[last] != ']' || last == first) {
    return false;
  }
  if (inside != nullptr) *inside = line.substr(first + 1, last - first - 1);
  return true;
}

// Whether `line` is the header of the key `parts` under `root`: the root's name, then the key's
// path, compared without regard to case and without a leading "SOFTWARE". Earlier versions wrote
// the path straight after the root's name, without a backslash between them.
bool IsSectionOf(const std::string& line, std::string_view root,
                 const std::vector<std::string>& parts) {
  std::string inside;
  if (!IsSection(line, &inside) || inside.size() < root.size() ||
      !SameName(std::string_view(inside).substr(0, root.size()), root)) {
    return false;
  }
  const std::vector<std::string> named = KeyPartsBelowSoftware(inside.substr(root.size()));
  return std::equal(named.begin(), named.end(), parts.begin(), parts.end(),
                    [](const std::string& a, const std::string& b) { return SameName(a, b); });
}

// The value's name when `line` is a value line. Names are compared without regard to case.
std::optional<std::string> ValueName(const std::string& line, std::string* rest) {
  size_t used = 0;
  auto name = Unquote(line, used);
  if (!name || used >= line.size() || line[used] != '=') return std::nullopt;
  if (rest != nullptr) *rest = line.substr(used + 1);
  return name;
}

// The settings are readable by others, as a configuration file is; only the owner writes them.
constexpr mode_t kFileMode = 0644;
constexpr int kLockTries = 400;
constexpr auto kLockPause = std::chrono::milliseconds(5);

// An exclusive flock on a lock file beside the key's file, for one read-modify-write. The lock
// file stays (removing it would let two writers lock two different files). Waits at most about
// 2 s, so a stuck holder costs a skipped write, never a hung caller.
class WriteLock {
 public:
  explicit WriteLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) return;
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      std::this_thread::sleep_for(kLockPause);
    }
  }
  ~WriteLock() {
    if (fd_ >= 0) ::close(fd_);  // also releases the lock
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  bool Held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

}  // namespace

TRegistryKey::TRegistryKey(TRegistryRoot root, const std::string& keyPath)
    : root_(root == TRegistryRoot::rrCurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE"),
      header_("[" + root_ + (keyPath.starts_with('\\') ? "" : "\\") + keyPath + "]"),
      folder_(ConfigFolder(root)),
      parts_(KeyParts(keyPath)),
      sectionParts_(KeyPartsBelowSoftware(keyPath)) {}

bool TRegistryKey::IsOwnSection(const std::string& line) const {
  return IsSectionOf(line, root_, sectionParts_);
}

// "\SOFTWARE\Kestro\TOLA" -> "Kestro/TOLA.reg": the settings folder stands for the SOFTWARE
// part, spelt in any case. Earlier versions kept a first part spelt other than "SOFTWARE"
// ("Software\Demo" -> "Software/Demo.reg"): such a file is still used while it is the only one.
std::string TRegistryKey::FilePath() const {
  std::vector<std::string> parts = sectionParts_;
  const bool software = parts.size() != parts_.size();
  if (parts.empty()) parts.push_back("");
  const std::filesystem::path path = Resolve(folder_, parts);
  if (software && parts_.size() > 1) {
    std::error_code error;
    const std::filesystem::path earlier = Resolve(folder_, parts_);
    if (!std::filesystem::exists(path, error) && std::filesystem::exists(earlier, error))
      return earlier.string();
  }
  return path.string();
}

std::optional<std::string> TRegistryKey::ReadRaw(const std::string& name) const {
  // Only the key's own section counts: a value above every section, or under another key's,
  // belongs to no key of ours.
  bool own = false;
  for (const std::string& line : ReadLines(FilePath())) {
    if (IsSection(line)) {
      own = IsOwnSection(line);
      continue;
    }
    std::string rest;
    if (const auto found = ValueName(line, &rest); own && found && SameName(*found, name)) {
      return rest;
    }
  }
  return std::nullopt;
}

std::optional<std::string> TRegistryKey::ReadString(const std::string& name) const {
  const auto raw = ReadRaw(name);
  size_t used = 0;
  if (!raw) return std::nullopt;
  auto value = Unquote(*raw, used);
  if (!value || used != raw->size()) return std::nullopt;
  return value;
}

std::optional<uint32_t> TRegistryKey::ReadInteger(const std::string& name) const {
  const auto raw = ReadRaw(name);
  constexpr std::string_view kDword = "dword:";
  if (!raw || raw->size() != kDword.size() + 8 || raw->compare(0, kDword.size(), kDword) != 0) {
    return std::nullopt;
  }
  const std::string digits = raw->substr(kDword.size());
  if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
  return static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
}

std::optional<bool> TRegistryKey::ReadBool(const std::string& name) const {
  const auto value = ReadInteger(name);
  if (!value) return std::nullopt;
  return *value != 0;
}

bool TRegistryKey::WriteString(const std::string& name, const std::string& value) {
  return Write(name, Quote(value));
}

bool TRegistryKey::WriteInteger(const std::string& name, uint32_t value) {
  char encoded[16];
  std::snprintf(encoded, sizeof encoded, "dword:%08x", value);
  return Write(name, encoded);
}

bool TRegistryKey::Write(const std::string& name, const std::string& encodedValue) {
  std::error_code error;
  const std::string path = FilePath();
  const std::filesystem::path target(path);
  std::filesystem::create_directories(target.parent_path(), error);
  // Two writers (threads or processes) each read, change and rewrite the whole file: without the
  // lock the later rename loses the earlier writer's value.
  const WriteLock lock(path + ".lock");
  if (!lock.Held()) return false;

  std::vector<std::string> lines = ReadLines(path);
  // The value goes into the key's own section: replaced where it stands, else added after the
  // section's last line; a file without the section gets it at its end. Other sections and lines
  // stay as they are.
  bool own = false;
  bool replaced = false;
  std::optional<size_t> sectionEnd;  // one past the last non-blank line of the own section
  for (size_t i = 0; i < lines.size() && !replaced; ++i) {
    std::string& existing = lines[i];
    if (IsSection(existing)) {
      own = IsOwnSection(existing);
      if (own) sectionEnd = i + 1;
      continue;
    }
    if (!own) continue;
    if (existing.find_first_not_of(" \t") != std::string::npos) sectionEnd = i + 1;
    // A value keeps the spelling of its name as first written.
    if (const auto found = ValueName(existing, nullptr); found && SameName(*found, name)) {
      existing = Quote(*found) + "=" + encodedValue;
      replaced = true;
    }
  }
  if (!replaced) {
    const std::string line = Quote(name) + "=" + encodedValue;
    if (sectionEnd) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*sectionEnd), line);
    } else {
      if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
      lines.push_back(header_);
      lines.push_back(line);
    }
  }

  std::string text;
  for (const std::string& each : lines) text += each + '\n';
  // A reader never sees a half-written file: a temporary of a name no other writer uses, renamed
  // over the file.
  std::string temporary = path + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool written = fchmod(fd, kFileMode) == 0;
  for (size_t done = 0; written && done < text.size();) {
    const ssize_t count = ::write(fd, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    written = count > 0;
    if (written) done += static_cast<size_t>(count);
  }
  written = ::close(fd) == 0 && written;
  if (written) std::filesystem::rename(temporary, target, error);
  if (!written || error) std::filesystem::remove(temporary, error);
  return written && !error;
}

}  // namespace tola
