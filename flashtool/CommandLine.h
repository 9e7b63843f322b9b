/**
 * @brief Kivren's command line, read once the toolkit has taken its own options.
 *
 * The application object removes the toolkit's options (-platform, -style, ...) and their values
 * from argc/argv when it is constructed; what is left is the tool's:
 *   Kivren -style fusion -d update.kbn   -> arguments {"-d", "update.kbn"}
 *   Kivren -platform offscreen           -> arguments {}
 *   Kivren --bogus update.kbn            -> unknownOption "--bogus"
 *   Kivren -x update.kbn                 -> unknownOption "-x"
 */
#pragma once

#include <QString>
#include <QStringList>

namespace tola::flash {

struct TCommandLine {
  /// In order: "-d" or "/d", and the firmware file's name (TMainFormOptions::arguments).
  QStringList arguments;
  /// The first option left over (one dash or two, other than -d and -D), which neither the toolkit
  /// nor the tool knows; empty if none.
  QString unknownOption;
};

/**
 * @param[in] argc, argv the command line after the application object was constructed from it.
 * @returns what the tool is asked for; check unknownOption before using arguments.
 */
TCommandLine ReadCommandLine(int argc, const char* const* argv);

}  // namespace tola::flash
