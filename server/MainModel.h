/**
 * @brief The main window's logic without widgets: the status texts, the statistics rows, the
 * status timer's duties (channels off while nobody uses them, reclaim of dead clients, the server's
 * id kept published, the header's counts and link state written back, auto-exit) and the close
 * question's rule.
 *
 * Auto-exit never leaves a client without a server: the server ends only when no process is
 * counted and no live process holds a slot, and before it ends it clears its published id and
 * looks once more. A process that loads the library after that look finds no server and starts
 * one, which takes over once this one is gone.
 *
 * The window calls Tick every 400 ms and copies View() into its controls; tests drive the same
 * calls with a fake source and their own clock.
 */
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/Tick.h"

namespace tola {

/// The server's values the window shows and the duties the status timer performs.
class TStatusSource {
 public:
  virtual ~TStatusSource() = default;

  virtual int16_t LinkState() = 0;
  virtual std::string PortName() = 0;
  virtual std::string PortInfo() = 0;
  /// Application version of the adapter, major * 256 + minor; 0xFFFF while unknown.
  virtual uint16_t AdapterVersion() = 0;
  virtual uint16_t SlotMask() = 0;
  /// Client processes that counted themselves and are still there, however often each counted.
  virtual uint16_t ProcessCount() = 0;
  /// Counts ever made by client processes; a change means a client came, however briefly.
  virtual uint32_t CountsMade() = 0;
  /// Rows 0 to 10 of the statistics, in row order.
  virtual std::array<uint32_t, 11> Counters() = 0;
  /// The shared header's CAN1, CAN2, J1708 and other status bytes.
  virtual std::array<uint8_t, 4> StatusBytes() = 0;
  virtual void ChannelsOff() = 0;
  virtual void SetJ1708Mode(bool on) = 0;
  /// Gives back the slots and counts of client processes that died without disconnecting.
  virtual void ReclaimDeadProcesses() = 0;
  /// Writes SlotMask, ProcessCount and LinkState back into the shared header from what the
  /// server knows (its owner table and its link), whatever another process wrote there; and
  /// clears the mark of a server ended on purpose, which cannot stand while this one runs.
  virtual void RewriteHeader() = 0;
  /// False once a shared object was truncated under the server: it reaches nobody any more.
  virtual bool ChannelIntact() = 0;
  /// True while the shared header shows this server's id.
  virtual bool Published() = 0;
  /// Publishes this server's id (on) or clears it.
  virtual void Publish(bool on) = 0;
};

/// What the window shows.
struct TMainView {
  static constexpr int kRows = 18;

  std::string Status;
  std::string Port;
  std::string PortInfo;
  std::string Version;
  std::string ApplicationsConnected = "Applications Connected:  0";
  std::array<std::string, kRows> Values;
};

class TMainModel {
 public:
  static constexpr uint32_t kTimerMs = 400;
  /// The server ends this long after the last tick that counted a client process.
  static constexpr uint32_t kAutoExitMs = 3000;

  /// The descriptions of the statistics rows, in row order.
  static const std::array<const char*, TMainView::kRows>& RowDescriptions();

  TMainModel(TStatusSource& source, const TTickSource& ticks);

  const TMainView& View() const { return view_; }

  /**
   * One status-timer tick.
   * @param[in] windowVisible the version and the statistics are refreshed only while shown
   * @returns true when the server should end now (auto-exit, its id already cleared, or a
   * truncated channel): the window then closes.
   */
  bool Tick(bool windowVisible);

  /**
   * The window's close request.
   * @param[in] askUser shows the question "TOLA clients are still connected. ..." and returns
   *                    true on Yes; it may run a nested event loop, during which a second close
   *                    request (the auto-exit) arrives
   * @returns true when the window may close.
   */
  bool CloseQuery(const std::function<bool()>& askUser);
  /// True while the close question is on screen.
  bool QuestionShown() const { return questionShown_; }

  /// "Version %d.%.2d" of major * 256 + minor.
  static std::string FormatVersion(uint16_t version);
  /// Row text of a CAN status byte's bit rate; nothing when the row stays as it was.
  static std::optional<std::string> BitRateText(uint8_t status);

 private:
  void RefreshStatistics(uint16_t slotMask);
  bool LeaveUnlessSomeoneCame();

  TStatusSource& source_;
  const TTickSource& ticks_;
  TMainView view_;
  bool wasConnected_ = false;
  uint16_t lastSlotMask_ = 0;
  uint32_t lastCountedTick_ = 0;
  uint32_t lastCountsMade_ = 0;
  int rememberedCount_ = -1;  // -1: no client process was ever counted
  bool questionShown_ = false;
  bool channelLost_ = false;
};

/// True when a command-line argument after the program name is "-L" in any letter case.
bool LoggingSwitchGiven(int argc, const char* const* argv);

}  // namespace tola
