/*
 * Keeps the firmware tool's adapter list in step with repeated device searches. Merge adds new
 * paths and refreshes last-seen ticks, and Sweep then drops stale items while keeping the
 * selection on the same item. ApplyReply writes the selected device's version and mode replies
 * into its item. The selection is an index into items_, so every erase must shift or clear it, and
 * userCleared_ stops Sweep from reselecting after Deselect. The free functions format hex trace
 * lines and write-failure messages.
 */
#include "flashtool/DeviceList.h"

#include <cstdio>

#include "wire/MessageTable.h"

namespace tola::flash {

void TDeviceList::Merge(const std::vector<TFoundDevice>& found, uint32_t now) {
  for (const TFoundDevice& device : found) {
    // Matching is by path alone, so a known device keeps its caption and kind even if the search
    // now reports others.
    if (const auto index = Find(device.path)) {
      items_[*index].lastSeen = now;
      continue;
    }
    TDeviceItem item;
    item.caption = device.name;
    item.path = device.path;
    item.kind = device.kind;
    item.lastSeen = now;
    items_.push_back(std::move(item));
  }
}

bool TDeviceList::Sweep(uint32_t now) {
  bool selectedRemoved = false;
  for (size_t i = 0; i < items_.size();) {
    // Unsigned subtraction keeps the age right across a tick wrap: now 100 and lastSeen 0xFFFFFF00
    // give 356, still fresh.
    if (now - items_[i].lastSeen < kStaleMs) {
      ++i;
      continue;
    }
    if (selected_ == i) {
      selectedRemoved = true;
      selected_.reset();
    } else if (selected_ && *selected_ > i) {
      // Removing an item before the selected one shifts the selection down by one, so the index
      // stays on the same device.
      --*selected_;
    }
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));  // the next item moves here
  }
  if (items_.empty()) userCleared_ = false;  // the next device found is a first find again
  // Falls back to the first item only when nothing is selected and the user has not cleared the
  // selection.
  if (!items_.empty() && !selected_ && !userCleared_) selected_ = 0;
  return selectedRemoved;
}

void TDeviceList::Clear() {
  items_.clear();
  selected_.reset();
  userCleared_ = false;
}

const TDeviceItem* TDeviceList::SelectedItem() const {
  return selected_ ? &items_[*selected_] : nullptr;
}

bool TDeviceList::Select(size_t index) {
  if (index >= items_.size()) {
    selected_.reset();
    return false;
  }
  selected_ = index;
  userCleared_ = false;
  return true;
}

std::optional<size_t> TDeviceList::Find(const std::string& path) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].path == path) return i;
  }
  return std::nullopt;
}

bool TDeviceList::ApplyReply(const uint8_t* payload, int length) {
  if (payload == nullptr || length < 1 || !selected_) return false;
  TDeviceItem& item = items_[*selected_];
  // data skips the type byte, which length still counts, so mtVersion needs 5 bytes to carry its 4
  // data bytes.
  const uint8_t* data = payload + 1;
  switch (payload[0]) {
    case mtVersion:
      if (length < 5) return false;
      item.bootVersion = FormatVersion(data[0], data[1]);
      item.appVersion = FormatVersion(data[2], data[3]);
      return true;
    case mtStatus:
      if (length < 2) return false;
      item.mode = data[0];
      item.image = ImageForMode(item.mode);
      return true;
    default:
      return false;
  }
}

std::string TDeviceList::FormatVersion(uint8_t major, uint8_t minor) {
  if (major == 0xFF && minor == 0xFF) return "Not Present";
  char text[16];
  // "%.02d" pads minor to two digits, so 1 and 5 give "1.05".
  std::snprintf(text, sizeof text, "%d.%.02d", major, minor);
  return text;
}

TModeImage TDeviceList::ImageForMode(uint32_t mode) {
  switch (mode) {
    case 0:
      return miNormal;
    case 1:
      return miReprogram;
    case 2:
      return miTest;
    default:
      return miUnknown;
  }
}

namespace {

std::string TraceLine(const char* direction, const uint8_t* bytes, int count, uint32_t tick) {
  char head[48];
  // The fixed widths keep the count and tick columns aligned, and each byte then adds "XX " with a
  // trailing space.
  std::snprintf(head, sizeof head, "%s|%4d|%9u| ", direction, count, tick);
  std::string line = head;
  for (int i = 0; i < count; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%.2X ", bytes[i]);
    line += hex;
  }
  return line;
}

}  // namespace

std::string FormatSentLine(const uint8_t* frame, int count, uint32_t tick) {
  return TraceLine(">> ", frame, count, tick);
}

std::string FormatReceivedLine(const uint8_t* payload, int length, uint32_t tick) {
  return TraceLine("<< ", payload, length, tick);
}

std::string FormatWriteFailure(uint32_t waitResult, int count, int written, int transferred) {
  char line[96];
  std::snprintf(line, sizeof line, "USB WRITE failed - %X, %d, %d, %d\n", waitResult, count,
                written, transferred);
  return line;
}

}  // namespace tola::flash
