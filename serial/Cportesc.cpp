/*
 * Turns terminal escape sequences into codes and back, for VT52 and VT100. Process takes one
 * received byte at a time: outside a sequence it returns the byte as a plain character, an ESC
 * starts collecting into SeqText, and each later byte is classified until a code is found or the
 * text reaches kMaxSequence bytes. The VT52 classifier looks at fixed bytes after ESC. The VT100
 * one also tracks InBracket, sends a '[' sequence to DetectExtCode, and leaves that sequence's
 * parameters in ParamList. EscCodeToStr goes the other way, building the bytes of a code from
 * parameters read with GetParam.
 */
#include "serial/Cportesc.h"

#include <limits>

namespace tola {
namespace {

// The byte that starts every recognised sequence and prefixes every string EscCodeToStr builds.
constexpr char kEsc = 0x1B;

// ASCII letters only; a letter is what ends a '[' sequence in DetectExtCode.
bool IsLetter(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
}

// The first byte of the first parameter; 0 when there is none.
char FirstByte(const TEscapeParams& params) {
  return params.empty() || params[0].empty() ? 0 : params[0][0];
}

}  // namespace

// Reads parameter num, counted from 1, as a decimal integer. It gives 1 for a missing list, an
// index out of range, empty or sign-only text, or any non-digit, so "-12" gives -12 while "+", ""
// and "3x" give 1.
int32_t TEscapeCodes::GetParam(int32_t num, const TEscapeParams* params) {
  if (params == nullptr || num < 1 || static_cast<size_t>(num) > params->size()) return 1;
  const std::string& text = (*params)[static_cast<size_t>(num) - 1];
  size_t i = 0;
  bool negative = false;
  // At most one leading sign is accepted; a second sign counts as a non-digit and gives 1.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return 1;
  int64_t value = 0;
  // One above the int32 maximum, so a negated clamped value is exactly the int32 minimum:
  // "-99999999999" gives -2147483648.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 1;
    // Clamping after every digit keeps value at most kLimit, so value * 10 cannot overflow int64.
    value = std::min(value * 10 + (text[i] - '0'), kLimit);
  }
  if (negative) return static_cast<int32_t>(-value);
  return static_cast<int32_t>(std::min<int64_t>(value, std::numeric_limits<int32_t>::max()));
}

// Returns erChar with LastChar set for a byte outside a sequence, erNothing for the ESC and for
// each byte of an unfinished sequence, and erCode with FoundCode set once a sequence is classified
// or cut off.
TEscapeResult TEscapeCodes::Process(char ch) {
  if (!Collecting) {
    if (ch == kEsc) {
      // The ESC itself is not stored, so SeqText[0] is the byte after it.
      SeqText.clear();
      Collecting = true;
      return erNothing;
    }
    LastChar = ch;
    return erChar;
  }
  SeqText += ch;  // an ESC inside a sequence is one of its bytes, not a new start
  TEscapeCode code = Classify();
  if (code == ecNotCompleted) {
    // A sequence that never completes ends as ecUnknown once it holds kMaxSequence bytes, so
    // collection cannot grow without bound.
    if (SeqText.size() < kMaxSequence) return erNothing;
    code = ecUnknown;
  }
  FoundCode = code;
  EndSequence();
  return erCode;
}

// --- VT52 ------------------------------------------------------------------------------------

TEscapeCode TEscapeCodesVT52::DetectCode(const std::string& text) {
  // text[0] is read without a check, so the text must not be empty.
  switch (text[0]) {
    case 'A':
      return ecCursorUp;
    case 'B':
      return ecCursorDown;
    case 'C':
      return ecCursorRight;
    case 'D':
      return ecCursorLeft;
    case 'H':
      return ecCursorHome;
    case 'I':
      return ecReverseLineFeed;
    case 'J':
      return ecEraseScreenFrom;
    case 'K':
      return ecEraseLineFrom;
    case 'Z':
      return ecIdentify;
    case 'Y':
      // ESC Y needs a row byte and a column byte after the 'Y'; until both have arrived the
      // sequence stays open.
      if (text.size() < 3) return ecNotCompleted;
      // Coordinates are offset by 31, so the byte 0x20 is row or column 1.
      ParamList.push_back(std::to_string(static_cast<unsigned char>(text[1]) - 31));
      // For example, the bytes 0x25 and 0x30 give the parameters "6" and "17".
      ParamList.push_back(std::to_string(static_cast<unsigned char>(text[2]) - 31));
      return ecCursorMove;
    case '/':
      if (text.size() < 2) return ecNotCompleted;
      // Only the two bytes "/Z" are recognised after '/'; any other second byte gives ecUnknown.
      return text == "/Z" ? ecIdentResponse : ecUnknown;
    default:
      return ecUnknown;
  }
}

