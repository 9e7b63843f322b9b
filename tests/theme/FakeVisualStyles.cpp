// A visual-styles library for the theme tests: records every call it gets, answers as the test
// sets, and leaves DrawThemeIcon out so a missing function can be tested.

#include <string>
#include <vector>

#include "theme/VisualStylesApi.h"

using namespace tola::theme;

namespace {

// Each entry is a call's name followed by its arguments, in the exact text the tests compare
// against.
std::vector<std::string> calls;
std::vector<TRect> backgroundRects;  // the rectangle of each DrawThemeBackground, in order
// These are returned by IsAppThemed, IsThemeActive and GetThemeAppProperties, and are changed only
// by FakeThemeAnswer or SetThemeAppProperties.
BOOL appThemed = 1;
BOOL themeActive = 1;
uint32_t appProperties = STAP_ALLOW_NONCLIENT | STAP_ALLOW_CONTROLS | STAP_ALLOW_WEBCONTENT;
// Handles are counting integers cast to pointers and are never dereferenced. CloseThemeData
// accepts any handle.
int nextHandle = 1;

// Truncates each UTF-16 unit to a char, so only ASCII text survives unchanged; a null pointer
// gives an empty string.
std::string Narrow(LPCWSTR text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out += static_cast<char>(*text);
  return out;
}

// The leading space lets callers append straight after the call name, for example
// "DrawThemeBackground 1 5".
std::string Args(int part, int state) {
  std::string args(1, ' ');
  args += std::to_string(part);
  args += ' ';
  args += std::to_string(state);
  return args;
}

}  // namespace

// extern "C" keeps the names unmangled so dlsym and the binding can find them; default visibility
// exports them even under hidden-by-default builds.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT std::vector<std::string>* FakeThemeCalls() {
  return &calls;
}
FAKE_EXPORT std::vector<TRect>* FakeThemeBackgroundRects() {
  return &backgroundRects;
}
FAKE_EXPORT void FakeThemeAnswer(BOOL themed, BOOL active, uint32_t properties) {
  appThemed = themed;
  themeActive = active;
  appProperties = properties;
}

FAKE_EXPORT HTHEME OpenThemeData(QWidget*, LPCWSTR classList) {
  calls.push_back("OpenThemeData " + Narrow(classList));
  return reinterpret_cast<HTHEME>(static_cast<intptr_t>(nextHandle++));
}
FAKE_EXPORT HRESULT CloseThemeData(HTHEME) {
  calls.push_back("CloseThemeData");
  return S_OK;
}
FAKE_EXPORT HRESULT DrawThemeBackground(HTHEME, QPainter*, int part, int state, const TRect* rect,
                                        const TRect* clip) {
  // rect is dereferenced, so callers must pass one.
  backgroundRects.push_back(*rect);
  // " clip" marks calls made with a clip rectangle; the check-list tests expect it.
  calls.push_back("DrawThemeBackground" + Args(part, state) + (clip ? " clip" : ""));
  return S_OK;
}
FAKE_EXPORT HRESULT DrawThemeText(HTHEME, QPainter*, int part, int state, LPCWSTR text, int,
                                  uint32_t flags, uint32_t, const TRect*) {
  calls.push_back("DrawThemeText" + Args(part, state) + " " + Narrow(text) + " " +
                  std::to_string(flags));
  return S_OK;
}
FAKE_EXPORT HRESULT GetThemeBackgroundContentRect(HTHEME, QPainter*, int part, int state,
                                                  const TRect* bounds, TRect* content) {
  calls.push_back("GetThemeBackgroundContentRect" + Args(part, state));
  *content = {bounds->left + 3, bounds->top + 3, bounds->right - 3, bounds->bottom - 3};
  return S_OK;
}
FAKE_EXPORT HRESULT DrawThemeEdge(HTHEME, QPainter*, int part, int state, const TRect*,
                                  uint32_t edge, uint32_t flags, TRect*) {
  calls.push_back("DrawThemeEdge" + Args(part, state) + " " + std::to_string(edge) + " " +
                  std::to_string(flags));
  return S_OK;
}
FAKE_EXPORT BOOL IsThemeBackgroundPartiallyTransparent(HTHEME, int part, int state) {
  calls.push_back("IsThemeBackgroundPartiallyTransparent" + Args(part, state));
  // Only part 1 reports transparency. The push-button tests expect this query, for part 1 state 1,
  // to be followed by a parent-background draw.
  return part == 1 ? 1 : 0;
}
FAKE_EXPORT COLORREF GetThemeSysColor(HTHEME, int index) {
  calls.push_back("GetThemeSysColor " + std::to_string(index));
  // Returns one fixed colour whatever the index.
  return 0x123456;
}
FAKE_EXPORT BOOL IsThemeActive() {
  calls.push_back("IsThemeActive");
  return themeActive;
}
FAKE_EXPORT BOOL IsAppThemed() {
  calls.push_back("IsAppThemed");
  return appThemed;
}
FAKE_EXPORT HRESULT EnableThemeDialogTexture(QWidget*, uint32_t flags) {
  calls.push_back("EnableThemeDialogTexture " + std::to_string(flags));
  return S_OK;
}
// Unlike every other entry point, this one is not logged, so reading the properties leaves the
// call log unchanged.
FAKE_EXPORT uint32_t GetThemeAppProperties() {
  return appProperties;
}
FAKE_EXPORT void SetThemeAppProperties(uint32_t flags) {
  calls.push_back("SetThemeAppProperties " + std::to_string(flags));
  appProperties = flags;
}
FAKE_EXPORT HRESULT DrawThemeParentBackground(QWidget*, QPainter*, const TRect* bounds) {
  calls.push_back(std::string("DrawThemeParentBackground") + (bounds ? " bounds" : ""));
  return S_OK;
}
