/**
 * @brief The firmware tool's list of attached adapters, without the widget that shows it.
 *
 * One item per device path. The search adds new devices and refreshes the last-seen tick of
 * known ones; an item not seen for 1200 ms is removed. Versions and the operating mode come from
 * the selected device's mtVersion and mtStatus replies:
 *   mtVersion 01 05 02 06 ..  -> "Boot Version" 1.05, "App. Version" 2.06 ("Not Present" for FF FF)
 *   mtStatus  01 ..           -> mode 1, image 4 (yellow: reprogram)
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tola::flash {

/// The two device-interface classes: the kind a device is listed and opened under.
enum TDeviceKind : int { dkFileClass = 0, dkWinUsb = 1 };

/// One device the system reports.
struct TFoundDevice {
  std::string name;
  std::string path;
  TDeviceKind kind = dkFileClass;
};

/// The image of each operating mode in the list: gray, green (unused), cyan, red, yellow.
enum TModeImage : int { miUnknown = 0, miGreen = 1, miNormal = 2, miTest = 3, miReprogram = 4 };

struct TDeviceItem {
  std::string caption;
  std::string appVersion = "?";
  std::string bootVersion = "?";
  std::string path;
  TDeviceKind kind = dkFileClass;
  uint32_t lastSeen = 0;
  uint32_t mode = 0;  // from the last mtStatus, 0 until one arrives
  TModeImage image = miUnknown;
};

class TDeviceList {
 public:
  static constexpr uint32_t kStaleMs = 1200;

  /// Adds the devices not listed yet, in order, and marks every listed one as seen at `now`.
  void Merge(const std::vector<TFoundDevice>& found, uint32_t now);
  /**
   * Removes the items not seen for kStaleMs (tick arithmetic wraps), then selects the first item
   * when none is selected, unless the user cleared the selection (Deselect) and has not selected
   * again since: a cleared selection stays cleared while its device stays listed.
   * @returns whether the selected item was among those removed (its device must be closed).
   */
  bool Sweep(uint32_t now);
  void Clear();

  const std::vector<TDeviceItem>& Items() const { return items_; }
  bool Empty() const { return items_.empty(); }
  std::optional<size_t> Selected() const { return selected_; }
  const TDeviceItem* SelectedItem() const;
  /// @returns false when `index` is out of range (the selection is then cleared).
  bool Select(size_t index);
  /// The user took the selection away: the search does not pick a device again by itself.
  void Deselect() {
    selected_.reset();
    userCleared_ = true;
  }
  /// @returns the index of the first item with this path.
  std::optional<size_t> Find(const std::string& path) const;

  /// Applies a reply of the selected device (type byte and data); others and short ones change
  /// nothing. @returns whether the list changed.
  bool ApplyReply(const uint8_t* payload, int length);

  /// "%d.%.02d" of major and minor, or "Not Present" when both are 0xFF.
  static std::string FormatVersion(uint8_t major, uint8_t minor);
  static TModeImage ImageForMode(uint32_t mode);

 private:
  std::vector<TDeviceItem> items_;
  std::optional<size_t> selected_;
  bool userCleared_ = false;
};

/// The trace lines of the "ZEL Messaging" tab.
/// ">> |  16|   123456| 7E A5 .." for a frame written.
std::string FormatSentLine(const uint8_t* frame, int count, uint32_t tick);
/// "<< |   3|   123456| 01 10 01 " for a message received (type and data, no framing).
std::string FormatReceivedLine(const uint8_t* payload, int length, uint32_t tick);
/// "USB WRITE failed - FFFFFFFF, 7, 0, 0\n".
std::string FormatWriteFailure(uint32_t waitResult, int count, int written, int transferred);

}  // namespace tola::flash
