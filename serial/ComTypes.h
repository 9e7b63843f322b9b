/**
 * @brief The serial port component's enumerations, sets and handler types.
 *
 * The ordinals are part of the interface: settings are stored and compared by them, and an event
 * set is a word with bit n for the event of ordinal n.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>

namespace tola {

class TCustomComPort;

enum TBaudRate : uint8_t {
  brCustom,
  br110,
  br300,
  br600,
  br1200,
  br2400,
  br4800,
  br9600,
  br14400,
  br19200,
  br38400,
  br56000,
  br57600,
  br115200,
  br128000,
  br256000
};
enum TStopBits : uint8_t { sbOneStopBit, sbOne5StopBits, sbTwoStopBits };
enum TDataBits : uint8_t { dbFive, dbSix, dbSeven, dbEight };
enum TParityBits : uint8_t { prNone, prOdd, prEven, prMark, prSpace };
enum TDTRFlowControl : uint8_t { dtrDisable, dtrEnable, dtrHandshake };
enum TRTSFlowControl : uint8_t { rtsDisable, rtsEnable, rtsHandshake, rtsToggle };
enum TFlowControl : uint8_t { fcHardware, fcSoftware, fcNone, fcCustom };
enum TComEvent : uint8_t {
  evRxChar,
  evTxEmpty,
  evRxFlag,
  evRing,
  evBreak,
  evCTS,
  evDSR,
  evError,
  evRLSD,
  evRx80Full
};
enum TComSignal : uint8_t { csCTS, csDSR, csRing, csRLSD };
enum TComError : uint8_t {
  ceFrame,
  ceRxParity,
  ceOverrun,
  ceBreak,
  ceIO,
  ceMode,
  ceRxOver,
  ceTxFull
};
enum TSyncMethod : uint8_t { smThreadSync, smWindowSync, smNone };
enum TOperationKind : uint8_t { okWrite, okRead };
/// Where settings are stored: a registry key or an INI file.
enum TStoreType : uint8_t { stRegistry, stIniFile };
/// The groups of settings storage writes and reads.
enum TStoredProp : uint8_t { spBasic, spFlowControl, spBuffer, spTimeouts, spParity, spOthers };

/// A set of enumeration values: bit n of `Word` holds the value of ordinal n.
template <typename E, typename Word>
class TEnumSet {
 public:
  constexpr TEnumSet() = default;
  constexpr TEnumSet(std::initializer_list<E> values) {
    for (E value : values) Include(value);
  }
  static constexpr TEnumSet FromBits(Word bits) {
    TEnumSet set;
    set.bits_ = bits;
    return set;
  }
  constexpr Word Bits() const { return bits_; }
  constexpr bool Contains(E value) const { return ((bits_ >> value) & 1U) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr void Include(E value) { bits_ = static_cast<Word>(bits_ | (Word{1} << value)); }
  constexpr void Exclude(E value) { bits_ = static_cast<Word>(bits_ & ~(Word{1} << value)); }
  friend constexpr bool operator==(TEnumSet, TEnumSet) = default;

 private:
  Word bits_ = 0;
};

using TComEvents = TEnumSet<TComEvent, uint16_t>;
using TComSignals = TEnumSet<TComSignal, uint8_t>;
using TComErrors = TEnumSet<TComError, uint8_t>;
using TStoredProps = TEnumSet<TStoredProp, uint8_t>;

/// Every event: the default of a port's Events.
inline constexpr TComEvents kAllComEvents = TComEvents::FromBits(0x3FF);

// Handlers: the first argument is always the port that calls. An empty handler is not called.
using TNotifyEvent = std::function<void(TCustomComPort& sender)>;
using TRxCharEvent = std::function<void(TCustomComPort& sender, int32_t count)>;
using TRxBufEvent =
    std::function<void(TCustomComPort& sender, const uint8_t* buffer, int32_t count)>;
using TComErrorEvent = std::function<void(TCustomComPort& sender, TComErrors errors)>;
using TComSignalEvent = std::function<void(TCustomComPort& sender, bool onOff)>;

}  // namespace tola
