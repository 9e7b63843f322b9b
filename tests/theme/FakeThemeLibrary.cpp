/*
 * Finds the fake and shim libraries in the test binaries folder and reaches the fake's exported
 * controls through dlsym. Also defines a fixture that binds the theme services to the fake. SetUp
 * sets the fake's answers before the services start, and clears the call log last.
 */
#include "tests/theme/FakeThemeLibrary.h"

#include <dlfcn.h>

#include "tests/helpers/TestEnvironment.h"
#include "theme/Themesrv.h"
#include "theme/Uxtheme.h"

namespace tola::theme::test {

std::string FakeLibrary() {
  return tola::test::BinDirectory() + "/libtola_fake_uxtheme.so";
}

std::string ShimLibrary() {
  return tola::test::BinDirectory() + "/libtola_uxtheme.so";
}

FakeControls Controls() {
  // RTLD_NOLOAD returns the copy the binding already loaded, whose globals the tests must see, or
  // null if none is loaded.
  void* handle = dlopen(FakeLibrary().c_str(), RTLD_NOW | RTLD_NOLOAD);
  FakeControls controls;
  if (handle == nullptr) return controls;
  controls.calls = reinterpret_cast<Calls* (*)()>(dlsym(handle, "FakeThemeCalls"))();
  controls.backgroundRects =
      reinterpret_cast<std::vector<TRect>* (*)()>(dlsym(handle, "FakeThemeBackgroundRects"))();
  controls.answer = reinterpret_cast<decltype(controls.answer)>(dlsym(handle, "FakeThemeAnswer"));
  // This drops only the reference taken here.
  dlclose(handle);  // the binding still holds it
  return controls;
}

void FakeThemeTest::SetUp() {
  FreeThemeServices();
  SetThemeLibraryFile(FakeLibrary());
  ASSERT_TRUE(InitThemeLibrary());
  fake_ = Controls();
  ASSERT_NE(fake_.calls, nullptr);
  fake_.answer(1, 1, STAP_ALLOW_NONCLIENT | STAP_ALLOW_CONTROLS | STAP_ALLOW_WEBCONTENT);
  ThemeServices();
  FreeThemeLibrary();  // the services hold it now
  // Cleared so each test sees only the calls it causes.
  fake_.calls->clear();
}

void FakeThemeTest::TearDown() {
  FreeThemeServices();
  FinalizeThemeLibrary();
  SetThemeLibraryFile("");
}

}  // namespace tola::theme::test
