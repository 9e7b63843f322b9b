/**
 * @brief The USB file-class link: a thin link over its connection thread `TUsbPort`, which finds,
 * opens and reads the device by itself from construction to destruction.
 *
 * Open reports whether the connection thread holds a device; Close only detaches the receive
 * closure (the device stays open, so the next Open is true at once). Removal of the device makes
 * IsOpen false and the manager drops the link; the search then goes on.
 *
 * Threads: Open, Close, SetOnReceive on the manager thread; Write on the transmit thread; IsOpen,
 * GetPortName, GetPortInfo on any thread. Once SetOnReceive(null) or Close returns, no call of the
 * previous receive closure is in flight.
 */
#pragma once

#include <memory>

#include "links/Usb.h"
#include "wire/Conduit.h"

namespace tola {

class TUsbConduit : public TConduit {
 public:
  /// Starts the connection thread, which begins to search at once.
  explicit TUsbConduit(TUsbLinkServices services);
  /// Stops the connection thread; its end closes the device.
  ~TUsbConduit() override;

  /// Both texts are ignored. @returns whether a device is open.
  bool Open(const std::string& param1, const std::string& param2) override;
  /// Detaches the receive closure; the device stays open.
  void Close() override;
  bool IsOpen() override;
  void SetOnReceive(TRxDataEvent onReceive) override;
  /// @returns the count written (a write cut short reports what went out); 0 on failure.
  int Write(const uint8_t* data, int count) override;
  /// "USB QPX".
  std::string GetPortName() override { return "USB QPX"; }
  /// "USB Full Speed".
  std::string GetPortInfo() override { return "USB Full Speed"; }

  TUsbConnection& Port() { return *port_; }

 protected:
  /// For links built the same way over another connection thread.
  explicit TUsbConduit(std::unique_ptr<TUsbConnection> port);

 private:
  std::unique_ptr<TUsbConnection> port_;
};

}  // namespace tola
