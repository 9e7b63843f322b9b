/**
 * @brief The reprogramming procedure: a state machine stepped every 30 ms on the window thread.
 *
 *   Start(mode 0) -> 1 send mtSetMode {1} -> 2 wait for its ack (resent every 6 ticks), or for the
 *   device to restart (its removal closes it) -> 3 find the same device path again -> 4 send
 *   mtEraseSectors -> 5 wait for its ack -> 6, 7 -> 8 send the address-base record, then each
 *   record line as mtProgramRecord -> 9 wait for its ack -> ... -> 10 send mtSetMode {0} -> 11
 *   wait for its ack -> 12 done.
 *   Start(any other mode) begins at 4: the device already runs its boot code.
 *
 * Before the file's first record goes the extended linear address record of 0 (kAddressBaseRecord):
 * the file's check places every data byte from linear base 0, and a device that stays in reprogram
 * mode after a broken-off update still holds the last update's base (a retry starts at the erase,
 * with no mode switch to reset it). Without records nothing is sent.
 *
 * Time-outs count in ErrorCount; above 3 the procedure ends in state 13 (failed). ErrorCount is
 * cleared only at the start, after the erase and by each acknowledged record, so time-outs of the
 * states 2, 3 and 5 add up. A refusal (ack status 0) changes nothing: the request is resent at its
 * time-out.
 *
 * The procedure knows nothing of windows or devices: it drives a TUpdateHost and reads the time
 * from a TTickSource, so tests step it tick by tick.
 */
#pragma once

#include <cstdint>
#include <string>

#include "flashtool/FirmwareFile.h"
#include "platform/Tick.h"

namespace tola::flash {

enum TUpdateState : int8_t {
  usIdle = 0,
  usEnterReprogram = 1,
  usWaitReprogram = 2,
  usFindDevice = 3,
  usErase = 4,
  usWaitErase = 5,
  usErased = 6,
  usStartProgram = 7,
  usProgram = 8,
  usWaitRecord = 9,
  usLeaveReprogram = 10,
  usWaitNormal = 11,
  usDone = 12,
  usFailed = 13,
};

/// What the procedure drives: the main window in the program, a recording fake in tests.
class TUpdateHost {
 public:
  virtual ~TUpdateHost() = default;
  virtual bool IsDeviceOpen() const = 0;
  /// Frames the payload (type byte and data) and writes it to the open device.
  virtual void SendAdapterMessage(const uint8_t* payload, int length) = 0;
  /**
   * Clears the device list, searches the devices again and selects the first one whose path is
   * `path`; selecting opens it and asks its version and status.
   * @returns whether the device was found.
   */
  virtual bool FindAndSelectDevice(const std::string& path) = 0;
  /// Both progress bars, 0 to 100.
  virtual void SetProgress(int percent) = 0;
  /// The procedure has stopped its timer; the host shows the outcome, enables the update tab
  /// again and clears the device list.
  virtual void UpdateFinished(bool success) = 0;
};

class TUpdateProcedure {
 public:
  static constexpr uint32_t kTimerInterval = 30;                        // ms per step
  static constexpr uint32_t kModeSwitchLimit = 10000 / kTimerInterval;  // 333 ticks
  static constexpr int kModeResendTicks = 6;                            // every 180 ms
  static constexpr int kEraseTimeoutTicks = 533;                        // about 16 s
  static constexpr int kRecordTimeoutTicks = 400;                       // 12 s
  static constexpr uint32_t kFindDeviceLimitMs = 10000;
  /// How long state 11 waits for a device that restarted before its acknowledgement came: every
  /// record was acknowledged, so the update counts as done once this passes.
  static constexpr uint32_t kNormalModeWaitMs = 10000;
  static constexpr int kMaxErrors = 3;

  TUpdateProcedure(TUpdateHost& host, const TTickSource& ticks) : host_(host), ticks_(ticks) {}

  /**
   * Starts an update of the device at `devicePath`.
   * @param[in] mode the device's operating mode from its last status: 0 starts with the switch to
   * reprogram mode, anything else with the erase
   * @param[in] sectorMask the file's "Sectors" value; 0 erases sector 4
   * @param[in] records the record lines, sent in this order
   */
  void Start(uint8_t mode, const std::string& devicePath, int32_t sectorMask, TRecordLines records);

  /// One timer step. Does nothing while another step runs (a step may wait in a message box).
  void Tick();

  /// A message from the device (type byte and data), as the frame decoder delivers it.
  void AdapterMessageReceived(const uint8_t* payload, int length);

  /// Whether the timer should run.
  bool Running() const { return running_; }
  /// Closing the window while this is true asks the user first.
  bool InProgress() const { return state_ > usIdle && state_ < usDone; }

  TUpdateState State() const { return state_; }
  int ErrorCount() const { return errorCount_; }
  int RecordIndex() const { return recordIndex_; }
  int Progress() const { return progress_; }

 private:
  void Step();
  void SendMode(uint8_t mode);
  void SendErase();
  void SetProgress(int percent);
  void Finish(bool success);

  TUpdateHost& host_;
  const TTickSource& ticks_;

  TUpdateState state_ = usIdle;
  bool running_ = false;
  bool inTick_ = false;
  int errorCount_ = 0;
  int waitTicks_ = 0;
  int recordIndex_ = 0;
  bool baseSent_ = false;  // the address-base record was acknowledged
  int progress_ = 0;
  int32_t sectorMask_ = 0;
  uint32_t modeSwitchTicks_ = 0;
  uint32_t updateStartTick_ = 0;
  uint32_t normalWaitStartTick_ = 0;
  std::string devicePath_;
  TRecordLines records_;
};

}  // namespace tola::flash
