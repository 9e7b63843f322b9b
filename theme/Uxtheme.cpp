/*
 * Keeps one process-wide, reference-counted binding of the visual-styles library. InitThemeLibrary
 * takes a reference, and on the first successful load it fills every entry by name through Bind.
 * FreeThemeLibrary drops one reference, and on the last it empties the entries before unloading.
 * FinalizeThemeLibrary drops whatever references are left. Counting, loading and the file name run
 * under the binding's lock, while UseThemes and ThemeEntries read the entries without it.
 */
#include "theme/Uxtheme.h"

#include <mutex>
#include <optional>

#include "platform/DynamicLibrary.h"

namespace tola::theme {
namespace {

constexpr char kLibraryName[] = "uxtheme.dll";

// The binding is the process's one view of the library, as the library itself is one per process.
struct ThemeLibrary {
  // Recursive because FinalizeThemeLibrary holds it while calling FreeThemeLibrary, which locks it
  // again on the same thread.
  std::recursive_mutex lock;
  std::optional<DynamicLibrary> library;
  int users = 0;
  TThemeEntries entries;
  std::string file;

  ~ThemeLibrary() { FinalizeThemeLibrary(); }
};

ThemeLibrary& Binding() {
  static ThemeLibrary binding;
  return binding;
}

void Bind(ThemeLibrary& binding) {
#define TOLA_BIND_ENTRY(name, result, parameters) \
  binding.entries.name = binding.library->Function<P##name>(#name);
  TOLA_VISUAL_STYLES_FUNCTIONS(TOLA_BIND_ENTRY)
#undef TOLA_BIND_ENTRY
}

}  // namespace

bool InitThemeLibrary() {
  ThemeLibrary& binding = Binding();
  std::lock_guard lock(binding.lock);
  ++binding.users;
  if (!binding.library) {
    // An empty file selects the system name. A failed load leaves the optional empty, so the count
    // still rises but the next call tries loading again.
    binding.library = DynamicLibrary::Load(binding.file.empty() ? kLibraryName : binding.file);
    if (binding.library) Bind(binding);
  }
  return binding.library.has_value();
}

void FreeThemeLibrary() {
  ThemeLibrary& binding = Binding();
  std::lock_guard lock(binding.lock);
  if (binding.users > 0) --binding.users;
  if (binding.library && binding.users == 0) {
    // The entries are emptied before the unload, so no entry is left pointing into an unmapped
    // library.
    binding.entries = {};
    binding.library.reset();
  }
}

void FinalizeThemeLibrary() {
  ThemeLibrary& binding = Binding();
  std::lock_guard lock(binding.lock);
  while (binding.users > 0) FreeThemeLibrary();
}

bool UseThemes() {
  const TThemeEntries& entries = Binding().entries;
  if (!Binding().library || !entries.IsAppThemed || !entries.IsThemeActive) return false;
  if (entries.IsAppThemed() == 0) return false;
  return entries.IsThemeActive() != 0;
}

const TThemeEntries& ThemeEntries() {
  return Binding().entries;
}

int ThemeLibraryUsers() {
  ThemeLibrary& binding = Binding();
  std::lock_guard lock(binding.lock);
  return binding.users;
}

void SetThemeLibraryFile(const std::string& file) {
  ThemeLibrary& binding = Binding();
  std::lock_guard lock(binding.lock);
  binding.file = file;
}

}  // namespace tola::theme
