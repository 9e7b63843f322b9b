/**
 * @brief The list of the machine's COM ports, offered by the settings dialog and scanned by the
 * serial detection.
 *
 * A COM port's name is its device path ("/dev/ttyUSB0"). The list is the platform's serial device
 * list: every serial device the kernel knows, so no port is probed by opening it.
 */
#pragma once

#include <string>
#include <vector>

namespace tola {

/**
 * Replaces the contents of `list` with the machine's COM ports.
 * @param[out] list the ports, in the platform's order; may be null
 * @returns the number of entries in the list after the call; 0 when no list is given.
 */
int GetComPortList(std::vector<std::string>* list);

}  // namespace tola
