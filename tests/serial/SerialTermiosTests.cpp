// The control flags a serial line's settings become: data bits and parity, which a
// pseudo-terminal does not keep, are checked here on the mapping itself.
#include <gtest/gtest.h>

#include <termios.h>

#include "platform/SerialTermios.h"

namespace tola {
namespace {

// Each case starts from default-constructed SerialLineSettings and changes one field, so an
// expected mask is CS8 plus only the flags that change adds. For example, odd parity gives CS8 |
// PARENB | PARODD, and both CTS flow and an RTS handshake map to CRTSCTS. The comparison is exact:
// for defaults the mapping must return CS8 and no other bit.
TEST(SerialTermios, ControlFlagsOfEachSetting) {
  auto with = [](auto change) {
    SerialLineSettings line;
    change(line);
    return detail::SerialControlFlags(line);
  };
  const struct {
    const char* name;
    uint32_t flags;
    uint32_t expected;
  } cases[] = {
      {"defaults 8N1", with([](SerialLineSettings&) {}), CS8},
      {"5 data bits", with([](SerialLineSettings& l) { l.dataBits = 5; }), CS5},
      {"6 data bits", with([](SerialLineSettings& l) { l.dataBits = 6; }), CS6},
      {"7 data bits", with([](SerialLineSettings& l) { l.dataBits = 7; }), CS7},
      {"odd", with([](SerialLineSettings& l) { l.parity = SerialParity::Odd; }),
       CS8 | PARENB | PARODD},
      {"even", with([](SerialLineSettings& l) { l.parity = SerialParity::Even; }), CS8 | PARENB},
      {"mark", with([](SerialLineSettings& l) { l.parity = SerialParity::Mark; }),
       CS8 | PARENB | PARODD | CMSPAR},
      {"space", with([](SerialLineSettings& l) { l.parity = SerialParity::Space; }),
       CS8 | PARENB | CMSPAR},
      {"two stop bits", with([](SerialLineSettings& l) { l.stopBits = SerialStopBits::Two; }),
       CS8 | CSTOPB},
      {"CTS flow", with([](SerialLineSettings& l) { l.ctsFlow = true; }), CS8 | CRTSCTS},
      {"RTS handshake", with([](SerialLineSettings& l) { l.rts = SerialLineMode::Handshake; }),
       CS8 | CRTSCTS},
  };
  // The case name is streamed into the failure message, so a mismatch reports which setting broke.
  for (const auto& item : cases) EXPECT_EQ(item.flags, item.expected) << item.name;
}

}  // namespace
}  // namespace tola
