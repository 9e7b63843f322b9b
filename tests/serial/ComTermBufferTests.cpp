// The terminal's screen without a window: characters, caret moves, scrolling, wrapping, attributes,
// the answers it sends, and input that tries to push it out of its bounds.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "serial/ComTermBuffer.h"

namespace tola {
namespace {

// Every escape sequence in the cases starts with this byte; as a std::string it joins the rest
// with +.
const std::string kEsc = "\x1b";

// Records what the screen asks of its window.
struct RecordingView : TComTermView {
  // CanSend returns this. KeysAndSending clears it to check that no key, character or cursor
  // report leaves the screen.
  bool connected = true;
  // Collects every byte the screen sends, in order and across calls, so a test clears it between
  // steps.
  std::string sent;
  // Sums the rows passed to Scrolled, so a scroll by one row on the last row shows as 1.
  int scrolled = 0;
  bool CanSend() override { return connected; }
  void Send(const std::string& bytes) override { sent += bytes; }
  void Scrolled(int32_t rows) override { scrolled += rows; }
};

// One row of the table: bytes written to a fresh 80x24 screen, the wrap setting, the expected
// 1-based caret as {column, row}, the SaveToStream text, what was sent and how many rows were
// scrolled.
struct ScreenCase {
  const char* name;
  std::string input;
  bool wrap;
  TTermPos caret;
  std::string screen;  // SaveToStream
  std::string sent;
  int scrolled;
};

TEST(ComTermBufferTest, ScreenTable) {
  // Fills exactly one row, so the next character shows what happens at column 80.
  const std::string row80(80, 'x');
  // Gives `count` line breaks, which is how SaveToStream writes that many empty rows above the
  // text it keeps.
  const auto lines = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "\r\n";
    return text;
  };
  // Twenty-four rows of 80 'E', the screen ESC #8 is expected to leave.
  std::string pattern = std::string(80, 'E');
  for (int i = 1; i < 24; ++i) pattern += "\r\n" + std::string(80, 'E');
  // In the line-feed case, 'a' lands at row 1 and the caret stays at column 2, because LF keeps
  // the column. The first 23 LFs reach row 24 and the 24th scrolls 'a' off the top. So 'b' lands
  // at column 2 of row 24, and the caret ends at {3, 24}. In the clamp case, ESC[99;999f goes to
  // {80, 24}, 200D stops at column 1, and 5A goes from row 24 to row 19.
  const ScreenCase cases[] = {
      {"text and new line", "AB\r\nC", false, {2, 2}, "AB\r\nC", "", 0},
      {"no wrap: last column overwritten",
       row80 + "y",
       false,
       {80, 1},
       std::string(79, 'x') + "y",
       "",
       0},
      {"wrap: next row", row80 + "y", true, {2, 2}, row80 + "\r\ny", "", 0},
      {"wrap on the last row scrolls",
       std::string(23, '\n') + row80 + "y",
       true,
       {2, 24},
       lines(22) + row80 + "\r\ny",
       "",
       1},
      {"line feed on the last row scrolls",
       "a" + std::string(24, '\n') + "b",
       false,
       {3, 24},
       lines(23) + " b",
       "",
       1},
      {"tab from column 1", "\t", false, {9, 1}, "", "", 0},
      {"tab past the last stop stays", kEsc + "[1;77f\t", false, {77, 1}, "", "", 0},
      {"no tab after clearing all", kEsc + "[3g\t", false, {1, 1}, "", "", 0},
      {"set tab", kEsc + "[1;5f" + kEsc + "H\r\t", false, {5, 1}, "", "", 0},
      {"backspace stops at 1", "\b\bab\b", false, {2, 1}, "ab", "", 0},
      {"cursor report", kEsc + "[3;5f" + kEsc + "[6n", false, {5, 3}, "", kEsc + "[3;5R", 0},
      {"identify", kEsc + "[c", false, {1, 1}, "", kEsc + "[?1;2c", 0},
      {"device status", kEsc + "[5n", false, {1, 1}, "", kEsc + "[0n", 0},
      {"erase screen homes", "abc\r\ndef" + kEsc + "[2J", false, {1, 1}, "", "", 0},
      {"erase from caret", "abc\r\ndef" + kEsc + "[1;2f" + kEsc + "[J", false, {2, 1}, "a", "", 0},
      {"erase line from caret", "abcd" + kEsc + "[1;3f" + kEsc + "[K", false, {3, 1}, "ab", "", 0},
      {"erase whole line", "abcd" + kEsc + "[2K", false, {1, 1}, "", "", 0},
      {"cursor moves clamp",
       kEsc + "[99;999f" + kEsc + "[200D" + kEsc + "[5A",
       false,
       {1, 19},
       "",
       "",
       0},
      {"huge parameters clamp",
       kEsc + "[99999999999;99999999999f" + kEsc + "[4294967295B",
       false,
       {80, 24},
       "",
       "",
       0},
      {"saved caret",
       kEsc + "[4;6f" + kEsc + "7" + kEsc + "[H" + kEsc + "8",
       false,
       {6, 4},
       "",
       "",
       0},
      {"control bytes draw nothing",
       "\x01\x07\x1f"
       "a",
       false,
       {2, 1},
       "a",
       "",
       0},
      {"reverse line feed is not VT100", kEsc + "M", false, {1, 1}, "", "", 0},
      {"test pattern keeps the caret", kEsc + "[2;3f" + kEsc + "#8", false, {3, 2}, pattern, "", 0},
  };
  // Each case gets a new view and screen, so neither sent bytes nor tab stops carry over from the
  // case before.
  for (const ScreenCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingView view;
    TComTermBuffer screen(&view);
    // Set before writing, because it decides whether a character after column 80 starts the next
    // row or overwrites column 80.
    screen.WrapLines = c.wrap;
    screen.WriteStr(c.input);
    EXPECT_EQ(screen.CaretPos(), c.caret);
    EXPECT_EQ(screen.SaveToStream(), c.screen);
    EXPECT_EQ(view.sent, c.sent);
    EXPECT_EQ(view.scrolled, c.scrolled);
  }
}

// Scrolls both ways on a three-row screen: five lines leave only the last three, and VT52 reverse
// line feeds at the top push rows out at the bottom.
TEST(ComTermBufferTest, ScrollingMovesRowsThroughTheRing) {
  TComTermBuffer screen;
  // Three rows let a handful of lines force scrolling.
  screen.SetRows(3);
  screen.WriteStr("1\r\n2\r\n3\r\n4\r\n5");
  EXPECT_EQ(screen.SaveToStream(), "3\r\n4\r\n5");
  // The VT100 table expects ESC M to do nothing, so reverse line feed is tested through the VT52
  // parser.
  screen.SetEmulation(teVT52);
  screen.WriteStr(kEsc + "H" + kEsc + "I" + kEsc + "I");
  EXPECT_EQ(screen.SaveToStream(), "\r\n\r\n3");
  EXPECT_EQ(screen.CaretPos(), (TTermPos{1, 1}));
}

TEST(ComTermBufferTest, SaveAndLoad) {
  TComTermBuffer screen;
  screen.WriteStr("ab\r\n\r\nc");
  EXPECT_EQ(screen.SaveToStream(), "ab\r\n\r\nc");
  // Writing at column 5 of row 1 fills the unwritten columns 3 and 4 with spaces in the saved
  // text.
  screen.WriteStr(kEsc + "[1;5fz");
  EXPECT_EQ(screen.SaveToStream(), "ab  z\r\n\r\nc");
  TComTermBuffer copy;
  // A loaded copy must save to the same text, so save and load keep every row.
  copy.LoadFromStream(screen.SaveToStream());
  EXPECT_EQ(copy.SaveToStream(), screen.SaveToStream());
  copy.LoadFromStream(kEsc + "[2J");  // no escape processing: ESC draws nothing, "[2J" is text
  EXPECT_NE(copy.SaveToStream().find("[2J"), std::string::npos);
  // A screen that was never written to saves to an empty string.
  TComTermBuffer empty;
  EXPECT_EQ(empty.SaveToStream(), "");
}

TEST(ComTermBufferTest, Attributes) {
  TComTermBuffer screen;
  screen.FontColor = 0xFFFFFF;
  screen.Color = 0x000000;
  screen.AltColor = 0xA6A6A6;
  // Clears first, so the 'X' always lands in cell {1, 1}, which is read back with its colours.
  const auto cellAfter = [&](const std::string& codes) {
    screen.ClearScreen();
    screen.WriteStr(codes + "X");
    return screen.GetChar(1, 1);
  };
  struct Case {
    std::string codes;
    uint32_t text, fill;
    // Bold writes the text in AltColor, reverse swaps text and fill, 21, 24 and 27 undo bold,
    // underline and reverse, ESC c resets them all, and the colour code 31 changes nothing.
    bool underlined;
  } cases[] = {
      {kEsc + "[m", 0xFFFFFF, 0x000000, false},
      {kEsc + "[1;4;7m", 0xA6A6A6, 0xFFFFFF, true},
      {kEsc + "[7m", 0x000000, 0xFFFFFF, false},
      {kEsc + "[1;4;7m" + kEsc + "[0m", 0xFFFFFF, 0x000000, false},
      {kEsc + "[1;4;7m" + kEsc + "c", 0xFFFFFF, 0x000000, false},
      {kEsc + "[1;4;7m" + kEsc + "[21;24;27m", 0xFFFFFF, 0x000000, false},
      {kEsc + "[31m", 0xFFFFFF, 0x000000, false},
      {kEsc + "[?m", 0xA6A6A6, 0x000000, false},  // not a number: reads as 1, bold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.codes));
    // Resets the attributes before each case, so nothing set by the case before leaks in.
    screen.WriteStr(kEsc + "[0m");
    const TComTermChar cell = cellAfter(c.codes);
    EXPECT_EQ(cell.CharCode, 'X');
    EXPECT_EQ(cell.TextColor, c.text);
    EXPECT_EQ(cell.FillColor, c.fill);
    EXPECT_EQ(cell.Underlined, c.underlined);
  }
}

// ESC[?3h switches to 132 columns and blanks the screen, ESC[?3l returns to 80, ESC[?7h turns on
// wrapping, and ESC[?1h makes Up send ESC O A. Home sends nothing in that mode.
TEST(ComTermBufferTest, Modes) {
  RecordingView view;
  TComTermBuffer screen(&view);
  screen.WriteStr("abc" + kEsc + "[?3h");
  EXPECT_EQ(screen.Columns(), 132);
  EXPECT_EQ(screen.SaveToStream(), "");
  screen.WriteStr(kEsc + "[?3l");
  EXPECT_EQ(screen.Columns(), 80);
  screen.WriteStr(kEsc + "[?7h");
  EXPECT_TRUE(screen.WrapLines);
  screen.KeyDown(tkUp);
  EXPECT_EQ(view.sent, kEsc + "[A");
  view.sent.clear();
  screen.WriteStr(kEsc + "[?1h");
  screen.KeyDown(tkUp);
  screen.KeyDown(tkHome);
  EXPECT_EQ(view.sent, kEsc + "OA");
}

// SendChar sends without drawing unless LocalEcho is set. SendLF adds "\n" after a sent "\r", and
// the echo moves the caret to the start of row 2.
TEST(ComTermBufferTest, KeysAndSending) {
  RecordingView view;
  TComTermBuffer screen(&view);
  screen.SendChar('a');
  EXPECT_EQ(view.sent, "a");
  EXPECT_EQ(screen.SaveToStream(), "");
  screen.LocalEcho = true;
  screen.SendLF = true;
  screen.SendChar('b');
  screen.SendChar('\r');
  EXPECT_EQ(view.sent, "ab\r\n");
  EXPECT_EQ(screen.SaveToStream(), "b");
  EXPECT_EQ(screen.CaretPos(), (TTermPos{1, 2}));

  view.sent.clear();
  // With akWindows an arrow key only moves the caret on the screen.
  screen.ArrowKeys = akWindows;
  screen.KeyDown(tkRight);
  EXPECT_EQ(view.sent, "");
  EXPECT_EQ(screen.CaretPos(), (TTermPos{2, 2}));

  // While the view cannot send, no character, key or cursor-report answer reaches it.
  view.connected = false;
  screen.ArrowKeys = akTerminal;
  screen.SendChar('z');
  screen.KeyDown(tkLeft);
  screen.WriteStr(kEsc + "[6n");
  EXPECT_EQ(view.sent, "");
}

// On receiving, AppendLF adds "\n" after each "\r". OnChar sees that added byte too, and an
// unknown sequence goes to OnUnhandledCode with its code and its text without the ESC.
TEST(ComTermBufferTest, ReceivePath) {
  TComTermBuffer screen;
  std::string seen;
  screen.OnChar = [&](char ch) { seen += ch; };
  std::vector<std::pair<TEscapeCode, std::string>> unhandled;
  screen.OnUnhandledCode = [&](TEscapeCode code, const std::string& data) {
    unhandled.emplace_back(code, data);
  };
  screen.AppendLF = true;
  const std::string bytes = "a\rb" + kEsc + "[5z";
  screen.RxBuf(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  EXPECT_EQ(screen.SaveToStream(), "a\r\nb");
  EXPECT_EQ(seen, "a\r\nb");
  ASSERT_EQ(unhandled.size(), 1U);
  EXPECT_EQ(unhandled[0], std::make_pair(ecUnknown, std::string("[5z")));

  // OnStrRecieved may rewrite the received text before it is drawn, so 0xC1 shows as '!'.
  screen.OnStrRecieved = [](std::string& str) { str.assign(1, '!'); };
  screen.Force7Bit = true;
  const uint8_t high[] = {0xC1};
  screen.RxBuf(high, 1);
  EXPECT_EQ(screen.SaveToStream(), "a\r\nb!");
  screen.OnStrRecieved = nullptr;
  // Without the hook, Force7Bit clears the top bit: 0xC1 becomes 0x41, 'A', drawn at column 3 of
  // row 2.
  screen.RxBuf(high, 1);
  EXPECT_EQ(screen.GetChar(3, 2).CharCode, 'A');

  // With teNone there is no parser, so an escape sequence is drawn as text.
  screen.SetEmulation(teNone);
  EXPECT_EQ(screen.EscapeCodes(), nullptr);
  screen.WriteStr(kEsc + "[2J");
  EXPECT_NE(screen.SaveToStream().find("[2J"), std::string::npos);
  // Once OnGetEscapeCodes supplies a parser, switching to teNone still leaves one in place.
  screen.OnGetEscapeCodes = [](std::unique_ptr<TEscapeCodes>& parser) {
    parser = std::make_unique<TEscapeCodesVT52>();
  };
  screen.SetEmulation(teVT52);
  screen.SetEmulation(teNone);
  EXPECT_NE(screen.EscapeCodes(), nullptr);
}

// Columns clamp to at least 2 and rows to at most 100. Shrinking the screen pulls the caret
// inside, and a restored caret saved at {80, 100} is clamped to {10, 5}.
TEST(ComTermBufferTest, SizesClampAndKeepTheCaretInside) {
  TComTermBuffer screen;
  screen.SetColumns(1);
  EXPECT_EQ(screen.Columns(), 2);
  screen.SetRows(500);
  EXPECT_EQ(screen.Rows(), 100);
  screen.SetColumns(80);
  screen.WriteStr(kEsc + "[100;80f" + kEsc + "7");
  EXPECT_EQ(screen.CaretPos(), (TTermPos{80, 100}));
  screen.SetColumns(10);
  screen.SetRows(5);
  EXPECT_EQ(screen.CaretPos(), (TTermPos{10, 5}));
  // At column 10 without wrapping, "abc" overwrites the last column, so the caret stays there.
  screen.WriteStr("abc" + kEsc + "8");
  EXPECT_EQ(screen.CaretPos(), (TTermPos{10, 5}));
  // A cell outside the screen, or at index 0, reads as a default cell.
  EXPECT_EQ(screen.GetChar(11, 1), TComTermChar{});
  EXPECT_EQ(screen.GetChar(0, 0), TComTermChar{});
}

// Garbage, endless sequences, huge parameters and a flood of cursor reports: the caret stays on
// the screen after every byte and the answers never pile up.
TEST(ComTermBufferTest, BadInputKeepsTheCaretInside) {
  RecordingView view;
  TComTermBuffer screen(&view);
  screen.WrapLines = true;
  // ESC [ followed by a million digits is a sequence that never finishes.
  std::string input = kEsc + "[" + std::string(1 << 20, '9');
  // Each ESC[6n is answered with at least six bytes, the length of ESC[1;1R, which the last check
  // relies on.
  for (int i = 0; i < 20000; ++i) input += kEsc + "[6n";
  input += kEsc + "[?3h" + kEsc + "[2147483647;-2147483648f" + kEsc + "Y";
  // A fixed seed makes any failure repeat.
  std::mt19937 random(17);
  for (int i = 0; i < (1 << 20); ++i) {
    const int pick = static_cast<int>(random() % 16);
    // One pick in sixteen each gives ESC, '[' and ';', so new sequences keep starting amid the
    // random bytes.
    input += pick == 0 ? '\x1b' : pick == 1 ? '[' : pick == 2 ? ';' : static_cast<char>(random());
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(input.data());
  // Writes in 4096-byte chunks and checks the bounds after each one, not only at the end.
  for (size_t i = 0; i < input.size(); i += 4096) {
    screen.Write(bytes + i, std::min<size_t>(4096, input.size() - i));
    const TTermPos caret = screen.CaretPos();
    ASSERT_GE(caret.Column, 1);
    ASSERT_LE(caret.Column, screen.Columns());
    ASSERT_GE(caret.Row, 1);
    ASSERT_LE(caret.Row, screen.Rows());
    // The unfinished sequence text never grows past kMaxSequence.
    ASSERT_LE(screen.EscapeCodes()->SeqText.size(), TEscapeCodes::kMaxSequence);
  }
  // Each report answered once, the garbage's own queries aside.
  EXPECT_GE(view.sent.size(), 20000U * 6);
}

}  // namespace
}  // namespace tola
