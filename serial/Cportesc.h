/**
 * @brief Escape-code parsers of the terminal: received bytes become plain characters or finished
 * escape codes, and a code with its parameters becomes the text a terminal sends. Two dialects,
 * VT52 and VT100/ANSI.
 *
 * Feed every byte to ProcessChar. erChar: the byte is in LastChar. erCode: a sequence finished,
 * FoundCode, ParamList and SeqText (the bytes after the ESC) describe it; the owner clears
 * ParamList when done. erNothing: the byte went into a sequence (the opening ESC included).
 *
 *   VT100  ESC [ 1 2 ; 4 0 f  -> erNothing x7, erCode ecCursorMove, ParamList {"12", "40"}
 *   VT100  ESC [ 2 J          -> ecEraseScreen, no parameters;  ESC [ 1 J -> ecUnknown
 *   VT52   ESC Y 0x20 0x2A    -> ecCursorMove {"1", "11"} (row, column; 0x20 is 1)
 *   VT52   ESC ESC A          -> ecUnknown after the second ESC, then 'A' as a character
 *
 * A sequence that has not finished after kMaxSequence bytes finishes as ecUnknown, so garbage
 * after an ESC never swallows the output that follows. Parameters that do not fit 32 bits
 * saturate. No operation throws on bad input. A parser is used by one thread, its owner's.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tola {

enum TEscapeCode : uint8_t {
  ecUnknown,
  ecNotCompleted,  ///< internal: the sequence needs more bytes; never reaches the owner
  ecCursorUp,
  ecCursorDown,
  ecCursorLeft,
  ecCursorRight,
  ecCursorHome,
  ecCursorMove,
  ecReverseLineFeed,
  ecAppCursorLeft,
  ecAppCursorRight,
  ecAppCursorUp,
  ecAppCursorDown,
  ecEraseLineFrom,
  ecEraseScreenFrom,
  ecEraseLine,
  ecEraseScreen,
  ecSetTab,
  ecClearTab,
  ecClearAllTabs,
  ecIdentify,
  ecIdentResponse,
  ecQueryDevice,
  ecReportDeviceOK,
  ecReportDeviceFailure,
  ecQueryCursorPos,
  ecReportCursorPos,
  ecAttributes,
  ecSetMode,
  ecResetMode,
  ecReset,
  ecSaveCaretAndAttr,
  ecRestoreCaretAndAttr,
  ecSaveCaret,
  ecRestoreCaret,
  ecTest
};
inline constexpr int kEscapeCodeCount = ecTest + 1;

enum TEscapeResult : uint8_t { erChar, erCode, erNothing };

/// Parameters of a code as texts, first parameter first.
using TEscapeParams = std::vector<std::string>;

class TEscapeCodes {
 public:
  /// The longest sequence text collected before it finishes as ecUnknown.
  static constexpr size_t kMaxSequence = 256;

  virtual ~TEscapeCodes() = default;
  /// Feeds one received byte.
  virtual TEscapeResult ProcessChar(char ch) = 0;
  /// The whole text (ESC first) this dialect sends for `code`; empty when it has none.
  /// @param[in] params may be null (every parameter then reads as 1)
  virtual std::string EscCodeToStr(TEscapeCode code, const TEscapeParams* params) const = 0;

  /// The `num`-th (1-based) parameter as a number: 1 when `params` is null, has no such entry, or
  /// the entry is not a decimal number; beyond the 32-bit range it saturates.
  static int32_t GetParam(int32_t num, const TEscapeParams* params);

  char LastChar = 0;
  TEscapeCode FoundCode = ecUnknown;
  std::string SeqText;
  TEscapeParams ParamList;

 protected:
  /// The frame both dialects share: collect after an ESC, classify, finish.
  TEscapeResult Process(char ch);
  /// Classifies the sequence text collected so far.
  virtual TEscapeCode Classify() = 0;
  virtual void EndSequence() { Collecting = false; }

  bool Collecting = false;
};

class TEscapeCodesVT52 : public TEscapeCodes {
 public:
  TEscapeResult ProcessChar(char ch) override { return Process(ch); }
  std::string EscCodeToStr(TEscapeCode code, const TEscapeParams* params) const override;

 protected:
  TEscapeCode Classify() override { return DetectCode(SeqText); }
  TEscapeCode DetectCode(const std::string& text);
};

class TEscapeCodesVT100 : public TEscapeCodes {
 public:
  TEscapeResult ProcessChar(char ch) override { return Process(ch); }
  std::string EscCodeToStr(TEscapeCode code, const TEscapeParams* params) const override;

 protected:
  TEscapeCode Classify() override;
  void EndSequence() override {
    Collecting = false;
    InBracket = false;
  }
  TEscapeCode DetectCode(const std::string& text) const;
  TEscapeCode DetectExtCode(const std::string& text);

  bool InBracket = false;
};

}  // namespace tola
