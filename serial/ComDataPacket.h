/**
 * @brief Cuts a port's received bytes into packets: by a start string, a stop string, a fixed
 * size, or handlers that find the start and end themselves.
 *
 * With no stop condition (Size <= 0, empty StopString, no OnCustomStop) every received chunk is a
 * packet. Otherwise the chunk joins the pending text and every complete packet in it is delivered:
 *   StartString "<", StopString ">":  "xx<ab>y<c"  -> OnDiscard "xx", OnPacket "ab", pending "<c"
 *   Size 4:                            "0123456789" -> OnPacket "0123", "4567", pending "89"
 * Positions are 1-based: OnCustomStart gives the packet's first character, OnCustomStop its last;
 * a handler that leaves Pos at -1 hands the decision to the strings and the size. A position past
 * the pending text counts as its end.
 *
 * The packet follows its port through a TComLink and runs on the port's dispatch thread; it holds
 * no lock.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "serial/ComLink.h"

namespace tola {

class TComDataPacket;
using TComStrEvent = std::function<void(TComDataPacket& sender, const std::string& str)>;
/// `str` is the pending text, valid during the call only.
using TCustPacketEvent =
    std::function<void(TComDataPacket& sender, std::string_view str, int32_t& pos)>;

class TComDataPacket {
 public:
  TComDataPacket();
  /// Detaches from the port; never throws.
  virtual ~TComDataPacket();
  TComDataPacket(const TComDataPacket&) = delete;
  TComDataPacket& operator=(const TComDataPacket&) = delete;

  TCustomComPort* ComPort() const { return port_; }
  /// Moves the packet's link from the old port to `port` (none: detached). Destroying the port
  /// sets it back to none. @throws EComPort 18 from the port.
  void SetComPort(TCustomComPort* port);

  bool CaseInsensitive() const { return caseInsensitive_; }
  void SetCaseInsensitive(bool value);
  int32_t Size() const { return size_; }
  void SetSize(int32_t value);
  const std::string& StartString() const { return startString_; }
  void SetStartString(const std::string& value);
  const std::string& StopString() const { return stopString_; }
  void SetStopString(const std::string& value);
  /// Delivered packets keep their start and stop strings.
  bool IncludeStrings = false;
  /// The pending text is discarded once it holds this many characters; <= 0: no limit.
  int32_t MaxBufferSize = 1024;

  TComStrEvent OnDiscard;
  TComStrEvent OnPacket;
  TCustPacketEvent OnCustomStart;
  TCustPacketEvent OnCustomStop;

  /// Feeds received text as the port's link does.
  void AddData(const std::string& text);
  /// Discards the pending text (to OnDiscard) and looks for a start again.
  void EmptyBuffer();
  /// The text received and not yet delivered or discarded.
  std::string_view Pending() const { return std::string_view(pending_).substr(head_); }

 protected:
  /// Delivers every complete packet in the pending text.
  virtual void HandleBuffer();
  virtual void DoDiscard(const std::string& str);
  virtual void DoPacket(const std::string& str);
  virtual void DoCustomStart(std::string_view str, int32_t& pos);
  virtual void DoCustomStop(std::string_view str, int32_t& pos);

 private:
  bool ValidStop() const;
  bool HandleOnce();
  void CheckIncludeStrings(std::string& packet) const;
  /// The first `needle` in `text` from `from` (letter case per CaseInsensitive); npos when none.
  size_t Find(std::string_view text, std::string_view needle, size_t from = 0) const;
  std::string Take(size_t count);
  void RxBuf(TCustomComPort& sender, const uint8_t* buffer, int32_t count);

  TComLink link_;
  TCustomComPort* port_ = nullptr;
  bool caseInsensitive_ = false;
  int32_t size_ = 0;
  std::string startString_;
  std::string stopString_;
  std::string pending_;  // the pending text starts at head_, so a delivery moves no bytes
  size_t head_ = 0;
  bool inPacket_ = false;
};

}  // namespace tola
