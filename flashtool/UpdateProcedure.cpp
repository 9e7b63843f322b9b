/*
 * Runs an update as a state machine. Tick, called from the host's timer, takes one Step in the
 * current state, usually sending a request and moving to a waiting state. AdapterMessageReceived
 * moves a waiting state on when the matching acknowledgement arrives. On a time-out, the waiting
 * states resend or count errors. All sends, progress and the outcome go through the host, and time
 * comes from the tick source. Start must come first, since it sets the state and clears the
 * counters. Finish clears running_, which the host reads to stop its timer.
 */
#include "flashtool/UpdateProcedure.h"

#include <array>
#include <vector>

#include "wire/MessageTable.h"

namespace tola::flash {

void TUpdateProcedure::Start(uint8_t mode, const std::string& devicePath, int32_t sectorMask,
                             TRecordLines records) {
  state_ = mode == 0 ? usEnterReprogram : usErase;
  running_ = true;
  SetProgress(0);
  errorCount_ = 0;
  waitTicks_ = 0;
  recordIndex_ = 0;
  updateStartTick_ = ticks_.Now();
  devicePath_ = devicePath;
  sectorMask_ = sectorMask;
  records_ = std::move(records);
}

void TUpdateProcedure::Tick() {
  // The error check comes before the guard, so the step after the fourth error runs usFailed and
  // Finish(false).
  if (errorCount_ > kMaxErrors) state_ = usFailed;
  // Guards against re-entry while a step waits in a message box, and against ticks after the
  // procedure has finished.
  if (inTick_ || !running_) return;
  inTick_ = true;
  Step();
  inTick_ = false;
}

void TUpdateProcedure::Step() {
  switch (state_) {
    case usIdle:
      break;
    case usEnterReprogram:
      SendMode(1);
      SetProgress(progress_ + 1);
      modeSwitchTicks_ = 0;
      state_ = usWaitReprogram;
      break;
    case usWaitReprogram:
      // A closed device means it restarted into its boot code and was removed, so it must be found
      // again by path.
      if (!host_.IsDeviceOpen()) {
        state_ = usFindDevice;
        break;
      }
      ++modeSwitchTicks_;
      // The mode request is resent every 6th tick. Past 333 ticks each further tick adds an error,
      // so failure follows within a few ticks.
      if (modeSwitchTicks_ % kModeResendTicks == 0) SendMode(1);
      if (modeSwitchTicks_ > kModeSwitchLimit) ++errorCount_;
      break;
    case usFindDevice:
      if (host_.FindAndSelectDevice(devicePath_)) {
        state_ = usErase;
      } else if (TicksBetween(updateStartTick_, ticks_.Now()) > kFindDeviceLimitMs) {
        errorCount_ = kMaxErrors + 1;
      }
      break;
    case usErase:
      waitTicks_ = 0;
      SendErase();
      state_ = usWaitErase;
      break;
    case usWaitErase:
      // On a time-out the erase is resent and the attempt counts as an error.
      if (++waitTicks_ >= kEraseTimeoutTicks) {
        SendErase();
        ++errorCount_;
        waitTicks_ = 0;
      }
      break;
    case usErased:
      // Erase success clears the errors, then falls through to set up programming from the first
      // line.
      errorCount_ = 0;
      SetProgress(progress_ + 1);
      [[fallthrough]];
    case usStartProgram:
      recordIndex_ = 0;
      baseSent_ = false;
      state_ = usProgram;
      break;
    case usProgram: {
      const int count = static_cast<int>(records_.size());
      if (recordIndex_ >= count) {
        state_ = usLeaveReprogram;
        break;
      }
      // Until the base record is acknowledged it is sent instead of a line, and recordIndex_ stays
      // 0.
      const std::string_view line = baseSent_ ? records_[recordIndex_] : kAddressBaseRecord;
      if (baseSent_) SetProgress(recordIndex_ * 100 / count);
      // Type, count byte, then the record; CheckRecordLine keeps a line within one count byte.
      std::array<uint8_t, 2 + kMaxRecordBytes> message{mtProgramRecord};
      const int n = ParseHexLine(line, message.data() + 2, kMaxRecordBytes);
      if (n == 0) {
        ++recordIndex_;  // nothing to send: the next line waits for the next tick
        break;
      }
      message[1] = static_cast<uint8_t>(n);
      state_ = usWaitRecord;
      waitTicks_ = 0;
      host_.SendAdapterMessage(message.data(), n + 2);
      break;
    }
    case usWaitRecord:
      if (++waitTicks_ >= kRecordTimeoutTicks) {
        // Back in usProgram the same line is sent again, since recordIndex_ only advances on an
        // acknowledgement.
        state_ = usProgram;
        ++errorCount_;
        waitTicks_ = 0;
      }
      break;
    case usLeaveReprogram:
      SetProgress(100);
      state_ = usWaitNormal;
      normalWaitStartTick_ = ticks_.Now();
      SendMode(0);
      break;
    case usWaitNormal:
      // A device that is still open has not acknowledged the switch, so the request is resent and
      // an error counted.
      if (host_.IsDeviceOpen()) {
        SendMode(0);
        ++errorCount_;
      } else if (TicksBetween(normalWaitStartTick_, ticks_.Now()) >= kNormalModeWaitMs) {
        Finish(true);
      } else {
        // The device restarted into normal mode before its acknowledgement reached us; once it
        // is back the resend above draws the acknowledgement.
        host_.FindAndSelectDevice(devicePath_);
      }
      break;
    case usDone:
      Finish(true);
      break;
    case usFailed:
      Finish(false);
      break;
    default:
      state_ = usFailed;
      break;
  }
}

void TUpdateProcedure::AdapterMessageReceived(const uint8_t* payload, int length) {
  // An acknowledgement without both its bytes says nothing.
  if (payload == nullptr || length < 3 || payload[0] != mtAck || payload[2] == 0) return;
  const uint8_t acked = payload[1];
  // An acknowledgement counts only in its matching waiting state, so late or repeated ones are
  // ignored.
  if (acked == mtSetMode && state_ == usWaitReprogram) {
    state_ = usErase;
  } else if (acked == mtSetMode && state_ == usWaitNormal) {
    state_ = usDone;
  } else if (acked == mtEraseSectors && state_ == usWaitErase) {
    state_ = usErased;
  } else if (acked == mtProgramRecord && state_ == usWaitRecord) {
    // The first acknowledged record is the base record, which does not advance the line index.
    if (baseSent_) {
      ++recordIndex_;
    } else {
      baseSent_ = true;
    }
    waitTicks_ = 0;
    errorCount_ = 0;
    state_ = usProgram;
  }
}

void TUpdateProcedure::SendMode(uint8_t mode) {
  const std::array<uint8_t, 2> payload{mtSetMode, mode};
  host_.SendAdapterMessage(payload.data(), static_cast<int>(payload.size()));
}

void TUpdateProcedure::SendErase() {
  const std::vector<uint8_t> payload = EraseSectorsPayload(sectorMask_);
  host_.SendAdapterMessage(payload.data(), static_cast<int>(payload.size()));
}

void TUpdateProcedure::SetProgress(int percent) {
  progress_ = percent;
  host_.SetProgress(percent);
}

void TUpdateProcedure::Finish(bool success) {
  // running_ is cleared before the host is told, so the host sees the procedure stopped.
  running_ = false;
  host_.UpdateFinished(success);
}

}  // namespace tola::flash
