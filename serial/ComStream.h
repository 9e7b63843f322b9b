/**
 * @brief A serial port as a byte stream: reads and writes go to the port; there is no position.
 */
#pragma once

#include <cstdint>

namespace tola {

class TCustomComPort;

enum TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

class TComStream {
 public:
  /// `port` is not owned and must outlive the stream.
  explicit TComStream(TCustomComPort& port) : port_(port) {}
  /// @returns the count the port read. @throws EComPort 3 (closed port, failed read).
  int32_t Read(void* buffer, int32_t count);
  /// @returns the count the port wrote. @throws EComPort 2.
  int32_t Write(const void* buffer, int32_t count);
  /// Always 0: the stream's position and size read as 0.
  int64_t Seek(int64_t offset, TSeekOrigin origin);

 private:
  TCustomComPort& port_;
};

}  // namespace tola