// The reverse of DetectCode; a code with no VT52 form gives an empty string.
std::string TEscapeCodesVT52::EscCodeToStr(TEscapeCode code, const TEscapeParams* params) const {
  const auto with = [](const char* text) { return std::string(1, kEsc) + text; };
  switch (code) {
    case ecCursorUp:
      return with("A");
    case ecCursorDown:
      return with("B");
    case ecCursorLeft:
      return with("D");
    case ecCursorRight:
      return with("C");
    case ecCursorHome:
      return with("H");
    case ecCursorMove: {
      std::string text = with("Y");
      // A missing parameter counts as 1, which gives the byte 0x20; row 10 gives 10 + 31 = 41.
      text += static_cast<char>(GetParam(1, params) + 31);
      text += static_cast<char>(GetParam(2, params) + 31);
      return text;
    }
    case ecReverseLineFeed:
      return with("I");
    case ecEraseLineFrom:
      return with("K");
    case ecEraseScreenFrom:
      return with("J");
    case ecIdentify:
      return with("Z");
    case ecIdentResponse:
      return with("/Z");
    default:
      return std::string();
  }
}

// --- VT100 -----------------------------------------------------------------------------------

TEscapeCode TEscapeCodesVT100::Classify() {
  // Once '[' has been seen, each later byte goes to DetectExtCode, which keeps the sequence open
  // until a letter arrives.
  if (InBracket) return DetectExtCode(SeqText);
  // A '[' straight after ESC starts a bracket sequence. Returning ecNotCompleted keeps Process
  // collecting.
  if (SeqText[0] == '[') {
    InBracket = true;
    return ecNotCompleted;
  }
  return DetectCode(SeqText);
}

TEscapeCode TEscapeCodesVT100::DetectCode(const std::string& text) const {
  // '#' and 'O' each need a second byte; any other single byte not listed here is unknown at once.
  if (text.size() == 1) {
    switch (text[0]) {
      case 'H':
        return ecSetTab;
      case '7':
        return ecSaveCaretAndAttr;
      case '8':
        return ecRestoreCaretAndAttr;
      case 'c':
        return ecReset;
      case '#':
      case 'O':
        return ecNotCompleted;
      default:
        return ecUnknown;
    }
  }
  if (text == "#8") return ecTest;
  if (text == "OA") return ecAppCursorUp;
  if (text == "OB") return ecAppCursorDown;
  if (text == "OC") return ecAppCursorRight;
  if (text == "OD") return ecAppCursorLeft;
  return ecUnknown;
}

