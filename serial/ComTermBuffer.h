/**
 * @brief The terminal's screen without a window: a Columns x Rows grid of cells, the caret, the
 * character attributes and tab stops, and the receive path that turns port bytes into screen
 * changes through an escape-code parser. The terminal control paints it and feeds it; tests drive
 * it alone.
 *
 * Coordinates are 1-based (column 1..Columns, row 1..Rows); the caret always lies inside. Rows
 * live in a ring, so scrolling moves no cells. Every size is bounded (Columns 2..256, Rows
 * 2..100, a sequence at most TEscapeCodes::kMaxSequence bytes), so no input grows memory.
 *
 *   80 x 24, bytes "AB\r\nC"       -> "AB" in row 1, "C" at (1, 2), caret (2, 2)
 *   ESC[6n with the caret at (5, 3) -> sends ESC[3;5R
 *
 * What the screen needs of its window (drawing, the port) goes through a TComTermView. One thread
 * (the window's) uses a buffer.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "serial/Cportesc.h"

namespace tola {

/// One cell; CharCode 0 is empty (never drawn).
struct TComTermChar {
  uint8_t CharCode = 0;
  uint32_t TextColor = 0;
  uint32_t FillColor = 0;
  bool Underlined = false;
  friend bool operator==(const TComTermChar&, const TComTermChar&) = default;
};

struct TTermAttributes {
  bool AttrInverse = false;
  bool AttrBold = false;
  bool AttrUnderline = false;
  friend bool operator==(const TTermAttributes&, const TTermAttributes&) = default;
};

struct TTermPos {
  int32_t Column = 1;
  int32_t Row = 1;
  friend bool operator==(const TTermPos&, const TTermPos&) = default;
};

enum TTermEmulation : uint8_t { teVT100orANSI, teVT52, teNone };
enum TTermCaret : uint8_t { tcBlock, tcUnderline, tcNone };
enum TArrowKeys : uint8_t { akTerminal, akWindows };
enum TAdvanceCaret : uint8_t {
  acChar,
  acReturn,
  acLineFeed,
  acReverseLineFeed,
  acTab,
  acBackspace
};
/// The keys the terminal turns into codes.
enum TTermKey : uint8_t { tkHome, tkLeft, tkUp, tkRight, tkDown };

/// What the screen asks of the window that shows it; every call has a default that does nothing.
class TComTermView {
 public:
  virtual ~TComTermView() = default;
  /// True when a port is assigned and open: only then is anything sent.
  virtual bool CanSend() { return false; }
  virtual void Send(const std::string& bytes) { (void)bytes; }
  /// One cell changed; draw it now.
  virtual void CellChanged(int32_t column, int32_t row) { (void)column, (void)row; }
  /// Cells in these buffer coordinates changed; repaint them.
  virtual void Invalidate(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    (void)left, (void)top, (void)right, (void)bottom;
  }
  /// The rows moved by `rows` (positive: up, as after a line feed on the last row).
  virtual void Scrolled(int32_t rows) { (void)rows; }
  /// The size changed or the screen was cleared: repaint all.
  virtual void Reset() {}
  virtual void CaretMoved() {}
};

class TComTermBuffer {
 public:
  explicit TComTermBuffer(TComTermView* view = nullptr);
  /// The window that shows the screen (none: nothing is drawn or sent).
  void SetView(TComTermView* view) { view_ = view; }
  TComTermBuffer(const TComTermBuffer&) = delete;
  TComTermBuffer& operator=(const TComTermBuffer&) = delete;

  // --- Size and cells ---
  int32_t Columns() const { return columns_; }
  int32_t Rows() const { return rows_; }
  /// Clamped to 2..256; a new value clears the screen.
  void SetColumns(int32_t value);
  /// Clamped to 2..100; a new value clears the screen.
  void SetRows(int32_t value);
  /// Empties every cell, sets a tab stop at columns 1, 9, 17, ... and clamps the caret.
  void Init();
  /// Init, caret home.
  void ClearScreen();
  /// A cell; outside the screen an empty cell.
  TComTermChar GetChar(int32_t column, int32_t row) const;
  /// Stores a cell; outside the screen nothing.
  void SetChar(int32_t column, int32_t row, const TComTermChar& cell);
  /// Rows 2..Rows move up one row; the last row is emptied.
  void ScrollDown();
  /// Rows 1..Rows-1 move down one row; the first row is emptied.
  void ScrollUp();
  /// Empties cells x..Columns of row y.
  void EraseLine(int32_t x, int32_t y);
  /// Empties from (x, y) to the end of the screen.
  void EraseScreen(int32_t x, int32_t y);
  bool GetTab(int32_t x) const;
  void SetTab(int32_t x, bool on);
  void ClearAllTabs();
  /// The first column >= x with a tab stop; 0 when none.
  int32_t NextTab(int32_t x) const;
  /// The highest non-empty column of row y; 0 for an empty row.
  int32_t GetLineLength(int32_t y) const;
  /// The highest non-empty row; 0 for an empty screen.
  int32_t GetLastLine() const;
  /// The screen as text: rows 1..GetLastLine, each up to its length (empty cells as blanks),
  /// CR LF between rows.
  std::string SaveToStream() const;
  /// Puts each byte on the screen as a character (PutChar, no escape codes).
  void LoadFromStream(const std::string& bytes);

  // --- Caret and attributes ---
  TTermPos CaretPos() const { return caret_; }
  /// Moves the caret, clamped into the screen.
  void MoveCaret(int64_t column, int64_t row);
  void AdvanceCaret(TAdvanceCaret kind);
  TTermAttributes Attributes() const { return attr_; }
  void SaveCaretPos() { savedCaret_ = caret_; }
  void RestoreCaretPos() { MoveCaret(savedCaret_.Column, savedCaret_.Row); }
  void SaveAttr() { savedAttr_ = attr_; }
  void RestoreAttr() { attr_ = savedAttr_; }
  /// The cell a character put now gets (colours from the attributes).
  TComTermChar GetCharAttr() const;
  void SetAttributes(const TEscapeParams& params);
  void SetMode(const TEscapeParams& params, bool on);
  /// Every cell becomes `ch`; the caret stays.
  void PerformTest(char ch);

  // --- Colours and options ---
  uint32_t Color = 0x000000;      ///< background
  uint32_t FontColor = 0xFFFFFF;  ///< text
  uint32_t AltColor = 0xA6A6A6;   ///< text of bold characters
  bool WrapLines = false;
  bool AppendLF = false;
  bool LocalEcho = false;
  bool SendLF = false;
  /// Received bytes lose their eighth bit.
  bool Force7Bit = false;
  TArrowKeys ArrowKeys = akTerminal;
  bool AppCursorKeys = false;

  // --- Parser ---
  TTermEmulation Emulation() const { return emulation_; }
  /// A new value replaces the parser (teNone: the one OnGetEscapeCodes gives, if any).
  void SetEmulation(TTermEmulation value);
  TEscapeCodes* EscapeCodes() const { return parser_.get(); }
  std::function<void(std::unique_ptr<TEscapeCodes>& parser)> OnGetEscapeCodes;

  // --- Receive path ---
  /// A received chunk: AppendLF, OnStrRecieved, then Write.
  void RxBuf(const uint8_t* bytes, size_t count);
  /// Shows bytes as if received, through the parser.
  void Write(const uint8_t* bytes, size_t count);
  void WriteStr(const std::string& text) {
    Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  void PutChar(char ch);
  /// Acts on a code; false when the terminal does not handle it.
  bool PutEscapeCode(TEscapeCode code, const TEscapeParams* params);
  /// PutEscapeCode when there is a parser.
  void WriteEscCode(TEscapeCode code, const TEscapeParams* params);
  std::function<void(char ch)> OnChar;
  std::function<void(std::string& str)> OnStrRecieved;
  std::function<void(TEscapeCode code, const std::string& data)> OnUnhandledCode;

  // --- Keys ---
  /// A typed character: sent (when the view can send), echoed with LocalEcho, CR then LF with
  /// SendLF.
  void SendChar(char ch);
  void SendCode(TEscapeCode code, const TEscapeParams* params);
  void SendCodeNoEcho(TEscapeCode code, const TEscapeParams* params);
  /// A cursor key, as ArrowKeys and AppCursorKeys say.
  void KeyDown(TTermKey key);

 private:
  size_t Index(int32_t column, int32_t row) const;
  void ClearRow(int32_t row);
  void Resize(int32_t columns, int32_t rows);
  TComTermView& View() { return view_ != nullptr ? *view_ : nullView_; }

  TComTermView* view_;
  TComTermView nullView_;
  int32_t columns_ = 80;
  int32_t rows_ = 24;
  std::vector<TComTermChar> cells_;  // rows in a ring: screen row 1 is ring row top_
  int32_t top_ = 0;
  std::vector<bool> tabs_;
  TTermPos caret_;
  TTermPos savedCaret_;
  TTermAttributes attr_;
  TTermAttributes savedAttr_;
  TTermEmulation emulation_ = teVT100orANSI;
  std::unique_ptr<TEscapeCodes> parser_;
};

}  // namespace tola
