/**
 * @brief Which sysfs tree the device lists read. TOLA_SYSFS_ROOT points them at another tree than
 * the machine's /sys; tests, benchmarks, the demo and the install check point it at an empty
 * folder, so they never reach a real device.
 *
 * The serial port list reads that tree. The USB layer (enumeration, opens, the device monitor)
 * works only on the machine's own tree: with another one it sees no USB device at all, and opens
 * nothing under /dev/bus/usb or /sys/bus/usb.
 */
#pragma once

#include <string>

namespace tola {

/// TOLA_SYSFS_ROOT when it is set and not empty, else "/sys"; read at each call.
std::string SysfsRoot();

/// Whether SysfsRoot is the machine's own /sys, so that USB devices may be listed and opened.
bool UsbDevicesVisible();

}  // namespace tola
