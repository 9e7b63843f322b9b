/*
 * Implements the overlapped-style input and output of TCustomComPort on a serial device.
 * StartAsync fills a TAsync record with the buffer, with the applied time-outs turned into a
 * deadline and an inter-byte interval, and with a snapshot of the port's open count and abort
 * ticket, then makes one attempt. Progress moves bytes until the request is met, a limit passes or
 * an error occurs, optionally waiting on the device in between. WaitForAsync and IsAsyncCompleted
 * drive it and turn a recorded error into an EComPort; the synchronous calls are a start followed
 * by a wait.
 */
#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/SerialDevice.h"
#include "serial/Cport.h"

namespace tola {
namespace {

// The limits of an operation of `count` bytes; 0 means none. Negative settings count as 0.
int64_t TotalTime(int32_t multiplier, int32_t constant, int32_t count) {
  // Example: multiplier 2, constant 100 and 10 bytes give 2 * 10 + 100 = 120 ms, computed in 64
  // bits so large settings cannot overflow.
  return int64_t{std::max(multiplier, 0)} * count + std::max(constant, 0);
}

}  // namespace

void InitAsync(PAsync& record) {
  record = std::make_unique<TAsync>();
}

void DoneAsync(PAsync& record) {
  record.reset();
}

// --- Input and output ------------------------------------------------------------------------

int32_t TCustomComPort::StartAsync(TAsync* record, TOperationKind kind, const void* buffer,
                                   int32_t count) {
  if (record == nullptr) throw EComPort(kComInvalidAsync);
  const int32_t code = kind == okWrite ? kComWriteFailed : kComReadFailed;
  // A null buffer is accepted only for a zero count.
  if (count < 0 || (count > 0 && buffer == nullptr)) throw EComPort(code, EINVAL);
  TAsync& op = *record;
  op.Kind = kind;
  if (kind == okWrite) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // A write copies its bytes into the record, so the caller's buffer may change after the call.
    // A read stores straight into the caller's buffer, which must stay valid until the operation
    // ends.
    op.Data.assign(bytes, bytes + count);
    op.Size = count;
    op.target_ = nullptr;
  } else {
    op.Data.clear();
    op.Size = 0;
    op.target_ = static_cast<uint8_t*>(const_cast<void*>(buffer));
  }
  op.requested_ = count;
  op.done_ = 0;
  op.error_ = 0;
  {
    std::shared_lock lock(handleMutex_);
    if (!device_) throw EComPort(code, EBADF);
    // The ticket first: a Close that began before it was taken is then seen below.
    op.ticket_ = device_->AbortTicket();
    if (closing_) throw EComPort(code, EBADF);
    // This open-count snapshot lets Progress cancel the operation if the port is closed and
    // reopened meanwhile.
    op.openCount_ = openCount_;
  }
  AppliedTimeouts limits;
  {
    std::lock_guard lock(timeoutsMutex_);
    limits = applied_;
  }
  const auto now = TAsync::Clock::now();
  int64_t total;
  if (kind == okRead) {
    // As with Windows communication time-outs, this combination makes a read return at once with
    // whatever bytes are already there.
    op.returnAtOnce_ = limits.readInterval == -1 && limits.readTotalMultiplier == 0 &&
                       limits.readTotalConstant == 0;
    op.interval_ =
        std::chrono::milliseconds(op.returnAtOnce_ ? 0 : std::max(limits.readInterval, 0));
    total = TotalTime(limits.readTotalMultiplier, limits.readTotalConstant, count);
  } else {
    op.returnAtOnce_ = false;
    op.interval_ = std::chrono::milliseconds(0);
    total = TotalTime(limits.writeTotalMultiplier, limits.writeTotalConstant, count);
  }
  // A total of 0 means no deadline; deadline_ is still set but is then ignored.
  op.hasDeadline_ = total > 0;
  op.deadline_ = now + std::chrono::milliseconds(total);
  op.lastByte_ = now;
  op.pending_ = true;
  // Links see the transmission start before its bytes reach the device: a device that sends them
  // at once reports its empty queue right after.
  if (kind == okWrite) SendSignalToLink(leTx, true);
  // One attempt without waiting: an operation that completes here returns its byte count,
  // otherwise 0, and the caller must then wait or poll.
  const bool finished = Progress(op, false);
  if (finished && op.error_ != 0) throw EComPort(code, op.error_);
  return finished ? op.done_ : 0;
}

