// tola_udev_rules: writes the udev rule that gives the plugdev group access to the adapter, and
// the user at the seat to FTDI's plain converter.
// Run by the build; usage: tola_udev_rules OUTPUT-FILE

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/usb/UdevRulesText.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
    std::printf("usage: %s OUTPUT-FILE\nWrites the udev rule for the adapter's USB devices.\n",
                argv[0]);
    return argc == 2 ? 0 : 2;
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
