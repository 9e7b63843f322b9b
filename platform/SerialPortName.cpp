/*
 * Maps a port name to its device path; names containing a slash pass through unchanged.
 */
#include "platform/SerialPortName.h"

namespace tola {

std::string SerialDevicePath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  if (name == "COM1") return "/dev/ttyS0";
  return "/dev/" + name;
}

}  // namespace tola
