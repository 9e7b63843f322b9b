/**
 * @brief The functions of the visual-styles library, as this system binds them at run time.
 *
 * A device context is a QPainter*, a window a QWidget*, a theme handle an opaque pointer, and
 * results keep their 32-bit form (0 success, negative failure; Booleans 0 or 1). The list below is
 * the whole binding table, in its order; the library that serves it (libtola_uxtheme.so, drawing
 * with the toolkit's style) exports the functions the theme support calls and leaves the others
 * out, so their entries stay empty.
 */
#pragma once

#include <cstdint>

// Only declared, because the table passes painters and widgets by pointer alone and never needs
// their definitions here.
class QPainter;
class QWidget;

namespace tola::theme {

using HTHEME = void*;
using HRESULT = int32_t;
using BOOL = int32_t;
using COLORREF = uint32_t;
using LPCWSTR = const char16_t*;
using LPWSTR = char16_t*;

// Results are signed 32-bit, so any code with the top bit set reads as negative, and so as
// failure, while S_OK and other non-negative values mean success.
inline constexpr HRESULT S_OK = 0;
// The unsigned constant is cast to the signed result type; with its top bit set it becomes
// negative, as every failure code here must be.
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
// The library returns this from an exported function it does not carry out, such as DrawThemeIcon,
// so a caller can tell "not done here" from a failed draw.
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
/// A theme handle that is not open (never opened, or closed already).
inline constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);

// A theme rectangle whose right and bottom lie outside the area, so {0, 0, 16, 16} covers 16 by 16
// pixels and its width is right minus left. The defaulted equality compares all four sides.
struct TRect {
  // All sides start at zero, so an unset rectangle is empty at the origin. The library clamps each
  // coordinate to plus or minus 1,048,576 before subtracting, so a width cannot overflow 32 bits.
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const TRect&) const = default;
};
// A point is passed by value, as HitTestThemeBackground takes it, rather than through a pointer
// like the rectangles.
struct TPoint {
  int32_t x = 0, y = 0;
};
// The width and height are carried in cx and cy; GetThemePartSize writes one through its last
// pointer.
struct TSize {
  int32_t cx = 0, cy = 0;
};

/// Application theme properties (GetThemeAppProperties): non-client area, controls, web content.
inline constexpr uint32_t STAP_ALLOW_NONCLIENT = 1;
inline constexpr uint32_t STAP_ALLOW_CONTROLS = 2;
// Each flag is its own bit, so the three together make 7, which is also the library's starting
// value. SetThemeAppProperties masks whatever it is given with these bits, so 0xFF is stored as 7.
inline constexpr uint32_t STAP_ALLOW_WEBCONTENT = 4;

