/*
 * Keeps a terminal screen as a ring of cell rows together with a caret, tab stops and text
 * attributes. Received bytes are filtered in RxBuf; Write passes plain characters to PutChar and
 * recognised escape codes to PutEscapeCode. Both of those draw into the cells and tell the view
 * what changed. Scrolling moves top_ instead of copying rows, and Index maps 1-based screen
 * coordinates onto the ring. Keys go the other way: SendChar, SendCode and KeyDown send text
 * through the view and echo it locally when LocalEcho is set.
 */
#include "serial/ComTermBuffer.h"

#include <algorithm>
#include <utility>

namespace tola {
namespace {

// SetColumns and SetRows clamp to these limits; for example, 300 columns becomes 256 and 1 row
// becomes 2.
constexpr int32_t kMinColumns = 2, kMaxColumns = 256;
constexpr int32_t kMinRows = 2, kMaxRows = 100;

}  // namespace

TComTermBuffer::TComTermBuffer(TComTermView* view) : view_(view) {
  // Usable as constructed: cells allocated and a parser for the default emulation.
  parser_ = std::make_unique<TEscapeCodesVT100>();
  Init();
}

// --- Size and cells --------------------------------------------------------------------------

void TComTermBuffer::SetColumns(int32_t value) {
  // Clamping comes before the comparison, so asking for 300 when 256 columns are set does nothing.
  value = std::clamp(value, kMinColumns, kMaxColumns);
  if (value == columns_) return;
  Resize(value, rows_);
}

void TComTermBuffer::SetRows(int32_t value) {
  value = std::clamp(value, kMinRows, kMaxRows);
  if (value == rows_) return;
  Resize(columns_, value);
}

// Any size change discards the screen content, because Init reallocates every cell blank.
void TComTermBuffer::Resize(int32_t columns, int32_t rows) {
  columns_ = columns;
  rows_ = rows;
  Init();
}

void TComTermBuffer::Init() {
  // This also resets the ring: top_ returns to 0, so screen row 1 is storage row 0 again.
  cells_.assign(static_cast<size_t>(columns_) * static_cast<size_t>(rows_), TComTermChar{});
  top_ = 0;
  tabs_.assign(static_cast<size_t>(columns_), false);
  // Default stops are every eighth column starting at column 1. For example, 20 columns gives
  // stops at 1, 9 and 17.
  for (int32_t x = 1; x <= columns_; x += 8) tabs_[static_cast<size_t>(x - 1)] = true;
  // After a smaller size the caret and the saved caret would lie outside.
  caret_ = {std::min(caret_.Column, columns_), std::min(caret_.Row, rows_)};
  savedCaret_ = {std::min(savedCaret_.Column, columns_), std::min(savedCaret_.Row, rows_)};
  View().Reset();
}

// Init blanks the cells and the view; MoveCaret then homes the caret and reports the move.
void TComTermBuffer::ClearScreen() {
  Init();
  MoveCaret(1, 1);
}

// Example: with 5 rows and top_ 3, row 4 gives ringRow 3+4-1 = 6, which wraps to storage row 1.
// Neither argument is range-checked here.
size_t TComTermBuffer::Index(int32_t column, int32_t row) const {
  int32_t ringRow = top_ + row - 1;  // below 2 * rows_: one subtraction instead of a division
  if (ringRow >= rows_) ringRow -= rows_;
  return static_cast<size_t>(ringRow) * static_cast<size_t>(columns_) +
         static_cast<size_t>(column - 1);
}

TComTermChar TComTermBuffer::GetChar(int32_t column, int32_t row) const {
  // Coordinates outside the screen read as a default, blank cell.
  if (column < 1 || column > columns_ || row < 1 || row > rows_) return {};
  return cells_[Index(column, row)];
}

void TComTermBuffer::SetChar(int32_t column, int32_t row, const TComTermChar& cell) {
  if (column < 1 || column > columns_ || row < 1 || row > rows_) return;
  cells_[Index(column, row)] = cell;
}

// The row must be in range. The view is not told, so each caller reports the change itself.
void TComTermBuffer::ClearRow(int32_t row) {
  const auto first = cells_.begin() + static_cast<std::ptrdiff_t>(Index(1, row));
  std::fill(first, first + columns_, TComTermChar{});
}

// Advancing top_ turns the old first row into the new last row, which is then blanked. For
// example, with 24 rows, top_ 23 becomes 0.
void TComTermBuffer::ScrollDown() {
  top_ = (top_ + 1) % rows_;
  ClearRow(rows_);
  View().Scrolled(1);
}

// Adding rows_ before the modulo keeps top_ non-negative. The new first row, formerly the last, is
// blanked.
void TComTermBuffer::ScrollUp() {
  top_ = (top_ + rows_ - 1) % rows_;
  ClearRow(1);
  View().Scrolled(-1);
}

// An x below 1 counts as 1. An x past the last column clears nothing but still invalidates the
// row.
void TComTermBuffer::EraseLine(int32_t x, int32_t y) {
  if (y < 1 || y > rows_) return;
  x = std::max(x, 1);
  if (x <= columns_) {
    const auto first = cells_.begin() + static_cast<std::ptrdiff_t>(Index(x, y));
    std::fill(first, first + (columns_ - x + 1), TComTermChar{});
  }
  View().Invalidate(x, y, columns_, y);
}

void TComTermBuffer::EraseScreen(int32_t x, int32_t y) {
  if (y < 1 || y > rows_) return;
  EraseLine(x, y);
  for (int32_t row = y + 1; row <= rows_; ++row) ClearRow(row);
  // EraseLine already invalidated row y, so only the rows below it are invalidated here.
  if (y < rows_) View().Invalidate(1, y + 1, columns_, rows_);
}

bool TComTermBuffer::GetTab(int32_t x) const {
  return x >= 1 && x <= columns_ && tabs_[static_cast<size_t>(x - 1)];
}

void TComTermBuffer::SetTab(int32_t x, bool on) {
  if (x >= 1 && x <= columns_) tabs_[static_cast<size_t>(x - 1)] = on;
}

void TComTermBuffer::ClearAllTabs() {
  std::fill(tabs_.begin(), tabs_.end(), false);
}

// Returns 0 when no stop lies at or after x, and callers then leave the caret where it is.
int32_t TComTermBuffer::NextTab(int32_t x) const {
  for (int32_t column = std::max(x, 1); column <= columns_; ++column)
    if (tabs_[static_cast<size_t>(column - 1)]) return column;
  return 0;
}

// The length is the last column with a non-zero code, and blanks before it count. For example, 'A'
// in columns 1 and 5 gives a length of 5.
int32_t TComTermBuffer::GetLineLength(int32_t y) const {
  if (y < 1 || y > rows_) return 0;
  for (int32_t column = columns_; column >= 1; --column)
    if (cells_[Index(column, y)].CharCode != 0) return column;
  return 0;
}

int32_t TComTermBuffer::GetLastLine() const {
  for (int32_t row = rows_; row >= 1; --row)
    if (GetLineLength(row) > 0) return row;
  return 0;
}

// Rows up to the last non-empty one are joined with CR LF, and each row is cut after its last
// character. Zero codes inside a row become spaces. Rows are read through Index, so the output
// follows screen order whatever top_ is.
std::string TComTermBuffer::SaveToStream() const {
  std::string text;
  const int32_t last = GetLastLine();
  for (int32_t row = 1; row <= last; ++row) {
    if (row > 1) text += "\r\n";
    const int32_t length = GetLineLength(row);
    for (int32_t column = 1; column <= length; ++column) {
      const uint8_t code = cells_[Index(column, row)].CharCode;
      text += code == 0 ? ' ' : static_cast<char>(code);
    }
  }
  return text;
}

// The bytes go to PutChar without the parser, so escape sequences are not interpreted; the ESC
// byte itself is dropped as a control code.
void TComTermBuffer::LoadFromStream(const std::string& bytes) {
  for (char ch : bytes) PutChar(ch);
}

// --- Caret and attributes --------------------------------------------------------------------

void TComTermBuffer::MoveCaret(int64_t column, int64_t row) {
  // 64-bit arguments let a caller add a large escape parameter to the caret without wrapping
  // before the clamp. For example, row 0 becomes 1 and row 500 becomes rows_.
  caret_.Column = static_cast<int32_t>(std::clamp<int64_t>(column, 1, columns_));
  caret_.Row = static_cast<int32_t>(std::clamp<int64_t>(row, 1, rows_));
  View().CaretMoved();
}

void TComTermBuffer::AdvanceCaret(TAdvanceCaret kind) {
  const int32_t c = caret_.Column, r = caret_.Row;
  switch (kind) {
    case acChar:
      if (c < columns_) {
        MoveCaret(c + 1, r);
      } else if (WrapLines) {
        // At the bottom-right cell, wrapping scrolls the screen and puts the caret at column 1 of
        // the now blank bottom row.
        if (r == rows_) {
          ScrollDown();
          MoveCaret(1, r);
        } else {
          MoveCaret(1, r + 1);
        }
      }
      break;
    case acReturn:
      MoveCaret(1, r);
      break;
    case acLineFeed:
      // Line feed keeps the column. On the bottom row it scrolls instead and leaves the caret
      // there.
      if (r == rows_)
        ScrollDown();
      else
        MoveCaret(c, r + 1);
      break;
    case acReverseLineFeed:
      if (r == 1)
        ScrollUp();
      else
        MoveCaret(c, r - 1);
      break;
    case acTab:
      // The search starts one column past the caret, so a caret already on a stop moves on to the
      // next stop.
      if (const int32_t t = NextTab(c + 1); t > 0) MoveCaret(t, r);
      break;
    case acBackspace:
      // At column 1 the clamp keeps the caret there; backspace never erases.
      MoveCaret(c - 1, r);
      break;
  }
}

TComTermChar TComTermBuffer::GetCharAttr() const {
  TComTermChar cell;
  // Bold decides the text colour first: bold with inverse gives AltColor text on a FontColor fill,
  // while inverse alone swaps FontColor and Color.
  cell.TextColor = attr_.AttrBold ? AltColor : attr_.AttrInverse ? Color : FontColor;
  cell.FillColor = attr_.AttrInverse ? FontColor : Color;
  cell.Underlined = attr_.AttrUnderline;
  return cell;
}

// An empty list resets like parameter 0. Parameters apply left to right, so "1;0" ends plain and
// "0;1" ends bold.
void TComTermBuffer::SetAttributes(const TEscapeParams& params) {
  if (params.empty()) {
    attr_ = {};
    return;
  }
  for (size_t i = 1; i <= params.size(); ++i) {
    switch (TEscapeCodes::GetParam(static_cast<int32_t>(i), &params)) {
      case 0:
        attr_ = {};
        break;
      case 1:
        attr_.AttrBold = true;
        break;
      case 4:
        attr_.AttrUnderline = true;
        break;
      case 7:
        attr_.AttrInverse = true;
        break;
      case 21:
        attr_.AttrBold = false;
        break;
      case 24:
        attr_.AttrUnderline = false;
        break;
      case 27:
        attr_.AttrInverse = false;
        break;
      default:
        break;  // colours and the rest: no effect
    }
  }
}

// Only the first parameter is examined. "?3" goes through SetColumns, so it clears the screen
// whenever the width actually changes.
void TComTermBuffer::SetMode(const TEscapeParams& params, bool on) {
  if (params.empty()) return;
  if (params[0] == "?1")
    AppCursorKeys = on;
  else if (params[0] == "?7")
    WrapLines = on;
  else if (params[0] == "?3")
    SetColumns(on ? 132 : 80);
}

// Every cell is filled with `ch` in plain colours; the caret and attr_ stay unchanged.
void TComTermBuffer::PerformTest(char ch) {
  TComTermChar cell;
  cell.CharCode = static_cast<uint8_t>(ch);
  cell.TextColor = FontColor;
  cell.FillColor = Color;
  std::fill(cells_.begin(), cells_.end(), cell);
  View().Reset();
}

// --- Parser ----------------------------------------------------------------------------------

void TComTermBuffer::SetEmulation(TTermEmulation value) {
  if (value == emulation_) return;
  emulation_ = value;
  // The old parser is dropped before a replacement exists. For any emulation besides the two
  // built-in ones, the parser comes from OnGetEscapeCodes; without that handler it stays null and
  // Write feeds every byte to PutChar.
  parser_.reset();
  if (value == teVT100orANSI) {
    parser_ = std::make_unique<TEscapeCodesVT100>();
  } else if (value == teVT52) {
    parser_ = std::make_unique<TEscapeCodesVT52>();
  } else if (OnGetEscapeCodes) {
    OnGetEscapeCodes(parser_);
  }
}

// --- Receive path ----------------------------------------------------------------------------

void TComTermBuffer::RxBuf(const uint8_t* bytes, size_t count) {
  std::string str;
  str.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const char ch = static_cast<char>(Force7Bit ? bytes[i] & 0x7F : bytes[i]);
    str += ch;
    if (ch == '\r' && AppendLF) str += '\n';
  }
  if (OnStrRecieved) OnStrRecieved(str);
  WriteStr(str);
}

