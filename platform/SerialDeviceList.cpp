/*
 * Builds the list of serial device paths by walking the tty class folder under the sysfs root,
 * keeping entries that have a device link and are not placeholders, and naming each by its uevent
 * DEVNAME. The paths are sorted in natural order by entry name, and the colon-separated extra
 * paths from the environment are then appended. Errors in the tree shorten the list instead of
 * failing the call.
 */
#include "platform/SerialDeviceList.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/SysfsRoot.h"

namespace tola {
namespace {

namespace fs = std::filesystem;

// A missing file, something that is not a regular file and a failed read all give nullopt, so
// callers cannot tell them apart.
std::optional<std::string> ReadSmallFile(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return text.str();
}

// A serial-core placeholder: the driver reserved the line but found no UART (type 0). A type we
// cannot read is no evidence of a port either.
bool IsPlaceholder(const fs::path& entry) {
  std::error_code error;
  const fs::path type = entry / "type";
  if (!fs::exists(fs::symlink_status(type, error))) return false;  // USB and ACM devices have none
  const auto text = ReadSmallFile(type);
  if (!text) return true;
  char* end = nullptr;
  const long value = std::strtol(text->c_str(), &end, 10);
  // Text that does not start with a number counts as a placeholder, as does 0; "4\n" gives 4 and
  // is kept.
  return end == text->c_str() || value == 0;
}

// The node's path under /dev: the uevent's DEVNAME, which names nodes in subfolders correctly.
std::string DevicePath(const fs::path& entry) {
  if (const auto uevent = ReadSmallFile(entry / "uevent")) {
    std::istringstream lines(*uevent);
    for (std::string line; std::getline(lines, line);) {
      // rfind at position 0 matches only lines that begin with DEVNAME=. substr(8) drops that
      // prefix, so "DEVNAME=ttyUSB0" becomes "/dev/ttyUSB0".
      if (line.rfind("DEVNAME=", 0) != 0) continue;
      const std::string name = line.substr(8);
      // A name containing ".." is passed over so the path cannot climb out of /dev; an absolute
      // name is kept as it is.
      if (!name.empty() && name.find("..") == std::string::npos) {
        return name.front() == '/' ? name : "/dev/" + name;
      }
    }
  }
  return "/dev/" + entry.filename().string();
}

std::vector<std::string> SysfsDevices() {
  const fs::path ttyClass = fs::path(SysfsRoot()) / "class/tty";
  std::vector<std::pair<std::string, std::string>> found;  // entry name, device path
  std::error_code error;
  // A failure to open or advance the directory ends the loop quietly and keeps what was found.
  for (fs::directory_iterator it(ttyClass, error), end; !error && it != end; it.increment(error)) {
    const fs::path entry = it->path();
    std::error_code linkError;
    if (!fs::exists(fs::symlink_status(entry / "device", linkError))) continue;
    if (IsPlaceholder(entry)) continue;
    found.emplace_back(entry.filename().string(), DevicePath(entry));
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return NaturalLess(a.first, b.first); });
  std::vector<std::string> paths;
  for (auto& [name, path] : found) paths.push_back(std::move(path));
  return paths;
}

}  // namespace

bool NaturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool digitA = std::isdigit(static_cast<unsigned char>(a[i]));
    const bool digitB = std::isdigit(static_cast<unsigned char>(b[j]));
    if (digitA && digitB) {
      size_t endA = i, endB = j;
      while (endA < a.size() && std::isdigit(static_cast<unsigned char>(a[endA]))) ++endA;
      while (endB < b.size() && std::isdigit(static_cast<unsigned char>(b[endB]))) ++endB;
      // Compare the runs as numbers without converting (they may be longer than any integer).
      std::string_view runA(a.data() + i, endA - i), runB(b.data() + j, endB - j);
      while (runA.size() > 1 && runA.front() == '0') runA.remove_prefix(1);
      while (runB.size() > 1 && runB.front() == '0') runB.remove_prefix(1);
      // Once leading zeros are stripped (a run of zeros keeps one), the longer run is the larger
      // number: "10" against "2" puts 2 first. Runs of equal length compare digit by digit.
      if (runA.size() != runB.size()) return runA.size() < runB.size();
      if (runA != runB) return runA < runB;
      i = endA;
      j = endB;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // Once one string runs out, the one with fewer characters left comes first, so "ttyS" precedes
  // "ttyS1". Equal strings give false.
  return a.size() - i < b.size() - j;
}

std::vector<std::string> SerialDeviceList() {
  std::vector<std::string> paths;
  try {
    paths = SysfsDevices();
    if (const char* extra = std::getenv("TOLA_EXTRA_PORTS")) {
      std::istringstream parts(extra);
      for (std::string path; std::getline(parts, path, ':');) {
        // Empty parts, as from "::", are skipped, and so is any path already listed.
        if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end()) {
          paths.push_back(path);
        }
      }
    }
  } catch (...) {
    // Listing is best effort: what was found stays.
  }
  return paths;
}

}  // namespace tola
