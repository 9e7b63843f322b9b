/**
 * @brief The binding of the visual-styles library ("uxtheme.dll", here libtola_uxtheme.so): loaded
 * by name when its first user asks for it, its 47 functions bound by name into ThemeEntries(),
 * unloaded when its last user lets go. Without the library every entry stays empty and UseThemes
 * answers false, so windows are painted by the toolkit alone.
 *
 * Reference counted under one lock; the entries are read without it, on the window thread.
 */
#pragma once

#include <string>

#include "theme/VisualStylesApi.h"

namespace tola::theme {

/// Takes one reference and loads and binds the library when it is not loaded (a failed load is
/// tried again by the next call). @returns whether the library is loaded after the call.
bool InitThemeLibrary();
/// Drops one reference (never below 0); the last one unloads the library and empties the entries.
void FreeThemeLibrary();
/// Drops every reference left, so the library is unloaded; call before the application object
/// goes, since the library draws with it.
void FinalizeThemeLibrary();
/// Whether visual styles can be used now: the library is loaded and says the application is
/// themed and a theme is active. An empty entry answers false.
bool UseThemes();
/// The entries; all empty while the library is not loaded.
const TThemeEntries& ThemeEntries();
/// References not yet given back.
int ThemeLibraryUsers();
/// The file InitThemeLibrary loads next; empty: the system's library name. For tests.
void SetThemeLibraryFile(const std::string& file);

}  // namespace tola::theme
