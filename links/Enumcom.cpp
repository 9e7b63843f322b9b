#include "links/Enumcom.h"

#include "platform/SerialDeviceList.h"

namespace tola {

int GetComPortList(std::vector<std::string>* list) {
  if (list == nullptr) return 0;
  list->clear();
  try {
    *list = SerialDeviceList();
  } catch (...) {
    // Nothing is reported: a machine without ports gives an empty list.
  }
  return static_cast<int>(list->size());
}

}  // namespace tola
