/*
 * Reads an INI text into a list of lines without their endings, answers each lookup by rescanning
 * that list, and writes a change back by rebuilding the whole text. Parse records the byte-order
 * mark, the line-ending style and whether the text ended in a newline, so Save can restore all
 * three around the edited lines. Find locates the first matching section and key for ReadString,
 * ReadInteger and WriteString. IniSectionReader applies the same matching to lines fed one at a
 * time.
 */
#include "platform/IniFile.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/NameCase.h"

namespace tola {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The name inside "[name]" (a closing bracket is not required), or nothing for other lines.
std::optional<std::string_view> SectionName(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  line.remove_prefix(1);
  // For "[ Vendor ] ; x" the name is "Vendor". For "[abc" it is "abc", because the rest of the
  // line counts when no ']' follows.
  return Trim(line.substr(0, line.find(']')));
}

struct KeyValue {
  std::string_view key, value;
};

// The comment test uses the trimmed line, but the split is at the first '=' of the raw line, so a
// value may hold further '=': "a = b=c" gives key "a" and value "b=c". A line without '=' is no
// entry.
std::optional<KeyValue> SplitKey(std::string_view line) {
  const std::string_view trimmed = Trim(line);
  if (trimmed.empty() || trimmed.front() == ';') return std::nullopt;
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return KeyValue{Trim(line.substr(0, equals)), Trim(line.substr(equals + 1))};
}

// Only a matching pair is removed: 'x' gives x, while a lone quote or a mismatched pair stays as
// given. An empty pair gives an empty value.
std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

std::vector<std::string> IniSearchDirectories(const std::vector<std::string>& preferred) {
  const char* dir = std::getenv("TOLA_INI_DIR");
  if (dir != nullptr && dir[0] != '\0') return {dir};
  std::vector<std::string> directories = preferred;
  directories.emplace_back(TOLA_SYSCONFDIR);
  return directories;
}

std::string ResolveIniPath(const std::string& fileName, const std::vector<std::string>& preferred) {
  if (fileName.find('/') != std::string::npos) return fileName;
  const std::vector<std::string> directories = IniSearchDirectories(preferred);
  for (const std::string& dir : directories) {
    if (auto found = FindIgnoringCase(dir, fileName)) return found->string();
  }
  // The list is never empty, holding either TOLA_INI_DIR or the configuration directory, so back()
  // always names where a write creates a file found nowhere.
  return (std::filesystem::path(directories.back()) / fileName).string();
}

IniFile::IniFile(const std::string& fileName) : path_(ResolveIniPath(fileName)) {
  // Binary mode keeps the CR bytes, so Parse can tell which line endings the file used.
  std::ifstream file(path_, std::ios::binary);
  if (!file) return;
  loaded_ = true;
  Parse(std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));
}

IniFile::IniFile(std::string path, std::string_view text) : path_(std::move(path)) {
  loaded_ = true;
  Parse(std::string(text));
}

void IniFile::Parse(std::string text) {
  if (text.starts_with(kBom)) {
    bom_ = true;
    text.erase(0, kBom.size());
  }
  crlf_ = text.find("\r\n") != std::string::npos;
  // An empty text counts as ending in a newline, so a file created by WriteString ends every line
  // with one.
  finalNewline_ = text.empty() || text.back() == '\n' || text.back() == '\r';
  lines_ = SplitLines(text);
}

std::string_view NextLine(std::string_view text, size_t& position) {
  const size_t start = position;
  // A plain loop: find_first_of looks each character up in the set, several times slower on
  // files of millions of short lines.
  size_t end = start;
  while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
  position = end + 1;
  // A CR followed by LF is one ending, so "a\r\nb" gives two lines, not three with an empty one
  // between them.
  if (end < text.size() && text[end] == '\r' && position < text.size() && text[position] == '\n') {
    ++position;
  }
  return text.substr(start, end - start);
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  for (size_t position = 0; position < text.size();) {
    lines.emplace_back(NextLine(text, position));
  }
  return lines;
}

IniSectionReader::IniSectionReader(std::string_view section, std::vector<std::string> keys,
                                   size_t maxChars)
    : section_(Trim(section)),
      keys_(std::move(keys)),
      maxChars_(maxChars),
      found_(keys_.size()),
      missing_(keys_.size()) {
  for (std::string& key : keys_) key = std::string(Trim(key));
}

bool IniSectionReader::FeedLine(std::string_view line) {
  if (auto name = SectionName(line)) {
    if (inSection_) {
      inSection_ = false;
      sectionEnded_ = true;  // only the first section of the name is read
      return false;
    }
    inSection_ = SameName(*name, section_);
    return true;
  }
  if (!inSection_) return true;
  if (const auto entry = SplitKey(line)) {
    for (size_t i = 0; i < keys_.size(); ++i) {
      // A slot already filled keeps its first match. A key listed twice fills both slots from the
      // same line and counts missing_ down once for each. lines_ already includes this line, so
      // the recorded line is 1-based.
      if (found_[i].line != 0 || !SameName(entry->key, keys_[i])) continue;
      const std::string_view value = Unquote(entry->value);
      found_[i] = {std::string(value.substr(0, std::min(maxChars_, value.size()))), lines_};
      --missing_;
    }
  }
  return missing_ != 0;
}

