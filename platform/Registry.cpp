#include "platform/Registry.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace tola {
namespace {

std::string ConfigFolder(TRegistryRoot root) {
  if (root == TRegistryRoot::rrLocalMachine) {
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    std::string first = dirs != nullptr ? std::string(dirs).substr(0, std::string(dirs).find(':'))
                                        : std::string();
    return first.empty() ? "/etc/xdg" : first;
  }
  if (const char* home = std::getenv("XDG_CONFIG_HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  const char* user = std::getenv("HOME");
  return std::string(user != nullptr ? user : "") + "/.config";
}

// "\SOFTWARE\Kestro\TOLA" -> "Kestro/TOLA.reg"
std::string RelativeFile(const std::string& keyPath) {
  std::string path;
  std::stringstream parts(keyPath);
  std::string part;
  while (std::getline(parts, part, '\\')) {
    if (part.empty() || (path.empty() && part == "SOFTWARE")) continue;
    path += (path.empty() ? "" : "/") + part;
  }
  return path + ".reg";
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

// The value's name when `line` is a value line.
std::optional<std::string> ValueName(const std::string& line, std::string* rest) {
  size_t used = 0;
  auto name = Unquote(line, used);
  if (!name || used >= line.size() || line[used] != '=') return std::nullopt;
  if (rest != nullptr) *rest = line.substr(used + 1);
  return name;
}

}  // namespace

TRegistryKey::TRegistryKey(TRegistryRoot root, const std::string& keyPath)
    : header_(std::string("[") +
              (root == TRegistryRoot::rrCurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE") +
              keyPath + "]"),
      path_(ConfigFolder(root) + "/" + RelativeFile(keyPath)) {}

std::optional<std::string> TRegistryKey::ReadRaw(const std::string& name) const {
  for (const std::string& line : ReadLines(path_)) {
    std::string rest;
    if (ValueName(line, &rest) == name) return rest;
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
  std::vector<std::string> lines = ReadLines(path_);
  if (lines.empty()) lines = {header_};
  const std::string line = Quote(name) + "=" + encodedValue;
  bool replaced = false;
  for (std::string& existing : lines) {
    if (ValueName(existing, nullptr) == name) {
      existing = line;
      replaced = true;
      break;
    }
  }
  if (!replaced) lines.push_back(line);

  std::error_code error;
  const std::filesystem::path target(path_);
  std::filesystem::create_directories(target.parent_path(), error);
  // A reader never sees a half-written file.
  const std::string temporary = path_ + ".tmp" + std::to_string(getpid());
  {
    std::ofstream file(temporary, std::ios::trunc);
    for (const std::string& text : lines) file << text << '\n';
    if (!file.flush()) {
      std::filesystem::remove(temporary, error);
      return false;
    }
  }
  std::filesystem::rename(temporary, target, error);
  if (error) std::filesystem::remove(temporary, error);
  return !error;
}

}  // namespace tola
