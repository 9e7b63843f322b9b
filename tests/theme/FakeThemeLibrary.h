// The recording visual-styles library as the theme tests drive it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "theme/VisualStylesApi.h"

namespace tola::theme::test {

using Calls = std::vector<std::string>;

/// The fake library's file in the build's bin/ folder.
std::string FakeLibrary();
/// The toolkit's style drawn through the visual-styles library of this system.
std::string ShimLibrary();

/// The fake library's own controls, found in the copy the binding loaded (null when not loaded).
struct FakeControls {
  Calls* calls = nullptr;
  std::vector<TRect>* backgroundRects = nullptr;  ///< where each DrawThemeBackground drew
  void (*answer)(BOOL themed, BOOL active, uint32_t properties) = nullptr;
};
FakeControls Controls();

/// Binds the process's theme services to the fake library, themed with controls allowed, and
/// unbinds them afterwards.
class FakeThemeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  FakeControls fake_;
};

}  // namespace tola::theme::test