void TComTermBuffer::Write(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const char ch = static_cast<char>(bytes[i]);
    TEscapeCodes* parser = parser_.get();
    if (parser == nullptr) {
      PutChar(ch);
      continue;
    }
    switch (parser->ProcessChar(ch)) {
      case erChar:
        PutChar(parser->LastChar);
        break;
      case erCode: {
        // Taken out of the parser first: a handler may replace the parser.
        const TEscapeCode code = parser->FoundCode;
        const TEscapeParams params = std::exchange(parser->ParamList, {});
        if (!PutEscapeCode(code, &params) && OnUnhandledCode) {
          // SeqText is read only when the handler left the same parser in place; otherwise an
          // empty string is passed.
          const std::string data = parser == parser_.get() ? parser->SeqText : std::string();
          OnUnhandledCode(code, data);
        }
        break;
      }
      case erNothing:
        break;
    }
  }
}

// Codes 8, 9, 10, 12 and 13 move the caret, and other codes below 32, including 27, are dropped.
// Codes 32 and above are stored with the current attributes. OnChar runs for every byte, including
// dropped ones.
void TComTermBuffer::PutChar(char ch) {
  const auto code = static_cast<uint8_t>(ch);
  switch (code) {
    case 8:
      AdvanceCaret(acBackspace);
      break;
    case 9:
      AdvanceCaret(acTab);
      break;
    case 10:
    case 12:
      AdvanceCaret(acLineFeed);
      break;
    case 13:
      AdvanceCaret(acReturn);
      break;
    default:
      if (code >= 32) {
        TComTermChar cell = GetCharAttr();
        cell.CharCode = code;
        // The caret is kept within the screen by MoveCaret, so Index gets valid coordinates here.
        cells_[Index(caret_.Column, caret_.Row)] = cell;
        View().CellChanged(caret_.Column, caret_.Row);
        AdvanceCaret(acChar);
      }
      break;
  }
  if (OnChar) OnChar(ch);
}