bool TCustomComPort::Progress(TAsync& op, bool wait) {
  if (!op.pending_) return true;
  auto finish = [&op](int error) {
    op.pending_ = false;
    op.error_ = error;
    return true;
  };
  std::shared_lock lock(handleMutex_);
  // A closed, closing or reopened port ends the operation with ECANCELED.
  if (!device_ || closing_ || op.openCount_ != openCount_) return finish(ECANCELED);
  SerialDevice& device = *device_;
  const bool read = op.Kind == okRead;
  try {
    for (;;) {
      const size_t wanted = static_cast<size_t>(op.requested_ - op.done_);
      const size_t moved = read ? device.Read(op.target_ + op.done_, wanted)
                                : device.Write(op.Data.data() + op.done_, wanted);
      const auto now = TAsync::Clock::now();
      if (moved > 0) {
        op.done_ += static_cast<int32_t>(moved);
        op.lastByte_ = now;
      }
      // A read that returns at once finishes here, even with 0 bytes.
      if (op.done_ == op.requested_ || (read && op.returnAtOnce_)) return finish(0);
      std::optional<TAsync::Clock::time_point> until;
      if (op.hasDeadline_) until = op.deadline_;
      // The interval runs only after the first byte. With a 50 ms interval and the last byte at t,
      // the read ends at t + 50 ms unless the total deadline comes first.
      if (read && op.interval_.count() > 0 && op.done_ > 0)
        until =
            std::min(until.value_or(TAsync::Clock::time_point::max()), op.lastByte_ + op.interval_);
      // A time-out ends the operation successfully with what has moved so far.
      if (until && now >= *until) return finish(0);
      if (!wait) return false;
      int timeout = -1;
      if (until)
        timeout =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*until - now).count());
      (void)device.WaitReady(!read, timeout, op.ticket_);
    }
  } catch (const SerialError& error) {
    // A device error ends the operation with its code, which WaitForAsync or IsAsyncCompleted then
    // throws.
    return finish(error.Code());
  }
}

int32_t TCustomComPort::WriteAsync(const void* buffer, int32_t count, TAsync* record) {
  return StartAsync(record, okWrite, buffer, count);
}

int32_t TCustomComPort::ReadAsync(void* buffer, int32_t count, TAsync* record) {
  return StartAsync(record, okRead, buffer, count);
}

int32_t TCustomComPort::WriteStrAsync(const std::string& text, TAsync* record) {
  if (text.empty()) return 0;
  return WriteAsync(text.data(), static_cast<int32_t>(text.size()), record);
}

int32_t TCustomComPort::ReadStrAsync(std::string& text, int32_t count, TAsync* record) {
  // The string is sized before reading so the bytes land in its storage; ReadStr later trims it to
  // the count actually read.
  text.resize(static_cast<size_t>(std::max(count, 0)));
  if (count <= 0) return 0;
  return ReadAsync(text.data(), count, record);
}

int32_t TCustomComPort::WaitForAsync(TAsync* record) {
  if (record == nullptr) throw EComPort(kComInvalidAsync);
  Progress(*record, true);
  if (record->error_ != 0)
    throw EComPort(record->Kind == okWrite ? kComWriteFailed : kComReadFailed, record->error_);
  if (!links_.empty()) {
    if (record->Kind == okRead) {
      // After a read that left no input, the links are told reception has stopped; after a write,
      // they get the bytes actually sent.
      if (InputCount() == 0) SendSignalToLink(leRx, false);
    } else if (!record->Data.empty()) {
      TxNotifyLink(record->Data.data(), record->done_);
    }
  }
  return record->done_;
}

bool TCustomComPort::IsAsyncCompleted(TAsync* record) {
  if (record == nullptr) throw EComPort(kComInvalidAsync);
  if (!Progress(*record, false)) return false;
  if (record->error_ != 0) throw EComPort(kComAsyncStatusFailed, record->error_);
  return true;
}

int32_t TCustomComPort::Write(const void* buffer, int32_t count) {
  PAsync record;
  InitAsync(record);
  WriteAsync(buffer, count, record.get());
  return WaitForAsync(record.get());
}

int32_t TCustomComPort::Read(void* buffer, int32_t count) {
  // A read copies nothing into its record: the record lives on the stack, so a reader that reads
  // at every burst of the line allocates nothing.
  TAsync record;
  ReadAsync(buffer, count, &record);
  return WaitForAsync(&record);
}

int32_t TCustomComPort::WriteStr(const std::string& text) {
  PAsync record;
  InitAsync(record);
  WriteStrAsync(text, record.get());
  return WaitForAsync(record.get());
}

int32_t TCustomComPort::ReadStr(std::string& text, int32_t count) {
  PAsync record;
  InitAsync(record);
  ReadStrAsync(text, count, record.get());
  const int32_t got = WaitForAsync(record.get());
  text.resize(static_cast<size_t>(got));
  return got;
}

}  // namespace tola
