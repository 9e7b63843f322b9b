/**
 * @brief The fixture of process tests whose adapter the real TOLAserver, started by libTOLA.so
 * as an application starts it, finds behind `link` (the one port of TOLA_EXTRA_PORTS), with both
 * libraries at hand in this process. Every test has its own object prefix, an empty sysfs tree,
 * its own configuration folders, and `folder` for the RP1210A library's vendor file; teardown
 * unloads both libraries and stops the server.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/e2e/ProcessSupport.h"
#include "tests/helpers/ObjectPrefix.h"
#include "tests/helpers/PrivateFolders.h"
#include "tests/helpers/Rp1210Library.h"
#include "tests/helpers/TempDirectory.h"
#include "tests/helpers/TolaLibrary.h"

namespace tola::test {

class AdapterPortProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFreshObjectPrefix();
    UsePrivateFolders(folder);
    UseDefaultServerStart();
    setenv("TOLA_EXTRA_PORTS", link.c_str(), 1);
    setenv("TOLA_INI_DIR", folder.c_str(), 1);
  }

  void TearDown() override {
    rp.Unload();
    tola.Unload();
    for (uint32_t server = PublishedServer(); server != 0; server = PublishedServer()) {
      StopServer(server);
    }
    unsetenv("TOLA_EXTRA_PORTS");
    unsetenv("TOLA_INI_DIR");
  }

  TempDirectory dir;
  const std::filesystem::path folder{dir.Path()};
  const std::string link = (folder / "adapter").string();
  TolaLibrary tola;
  Rp1210Library rp;
};

}  // namespace tola::test