bool TComTermBuffer::PutEscapeCode(TEscapeCode code, const TEscapeParams* params) {
  // Returns false only for codes not listed here, and Write then reports those through
  // OnUnhandledCode.
  const int64_t c = caret_.Column, r = caret_.Row;
  const auto p = [params](int32_t num) { return int64_t{TEscapeCodes::GetParam(num, params)}; };
  static const TEscapeParams kNone;
  const TEscapeParams& list = params != nullptr ? *params : kNone;
  switch (code) {
    case ecCursorUp:
    case ecAppCursorUp:
      MoveCaret(c, r - p(1));
      return true;
    case ecCursorDown:
      MoveCaret(c, r + p(1));
      return true;
    case ecCursorLeft:
      MoveCaret(c - p(1), r);
      return true;
    case ecCursorRight:
      MoveCaret(c + p(1), r);
      return true;
    case ecCursorHome:
    case ecCursorMove:
      // The parameters are row first, then column; for example, "5;10" puts the caret at column
      // 10, row 5.
      MoveCaret(p(2), p(1));
      return true;
    case ecReverseLineFeed:
      AdvanceCaret(acReverseLineFeed);
      return true;
    case ecEraseLineFrom:
      EraseLine(caret_.Column, caret_.Row);
      return true;
    case ecEraseScreenFrom:
      EraseScreen(caret_.Column, caret_.Row);
      return true;
    case ecEraseLine:
      EraseLine(1, caret_.Row);
      MoveCaret(1, r);
      return true;
    case ecEraseScreen:
      EraseScreen(1, 1);
      MoveCaret(1, 1);
      return true;
    case ecSetTab:
      SetTab(caret_.Column, true);
      return true;
    case ecClearTab:
      SetTab(caret_.Column, false);
      return true;
    case ecClearAllTabs:
      ClearAllTabs();
      return true;
    case ecIdentify: {
      const TEscapeParams answer{"2"};
      // Sent without echo, so the terminal's own answer never appears on its screen.
      SendCodeNoEcho(ecIdentResponse, &answer);
      return true;
    }
    case ecQueryDevice:
      SendCodeNoEcho(ecReportDeviceOK, nullptr);
      return true;
    case ecQueryCursorPos: {
      // Reports the row first, then the column; for example, column 7, row 3 sends the parameters
      // 3 and 7.
      const TEscapeParams answer{std::to_string(r), std::to_string(c)};
      SendCodeNoEcho(ecReportCursorPos, &answer);
      return true;
    }
    case ecAttributes:
      SetAttributes(list);
      return true;
    case ecSetMode:
    case ecResetMode:
      SetMode(list, code == ecSetMode);
      return true;
    case ecReset:
      SetAttributes({"0"});  // the attributes only: screen, caret, tabs and modes stay
      return true;
    case ecSaveCaretAndAttr:
      SaveCaretPos();
      SaveAttr();
      return true;
    case ecRestoreCaretAndAttr:
      RestoreCaretPos();
      RestoreAttr();
      return true;
    case ecSaveCaret:
      SaveCaretPos();
      return true;
    case ecRestoreCaret:
      RestoreCaretPos();
      return true;
    case ecTest:
      PerformTest('E');
      return true;
    default:
      return false;
  }
}

