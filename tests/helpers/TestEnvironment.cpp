/*
 * Two probes of the machine from outside the code under test. ExportedSymbols collects the defined
 * dynamic symbols that nm lists for a library. ListSharedObjects joins the file names in
 * SharedObjectDirectory that start with a prefix, each followed by a space.
 */
#include "tests/helpers/TestEnvironment.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/ObjectName.h"

namespace tola::test {

std::set<std::string> ExportedSymbols(const std::string& library) {
  std::set<std::string> symbols;
  FILE* nm = popen(("nm -D --defined-only '" + library + "'").c_str(), "r");
  // When nm cannot be started, the set comes back empty.
  if (nm == nullptr) return symbols;
  char line[1024];
  while (fgets(line, sizeof line, nm) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    symbols.insert(name.empty() ? type : name);  // a line without an address
  }
  pclose(nm);
  return symbols;
}

std::string ListSharedObjects(const std::string& prefix) {
  std::string names;
  std::error_code error;  // no directory yet: no objects
  for (const auto& entry : std::filesystem::directory_iterator(SharedObjectDirectory(), error)) {
    const std::string file = entry.path().filename().string();
    // rfind from position 0 matches only at the start, so this is a prefix test; an empty prefix
    // takes every entry.
    if (file.rfind(prefix, 0) == 0) names += file + " ";
  }
  return names;
}

}  // namespace tola::test
