#include "tests/helpers/TestEnvironment.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

namespace tola::test {

std::string UseFreshObjectPrefix() {
  static std::atomic<int> counter{0};
  std::string prefix =
      "tolatest_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_";
  setenv("TOLA_OBJECT_PREFIX", prefix.c_str(), 1);
  return prefix;
}

std::string ListSharedObjects(const std::string& prefix) {
  std::string names;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names += name + " ";
  }
  return names;
}

}  // namespace tola::test