// Acts only when a parser exists, in line with SendCode, even though PutEscapeCode itself does not
// use the parser.
void TComTermBuffer::WriteEscCode(TEscapeCode code, const TEscapeParams* params) {
  if (parser_ != nullptr) PutEscapeCode(code, params);
}

// --- Keys ------------------------------------------------------------------------------------

void TComTermBuffer::SendChar(char ch) {
  if (!View().CanSend()) return;
  View().Send(std::string(1, ch));
  if (LocalEcho) PutChar(ch);
  // With SendLF, a CR is followed by a recursive send of LF, which is echoed like any other
  // character.
  if (ch == '\r' && SendLF) SendChar('\n');
}

void TComTermBuffer::SendCode(TEscapeCode code, const TEscapeParams* params) {
  if (!View().CanSend() || parser_ == nullptr) return;
  View().Send(parser_->EscCodeToStr(code, params));
  // The echo goes straight to PutEscapeCode, so a code this terminal does not handle is sent but
  // leaves the screen unchanged.
  if (LocalEcho) PutEscapeCode(code, params);
}

void TComTermBuffer::SendCodeNoEcho(TEscapeCode code, const TEscapeParams* params) {
  if (!View().CanSend() || parser_ == nullptr) return;
  View().Send(parser_->EscCodeToStr(code, params));
}

// Both tables are indexed by the key value, so their order must follow TTermKey's, starting with
// tkHome. In application-cursor mode Home sends nothing. When ArrowKeys is not akTerminal, a key
// only moves the local caret and sends nothing.
void TComTermBuffer::KeyDown(TTermKey key) {
  static constexpr TEscapeCode kCodes[] = {ecCursorHome, ecCursorLeft, ecCursorUp, ecCursorRight,
                                           ecCursorDown};
  static constexpr TEscapeCode kAppCodes[] = {ecUnknown, ecAppCursorLeft, ecAppCursorUp,
                                              ecAppCursorRight, ecAppCursorDown};
  if (AppCursorKeys) {
    if (key != tkHome) SendCode(kAppCodes[key], nullptr);
  } else if (ArrowKeys == akTerminal) {
    SendCode(kCodes[key], nullptr);
  } else {
    PutEscapeCode(kCodes[key], nullptr);
  }
}

}  // namespace tola
