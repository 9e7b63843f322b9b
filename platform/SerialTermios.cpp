#include "platform/SerialTermios.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace tola::detail {
namespace {

// The rate's constant when it has one, else BOTHER (the rate then travels in c_ispeed/c_ospeed).
tcflag_t RateCode(int32_t rate) {
  static constexpr struct {
    int32_t rate;
    tcflag_t code;
  } kRates[] = {{50, B50},           {75, B75},           {110, B110},         {134, B134},
                {150, B150},         {200, B200},         {300, B300},         {600, B600},
                {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
                {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
                {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
                {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
                {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
                {3500000, B3500000}, {4000000, B4000000}};
  for (const auto& entry : kRates)
    if (entry.rate == rate) return entry.code;
  return BOTHER;
}

}  // namespace

uint32_t SerialControlFlags(const SerialLineSettings& line) {
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  tcflag_t flags = kSizes[line.dataBits - 5];
  switch (line.parity) {
    case SerialParity::None:
      break;
    case SerialParity::Odd:
      flags |= PARENB | PARODD;
      break;
    case SerialParity::Even:
      flags |= PARENB;
      break;
    case SerialParity::Mark:
      flags |= PARENB | CMSPAR | PARODD;
      break;
    case SerialParity::Space:
      flags |= PARENB | CMSPAR;
      break;
  }
  // A UART sends one and a half stop bits for CSTOPB at five data bits.
  if (line.stopBits != SerialStopBits::One) flags |= CSTOPB;
  if (line.ctsFlow || line.rts == SerialLineMode::Handshake) flags |= CRTSCTS;
  return flags;
}

int ApplyLineSettings(int fd, const SerialLineSettings& line) {
  termios2 settings{};
  if (ioctl(fd, TCGETS2, &settings) != 0) return errno;
  // Raw: no input or output translation, no echo, no signals, no canonical lines.
  settings.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                        IXANY | INPCK | IGNPAR | IUCLC | IMAXBEL);
  settings.c_oflag &= ~OPOST;
  settings.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  settings.c_cflag &=
      ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  const tcflag_t rate = RateCode(line.baudRate);
  settings.c_cflag |= CLOCAL | CREAD | SerialControlFlags(line) | rate | (rate << IBSHIFT);
  if (line.parityCheck) settings.c_iflag |= INPCK;
  if (line.xonXoffOut) settings.c_iflag |= IXON;
  if (line.xonXoffIn) settings.c_iflag |= IXOFF;
  settings.c_cc[VSTART] = line.xonChar;
  settings.c_cc[VSTOP] = line.xoffChar;
  // VMIN 1: a non-blocking read gives EAGAIN when idle, so 0 only ever means a hang-up.
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  // Programs that read the rate's constant see it for standard rates; the speeds carry it always.
  settings.c_ispeed = static_cast<speed_t>(line.baudRate);
  settings.c_ospeed = static_cast<speed_t>(line.baudRate);
  if (ioctl(fd, TCSETS2, &settings) != 0) return errno;
  return 0;
}

}  // namespace tola::detail
