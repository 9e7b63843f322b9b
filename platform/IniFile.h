/**
 * @brief INI files with the semantics of the Windows private-profile functions.
 *
 * Section and key names match without regard to case; the first matching section is the only one
 * searched and the first matching key in it wins. Every miss (no file, no section, no key) gives
 * the caller's default. Lines may end in CR LF, LF or CR, a UTF-8 byte-order mark is ignored,
 * blanks around names and values are dropped, and one pair of enclosing quotes (' or ") around a
 * value is removed. Lines starting with ';' are comments.
 *
 *   [VendorInformation]          ReadString("vendorinformation", "NAME", "-") -> "Kestro"
 *   Name = "Kestro"              ReadInteger("VendorInformation", "Rate", 250) -> 500
 *   Rate=0x1F4                   ReadInteger("VendorInformation", "Missing", 250) -> 250
 *
 * A bare file name (no '/') is looked up in the directory named by TOLA_INI_DIR, or when that is
 * not set in the directories a caller prefers (a library's own install tree) and then the
 * configuration directory of the install (/etc for a /usr install, <prefix>/etc for others), and
 * matched there without regard to case, as the Windows directory is searched.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tola {

/**
 * Where a bare file name is looked for, in order.
 * @param[in] preferred directories searched before the configuration directory
 * @returns TOLA_INI_DIR alone when it is set (tests and users point it at a folder of their own),
 * else `preferred` followed by the configuration directory.
 */
std::vector<std::string> IniSearchDirectories(const std::vector<std::string>& preferred = {});

/**
 * The path a file name of the private-profile functions stands for.
 * @param[in] fileName a bare name ("TL121032.INI") or a path
 * @param[in] preferred as for IniSearchDirectories
 * @returns the path of the first existing file in IniSearchDirectories whose name matches without
 * regard to case, else the last of those directories joined with `fileName` as given (where a
 * write would create it).
 */
std::string ResolveIniPath(const std::string& fileName,
                           const std::vector<std::string>& preferred = {});

/// The lines of a text, ended by CR LF, LF or a lone CR, without their endings; a final line
/// without an ending counts, an empty text has none.
std::vector<std::string> SplitLines(std::string_view text);

/**
 * One line of a text, for reading a large text without a copy of each line.
 *   text "a\r\nb", position 0 -> "a", position 3 -> "b", position 4
 * @param[in,out] position where the line starts, below text.size(); moved past its ending
 * @returns the line without its ending (CR LF, LF or a lone CR).
 */
std::string_view NextLine(std::string_view text, size_t& position);

/**
 * Reads a few keys of one section from lines handed in one at a time, as IniFile reads them, and
 * says when no later line can change what it found: the first section of that name has ended, or
 * every key is found. A reader of a large file stops there instead of reading the rest.
 *   [Other]            IniSectionReader reader("info", {"Date", "Version"});
 *   Date=1999          Feed: true, true, true, true, false (both found; the rest is not read)
 *   [INFO]             Value(0) "2026", Value(1) "2.06", KeyLine(1) 5, HasSection() true
 *   date = 2026
 *   Version="2.06"
 */
class IniSectionReader {
 public:
  /// @param[in] maxChars values are kept up to this many characters, as ReadString's maxChars
  IniSectionReader(std::string_view section, std::vector<std::string> keys,
                   size_t maxChars = SIZE_MAX);

  /**
   * Takes the next line, without its line ending (a byte-order mark already dropped).
   * @returns false once the lines after this one cannot change any value.
   */
  bool Feed(std::string_view line) {
    ++lines_;
    if (sectionEnded_ || (inSection_ && missing_ == 0)) return false;
    return line.empty() || FeedLine(line);  // a file may hold millions of blank lines
  }

  bool HasSection() const { return inSection_ || sectionEnded_; }
  /// @returns the value of the key at `index` of the constructor's list, nothing when missing.
  const std::optional<std::string>& Value(size_t index) const { return found_[index].value; }
  /// @returns the line (1-based, counted over every line fed) that holds the key at `index`, 0
  /// when it is missing.
  size_t KeyLine(size_t index) const { return found_[index].line; }

 private:
  struct Found {
    std::optional<std::string> value;
    size_t line = 0;
  };
  bool FeedLine(std::string_view line);

  std::string section_;
  std::vector<std::string> keys_;
  size_t maxChars_;
  std::vector<Found> found_;
  size_t missing_;
  size_t lines_ = 0;
  bool inSection_ = false;
  bool sectionEnded_ = false;
};

class IniFile {
 public:
  /// Reads the file now (see ResolveIniPath); a missing or unreadable file reads as empty.
  explicit IniFile(const std::string& fileName);
  /// Takes `text` as the contents of the file at `path`, which is not read (a write goes there).
  IniFile(std::string path, std::string_view text);

  /**
   * @param[in] maxChars at most this many characters are returned (a Windows buffer of
   * maxChars + 1 bytes)
   * @returns the value, or `fallback` when the section or key is missing.
   */
  std::string ReadString(std::string_view section, std::string_view key, std::string_view fallback,
                         size_t maxChars = SIZE_MAX) const;

  /**
   * Reads an integer as Windows does: an optional sign, then decimal digits or a 0x, 0o or 0b
   * prefixed number, up to the first other character ("500kbit" is 500, "abc" is 0); the result
   * wraps to 32 bits.
   * @returns the number, or `fallback` when the key is missing or its value is empty.
   */
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const;

  /// @returns the line (1-based) that holds the key's value, 0 when the section or key is missing.
  size_t KeyLineNumber(std::string_view section, std::string_view key) const {
    const size_t line = Find(section, key).keyLine;
    return line == SIZE_MAX ? 0 : line + 1;
  }

  /// @returns whether a section of that name exists, even an empty one.
  bool HasSection(std::string_view section) const {
    return Find(section, {}).sectionLine != SIZE_MAX;
  }

  /**
   * Sets a key's value and rewrites the file, keeping every other line (and its line endings and
   * byte-order mark) as it was. A missing key is added at the end of its section, a missing
   * section at the end of the file.
   * @returns false when the file cannot be written (the object keeps the new value).
   */
  bool WriteString(std::string_view section, std::string_view key, std::string_view value);

  const std::string& Path() const { return path_; }
  /// @returns whether the file was there to be read.
  bool Loaded() const { return loaded_; }

 private:
  struct Found {
    size_t sectionLine = SIZE_MAX;  // the header of the first matching section
    size_t sectionEnd = SIZE_MAX;   // one past its last key or value line
    size_t keyLine = SIZE_MAX;
  };
  Found Find(std::string_view section, std::string_view key) const;
  bool Save() const;
  void Parse(std::string text);

  std::string path_;
  std::vector<std::string> lines_;  // without their line endings
  bool crlf_ = false;
  bool bom_ = false;
  bool finalNewline_ = true;
  bool loaded_ = false;
};

}  // namespace tola
