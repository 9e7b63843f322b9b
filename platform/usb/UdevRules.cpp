// tola_udev_rules: writes the udev rule that gives the plugdev group access to the adapter, and
// the user at the seat to FTDI's plain converter.
// Run by the build; usage: tola_udev_rules OUTPUT-FILE

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/usb/UdevRulesText.h"

int main(int argc, char** argv) {
  static constexpr char kUsage[] =
      "usage: tola_udev_rules OUTPUT-FILE\n"
      "Writes the udev rule for the adapter's USB devices.\n"
      "  --help     show this text and exit\n"
      "  --version  show the version and exit\n";
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tola_udev_rules %s\n", TOLA_VERSION);
    return 0;
  }
  // A file name that starts with '-' is given as ./-name, so a mistyped option never becomes one.
  if (argc == 2 && argv[1][0] == '-') {
    std::fprintf(stderr, "tola_udev_rules: unknown option %s (try --help)\n", argv[1]);
    return 2;
  }
  if (argc != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string text = tola::UdevRulesText();
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  return std::fclose(out) == 0 && written ? 0 : 1;
}