IniFile::Found IniFile::Find(std::string_view section, std::string_view key) const {
  Found found;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (auto name = SectionName(lines_[i])) {
      if (found.sectionLine != SIZE_MAX) break;  // the end of the first matching section
      if (SameName(*name, Trim(section))) found.sectionLine = found.sectionEnd = i;
      continue;
    }
    if (found.sectionLine == SIZE_MAX) continue;
    // Comments count as the section's content but trailing blanks do not. For "[A]", "x=1", "",
    // "[B]", sectionEnd stays at index 1 and becomes 2, so a new key goes right after x=1.
    if (!Trim(lines_[i]).empty()) found.sectionEnd = i;
    const auto entry = SplitKey(lines_[i]);
    if (found.keyLine == SIZE_MAX && entry && SameName(entry->key, Trim(key))) found.keyLine = i;
  }
  if (found.sectionEnd != SIZE_MAX) ++found.sectionEnd;
  return found;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view fallback, size_t maxChars) const {
  const Found found = Find(section, key);
  std::string_view value = fallback;
  if (found.keyLine != SIZE_MAX) value = Unquote(SplitKey(lines_[found.keyLine])->value);
  return std::string(value.substr(0, std::min(maxChars, value.size())));
}

int32_t IniFile::ReadInteger(std::string_view section, std::string_view key,
                             int32_t fallback) const {
  const std::string text = ReadString(section, key, "");
  if (text.empty()) return fallback;
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '-' || digits.front() == '+') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  uint32_t base = 10;
  // The prefix needs at least one character after it, so "0x" alone is read as decimal, stops at
  // 'x' and gives 0.
  if (digits.size() > 2 && digits[0] == '0') {
    const char prefix = AsciiLower(digits[1]);
    base = prefix == 'x' ? 16 : prefix == 'o' ? 8 : prefix == 'b' ? 2 : 10;
    if (base != 10) digits.remove_prefix(2);
  }
  uint32_t value = 0;
  for (const char c : digits) {
    const char l = AsciiLower(c);
    // Letters map to 10..35 and other characters to 36, so the single test against base ends the
    // number at any character invalid for it: "0b102" reads 0b10, which is 2.
    const uint32_t digit = (l >= '0' && l <= '9')   ? static_cast<uint32_t>(l - '0')
                           : (l >= 'a' && l <= 'z') ? static_cast<uint32_t>(l - 'a' + 10)
                                                    : 36;
    if (digit >= base) break;
    value = value * base + digit;  // wraps as the Windows conversion does
  }
  // Negation is done in unsigned arithmetic and then cast: "-0x10" gives -16, and "4294967295"
  // gives -1.
  return static_cast<int32_t>(negative ? 0u - value : value);
}

bool IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  const Found found = Find(section, key);
  const std::string line = std::string(Trim(key)) + "=" + std::string(value);
  if (found.keyLine != SIZE_MAX) {
    const std::string& old = lines_[found.keyLine];
    // Keep the key as it was written, blanks included.
    std::string updated = old.substr(0, old.find('=') + 1);
    // The old value's blanks and quotes are dropped and the new value is written as given: "Name =
    // \"Kestro\"" set to Bob becomes "Name =Bob".
    updated += value;
    lines_[found.keyLine] = std::move(updated);
  } else if (found.sectionLine != SIZE_MAX) {
    // A new key goes after the section's last non-blank line, found by Find, ahead of the blanks
    // that separate it from the next header.
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(found.sectionEnd), line);
  } else {
    std::string header(1, '[');
    header += Trim(section);
    header += ']';
    lines_.push_back(std::move(header));
    lines_.push_back(line);
  }
  return Save();
}

bool IniFile::Save() const {
  std::ostringstream text;
  if (bom_) text << kBom;
  const char* newline = crlf_ ? "\r\n" : "\n";
  for (size_t i = 0; i < lines_.size(); ++i) {
    text << lines_[i];
    if (i + 1 < lines_.size() || finalNewline_) text << newline;
  }
  // A whole new file replaces the old one, so a reader never sees half a write.
  const std::string temporary = path_ + ".tmp" + std::to_string(getpid());
  {
    // The process id keeps two processes that save the same file from sharing one temporary file.
    // The braces close the stream before the rename.
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!(file << text.str()) || !file.flush()) {
      std::remove(temporary.c_str());
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, path_, error);
  if (!error) return true;
  std::filesystem::remove(temporary, error);
  return false;
}

}  // namespace tola