// X(name, result, parameters): the 47 entries in table order.
#define TOLA_VISUAL_STYLES_FUNCTIONS(X)                                                           \
  X(OpenThemeData, HTHEME, (QWidget * window, LPCWSTR classList))                                 \
  X(CloseThemeData, HRESULT, (HTHEME theme))                                                      \
  X(DrawThemeBackground, HRESULT,                                                                 \
    (HTHEME theme, QPainter * dc, int part, int state, const TRect* rect, const TRect* clip))     \
  X(DrawThemeText, HRESULT,                                                                       \
    (HTHEME theme, QPainter * dc, int part, int state, LPCWSTR text, int count, uint32_t flags,   \
     uint32_t flags2, const TRect* rect))                                                         \
  X(GetThemeBackgroundContentRect, HRESULT,                                                       \
    (HTHEME theme, QPainter * dc, int part, int state, const TRect* bounds, TRect* content))      \
  X(GetThemeBackgroundExtent, HRESULT,                                                            \
    (HTHEME theme, QPainter * dc, int part, int state, const TRect* content, TRect* extent))      \
  X(GetThemePartSize, HRESULT,                                                                    \
    (HTHEME theme, QPainter * dc, int part, int state, const TRect* rect, int kind, TSize* size)) \
  X(GetThemeTextExtent, HRESULT,                                                                  \
    (HTHEME theme, QPainter * dc, int part, int state, LPCWSTR text, int count, uint32_t flags,   \
     const TRect* bounds, TRect* extent))                                                         \
  X(GetThemeTextMetrics, HRESULT,                                                                 \
    (HTHEME theme, QPainter * dc, int part, int state, void* metrics))                            \
  X(GetThemeBackgroundRegion, HRESULT,                                                            \
    (HTHEME theme, QPainter * dc, int part, int state, const TRect* rect, void** region))         \
  X(HitTestThemeBackground, HRESULT,                                                              \
    (HTHEME theme, QPainter * dc, int part, int state, uint32_t options, const TRect* rect,       \
     void* region, TPoint point, uint16_t* code))                                                 \
  X(DrawThemeEdge, HRESULT,                                                                       \
    (HTHEME theme, QPainter * dc, int part, int state, const TRect* rect, uint32_t edge,          \
     uint32_t flags, TRect* content))                                                             \
  X(DrawThemeIcon, HRESULT,                                                                       \
    (HTHEME theme, QPainter * dc, int part, int state, const TRect* rect, void* images,           \
     int index))                                                                                  \
  X(IsThemePartDefined, BOOL, (HTHEME theme, int part, int state))                                \
  X(IsThemeBackgroundPartiallyTransparent, BOOL, (HTHEME theme, int part, int state))             \
  X(GetThemeColor, HRESULT, (HTHEME theme, int part, int state, int property, COLORREF* color))   \
  X(GetThemeMetric, HRESULT,                                                                      \
    (HTHEME theme, QPainter * dc, int part, int state, int property, int* value))                 \
  X(GetThemeString, HRESULT,                                                                      \
    (HTHEME theme, int part, int state, int property, LPWSTR buffer, int size))                   \
  X(GetThemeBool, HRESULT, (HTHEME theme, int part, int state, int property, BOOL* value))        \
  X(GetThemeInt, HRESULT, (HTHEME theme, int part, int state, int property, int* value))          \
  X(GetThemeEnumValue, HRESULT, (HTHEME theme, int part, int state, int property, int* value))    \
  X(GetThemePosition, HRESULT, (HTHEME theme, int part, int state, int property, TPoint* point))  \
  X(GetThemeFont, HRESULT,                                                                        \
    (HTHEME theme, QPainter * dc, int part, int state, int property, void* font))                 \
  X(GetThemeRect, HRESULT, (HTHEME theme, int part, int state, int property, TRect* rect))        \
  X(GetThemeMargins, HRESULT,                                                                     \
    (HTHEME theme, QPainter * dc, int part, int state, int property, TRect* rect, void* margins)) \
  X(GetThemeIntList, HRESULT, (HTHEME theme, int part, int state, int property, void* list))      \
  X(GetThemePropertyOrigin, HRESULT,                                                              \
    (HTHEME theme, int part, int state, int property, int* origin))                               \
  X(SetWindowTheme, HRESULT, (QWidget * window, LPCWSTR appName, LPCWSTR idList))                 \
  X(GetThemeFilename, HRESULT,                                                                    \
    (HTHEME theme, int part, int state, int property, LPWSTR buffer, int size))                   \
  X(GetThemeSysColor, COLORREF, (HTHEME theme, int colorIndex))                                   \
  X(GetThemeSysColorBrush, void*, (HTHEME theme, int colorIndex))                                 \
  X(GetThemeSysBool, BOOL, (HTHEME theme, int boolIndex))                                         \
  X(GetThemeSysSize, int, (HTHEME theme, int sizeIndex))                                          \
  X(GetThemeSysFont, HRESULT, (HTHEME theme, int fontIndex, void* font))                          \
  X(GetThemeSysString, HRESULT, (HTHEME theme, int stringIndex, LPWSTR buffer, int size))         \
  X(GetThemeSysInt, HRESULT, (HTHEME theme, int intIndex, int* value))                            \
  X(IsThemeActive, BOOL, ())                                                                      \
  X(IsAppThemed, BOOL, ())                                                                        \
  X(GetWindowTheme, HTHEME, (QWidget * window))                                                   \
  X(EnableThemeDialogTexture, HRESULT, (QWidget * window, uint32_t flags))                        \
  X(IsThemeDialogTextureEnabled, BOOL, (QWidget * window))                                        \
  X(GetThemeAppProperties, uint32_t, ())                                                          \
  X(SetThemeAppProperties, void, (uint32_t flags))                                                \
  X(GetCurrentThemeName, HRESULT,                                                                 \
    (LPWSTR fileName, int fileSize, LPWSTR colorName, int colorSize, LPWSTR sizeName,             \
     int sizeNameSize))                                                                           \
  X(GetThemeDocumentationProperty, HRESULT,                                                       \
    (LPCWSTR themeName, LPCWSTR propertyName, LPWSTR value, int size))                            \
  X(DrawThemeParentBackground, HRESULT, (QWidget * window, QPainter * dc, const TRect* rect))     \
  X(EnableTheming, HRESULT, (BOOL enable))

/// Function pointer types, `P<name>`.
#define TOLA_VISUAL_STYLES_TYPE(name, result, parameters) using P##name = result(*) parameters;
// Expands the list once per entry into a function pointer type. For example, X(IsThemeActive,
// BOOL, ()) becomes using PIsThemeActive = BOOL(*)(). Each parameter list keeps its own
// parentheses, so it pastes directly after the pointer.
TOLA_VISUAL_STYLES_FUNCTIONS(TOLA_VISUAL_STYLES_TYPE)
#undef TOLA_VISUAL_STYLES_TYPE

/// The binding table: one entry per function, empty (null) when not bound.
struct TThemeEntries {
// Each field takes its function's name and starts null. A value-initialised table, written {}, is
// therefore the empty one that FreeThemeLibrary assigns back on the last release. UseThemes tests
// for that null before calling.
#define TOLA_VISUAL_STYLES_ENTRY(name, result, parameters) P##name name = nullptr;
  // The same list in the same order as the types above. Bind in Uxtheme.cpp expands it once more
  // to look each name up in the loaded library, so one added list entry gives its type, its field
  // and its binding together. A name the library does not export leaves its field null.
  TOLA_VISUAL_STYLES_FUNCTIONS(TOLA_VISUAL_STYLES_ENTRY)
#undef TOLA_VISUAL_STYLES_ENTRY
};

// Written out rather than derived from the list, so it agrees with the table only while the list
// holds exactly 47 entries.
inline constexpr int kThemeEntryCount = 47;

}  // namespace tola::theme