// text starts with '['; the parameters lie between that byte and the final letter.
TEscapeCode TEscapeCodesVT100::DetectExtCode(const std::string& text) {
  const char last = text.back();
  if (!IsLetter(last)) return ecNotCompleted;

  // "1;2" -> 1, 2;  "1;" -> 1;  ";5" -> ";5";  "1;;2" -> 1, ";2".
  TEscapeParams params;
  std::string current;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    // A ';' with nothing collected yet is kept as text instead of making an empty parameter, so no
    // parameter is ever empty.
    if (text[i] == ';' && !current.empty()) {
      params.push_back(std::move(current));
      current.clear();
    } else {
      current += text[i];
    }
  }
  if (!current.empty()) params.push_back(std::move(current));

  TEscapeCode code = ecUnknown;
  // For J, K, g and n the parameter only chooses the code, so it is dropped; for the other finals
  // ParamList keeps the parameters for the caller.
  bool keepParams = true;
  const char first = FirstByte(params);
  switch (last) {
    case 'A':
      code = ecCursorUp;
      break;
    case 'B':
      code = ecCursorDown;
      break;
    case 'C':
      code = ecCursorRight;
      break;
    case 'D':
      code = ecCursorLeft;
      break;
    case 'H':
      code = ecCursorHome;
      break;
    case 'f':
      code = ecCursorMove;
      break;
    case 'R':
      code = ecReportCursorPos;
      break;
    case 'h':
      code = ecSetMode;
      break;
    case 'l':
      code = ecResetMode;
      break;
    case 'm':
      code = ecAttributes;
      break;
    case 's':
      code = ecSaveCaret;
      break;
    case 'u':
      code = ecRestoreCaret;
      break;
    case 'J':
      keepParams = false;
      // "ESC[J" has no parameter (first is 0) and gives ecEraseScreenFrom; "ESC[2J" gives
      // ecEraseScreen; "ESC[1J" gives ecUnknown.
      code = first == 0 || first == '0' ? ecEraseScreenFrom
             : first == '2'             ? ecEraseScreen
                                        : ecUnknown;
      break;
    case 'K':
      keepParams = false;
      code = first == 0 || first == '0' ? ecEraseLineFrom : first == '2' ? ecEraseLine : ecUnknown;
      break;
    case 'g':
      keepParams = false;
      code = first == 0 || first == '0' ? ecClearTab : first == '3' ? ecClearAllTabs : ecUnknown;
      break;
    case 'n':
      keepParams = false;
      // Unlike J, K and g, a missing parameter here gives ecUnknown, since 0 matches no case.
      code = first == '0'   ? ecReportDeviceOK
             : first == '3' ? ecReportDeviceFailure
             : first == '5' ? ecQueryDevice
             : first == '6' ? ecQueryCursorPos
                            : ecUnknown;
      break;
    case 'c':
      // "ESC[c" and "ESC[0c" ask for identification. "ESC[?1;2c" is a response, with the
      // parameters "?1" and "2".
      if (params.empty() || (params.size() == 1 && params[0] == "0"))
        code = ecIdentify;
      else if (params.size() == 2 && params[0] == "?1")
        code = ecIdentResponse;
      break;
    default:
      break;
  }
  if (!keepParams) params.clear();
  // ParamList is replaced by every completed bracket sequence, unknown ones included.
  ParamList = std::move(params);
  return code;
}

// Missing parameters count as 1, so ecCursorMove without a list gives ESC[1;1f. A code with no
// VT100 form gives an empty string.
std::string TEscapeCodesVT100::EscCodeToStr(TEscapeCode code, const TEscapeParams* params) const {
  const auto with = [](const std::string& text) { return std::string(1, kEsc) + text; };
  const auto p = [params](int32_t num) { return std::to_string(GetParam(num, params)); };
  // "[<row>;<column><end>", appended piece by piece: GCC 12 at -O3 misreads literal + temporary.
  const auto rowColumn = [&p](char end) {
    std::string text(1, '[');
    text += p(1);
    text += ';';
    text += p(2);
    text += end;
    return text;
  };
  switch (code) {
    case ecCursorUp:
      return with("[A");
    case ecCursorDown:
      return with("[B");
    case ecCursorLeft:
      return with("[D");
    case ecCursorRight:
      return with("[C");
    case ecCursorHome:
      return with("[H");
    case ecCursorMove:
      return with(rowColumn('f'));
    case ecAppCursorLeft:
      return with("OD");
    case ecAppCursorRight:
      return with("OC");
    case ecAppCursorUp:
      return with("OA");
    case ecAppCursorDown:
      return with("OB");
    case ecEraseLineFrom:
      return with("[K");
    case ecEraseScreenFrom:
      return with("[J");
    case ecEraseLine:
      return with("[2K");
    case ecEraseScreen:
      return with("[2J");
    case ecSetTab:
      return with("H");
    case ecClearTab:
      return with("[g");
    case ecClearAllTabs:
      return with("[3g");
    case ecIdentify:
      return with("[c");
    case ecIdentResponse:
      return with("[?1;" + p(1) + "c");
    case ecQueryDevice:
      return with("[5n");
    case ecReportDeviceOK:
      return with("[0n");
    case ecReportDeviceFailure:
      return with("[3n");
    case ecQueryCursorPos:
      return with("[6n");
    case ecReportCursorPos:
      return with(rowColumn('R'));
    case ecAttributes:
      return with("[m");
    case ecSetMode:
      return with("[h");
    case ecResetMode:
      return with("[l");
    case ecReset:
      return with("c");
    case ecSaveCaretAndAttr:
      return with("7");
    case ecRestoreCaretAndAttr:
      return with("8");
    case ecSaveCaret:
      return with("[s");
    case ecRestoreCaret:
      return with("[u");
    case ecTest:
      return with("#8");
    default:
      return std::string();
  }
}

}  // namespace tola
