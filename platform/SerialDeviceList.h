/**
 * @brief The machine's serial devices, standing in for the system's serial device map.
 *
 * The devices are the entries of <root>/class/tty that have a `device` link (virtual consoles and
 * ptys have none), leaving out the serial-core placeholders that 8250-style drivers register for
 * ports with no hardware behind them (their `type` reads 0, or cannot be read at all). They come as
 * device paths ("/dev/ttyUSB0", the node named by the entry's uevent DEVNAME when there is one) in
 * natural order (ttyS2 before ttyS10), followed by the paths of TOLA_EXTRA_PORTS (colon-separated,
 * in their order, duplicates dropped), where tests put links to pseudo-terminals.
 *
 * <root> is TOLA_SYSFS_ROOT when set, else /sys; tests and the demo point it at an empty folder so
 * nothing probes the machine's real ports.
 */
#pragma once

#include <string>
#include <vector>

namespace tola {

/**
 * Lists the serial devices. Never throws; an unreadable or missing tree gives fewer entries.
 * @returns device paths, possibly none.
 */
std::vector<std::string> SerialDeviceList();

/// "Natural" order of device names: digit runs compare as numbers ("ttyS2" < "ttyS10").
bool NaturalLess(const std::string& a, const std::string& b);

}  // namespace tola
