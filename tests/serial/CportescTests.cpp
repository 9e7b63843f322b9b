// The VT52 and VT100 parsers byte by byte, the texts they send, and input that never ends.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "serial/Cportesc.h"

namespace tola {
namespace {

// Every sequence built with + starts with this byte.
const std::string kEsc = "\x1b";

// Feeds `bytes`; returns one letter per byte: c (erChar), E (erCode), . (erNothing).
std::string Feed(TEscapeCodes& parser, const std::string& bytes) {
  std::string results;
  // Indexes "cE." by the result, so erChar, erCode and erNothing must be 0, 1 and 2.
  for (char ch : bytes) results += "cE."[parser.ProcessChar(ch)];
  return results;
}

// `results` has one letter per byte as Feed writes them, and `params` is compared with ParamList
// as a whole list.
struct ByteCase {
  const char* bytes;
  const char* results;
  TEscapeCode code;  // of the last finished sequence
  TEscapeParams params;
};

// Gets a new parser for each case, so no half-read sequence carries into the next one.
void RunTable(TEscapeCodes& (*make)(), const std::vector<ByteCase>& cases) {
  for (const ByteCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    TEscapeCodes& parser = make();
    EXPECT_EQ(Feed(parser, c.bytes), c.results);
    EXPECT_EQ(parser.FoundCode, c.code);
    EXPECT_EQ(parser.ParamList, c.params);
  }
}

// The static pointer keeps the parser alive after return, so the reference stays valid. Each call
// destroys the previous parser, so only the latest reference may be used.
TEscapeCodes& FreshVT52() {
  static std::unique_ptr<TEscapeCodes> parser;
  parser = std::make_unique<TEscapeCodesVT52>();
  return *parser;
}

TEscapeCodes& FreshVT100() {
  static std::unique_ptr<TEscapeCodes> parser;
  parser = std::make_unique<TEscapeCodesVT100>();
  return *parser;
}

// ESC Y takes row and column as bytes minus 31: 0x20 gives 1 and 0x2a gives 11, while 0x01 gives
// -30 and 0xff gives 224. A second ESC ends the first sequence as unknown, and the 'A' after it is
// plain output.
TEST(CportescTest, VT52ByteTable) {
  RunTable(FreshVT52, {
                          {"ab\r", "ccc", ecUnknown, {}},
                          {"\x1b"
                           "A",
                           ".E",
                           ecCursorUp,
                           {}},
                          {"\x1bY\x20\x2a", "...E", ecCursorMove, {"1", "11"}},
                          {"\x1bY\x01\xff", "...E", ecCursorMove, {"-30", "224"}},
                          {"\x1b\x1b"
                           "A",
                           ".Ec",
                           ecUnknown,
                           {}},
                          {"\x1b/X", "..E", ecUnknown, {}},
                          {"\x1b/Z", "..E", ecIdentResponse, {}},
                          {"\x1bI", ".E", ecReverseLineFeed, {}},
                          {"\x1bJ", ".E", ecEraseScreenFrom, {}},
                          {"\x1bK", ".E", ecEraseLineFrom, {}},
                          {"\x1bZ", ".E", ecIdentify, {}},
                          {"\x1bq", ".E", ecUnknown, {}},
                      });
}

// Inside ESC [ an ESC does not end the sequence; it stays in the parameter text, as "2\x1b3"
// shows. After ESC ( the next byte ends the sequence as unknown, and 'x' is output.
TEST(CportescTest, VT100ByteTable) {
  RunTable(FreshVT100, {
                           {"\x1b[2J", "...E", ecEraseScreen, {}},
                           {"\x1b[J", "..E", ecEraseScreenFrom, {}},
                           {"\x1b[0J", "...E", ecEraseScreenFrom, {}},
                           {"\x1b[02J", "....E", ecEraseScreenFrom, {}},
                           {"\x1b[1J", "...E", ecUnknown, {}},
                           {"\x1b[12;40f", ".......E", ecCursorMove, {"12", "40"}},
                           {"\x1b[H", "..E", ecCursorHome, {}},
                           {"\x1b[?1;2c", "......E", ecIdentResponse, {"?1", "2"}},
                           {"\x1b[c", "..E", ecIdentify, {}},
                           {"\x1b[0c", "...E", ecIdentify, {"0"}},
                           {"\x1b[5c", "...E", ecUnknown, {"5"}},
                           {"\x1b[6n", "...E", ecQueryCursorPos, {}},
                           {"\x1b[n", "..E", ecUnknown, {}},
                           {"\x1b[3g", "...E", ecClearAllTabs, {}},
                           {"\x1b[2K", "...E", ecEraseLine, {}},
                           {"\x1b[1;;2m", "......E", ecAttributes, {"1", ";2"}},
                           {"\x1b[;5A", "....E", ecCursorUp, {";5"}},
                           {"\x1b[1;A", "....E", ecCursorUp, {"1"}},
                           {"\x1b[1;2\x1b"
                            "3B",
                            ".......E",
                            ecCursorDown,
                            {"1",
                             "2\x1b"
                             "3"}},
                           {"\x1b(x", ".Ec", ecUnknown, {}},
                           {"\x1bOA", "..E", ecAppCursorUp, {}},
                           {"\x1b#3", "..E", ecUnknown, {}},
                           {"\x1b#8", "..E", ecTest, {}},
                           {"\x1b"
                            "7",
                            ".E",
                            ecSaveCaretAndAttr,
                            {}},
                           {"\x1b"
                            "c",
                            ".E",
                            ecReset,
                            {}},
                           {"\x1b[5z", "...E", ecUnknown, {"5"}},
                       });
}

// SeqText keeps the last sequence without its ESC while plain bytes follow, and only LastChar
// follows those bytes.
TEST(CportescTest, SeqTextHoldsTheSequenceUntilTheNextEscape) {
  TEscapeCodesVT100 parser;
  Feed(parser, "\x1b[5z");
  EXPECT_EQ(parser.SeqText, "[5z");
  Feed(parser, "abc");
  EXPECT_EQ(parser.SeqText, "[5z");
  EXPECT_EQ(parser.LastChar, 'c');
}

// Indexes are 1-based. A missing list, a missing index or text that is not a number gives 1, and
// values past the int32 range clamp to its limits.
TEST(CportescTest, GetParam) {
  const TEscapeParams abc{"abc"}, two{"1", "2"}, zero{"0"};
  const TEscapeParams big{"99999999999", "-99999999999", "2147483647", "-7"};
  EXPECT_EQ(TEscapeCodes::GetParam(1, &abc), 1);
  EXPECT_EQ(TEscapeCodes::GetParam(3, &two), 1);
  EXPECT_EQ(TEscapeCodes::GetParam(0, &two), 1);
  EXPECT_EQ(TEscapeCodes::GetParam(1, &zero), 0);
  EXPECT_EQ(TEscapeCodes::GetParam(1, nullptr), 1);
  EXPECT_EQ(TEscapeCodes::GetParam(1, &big), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(TEscapeCodes::GetParam(2, &big), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(TEscapeCodes::GetParam(3, &big), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(TEscapeCodes::GetParam(4, &big), -7);
}

// Cursor move without parameters encodes as 1;1. VT52 has no text for erase screen, and VT100
// attributes ignore the parameters. VT52 adds 31 to each value: 5 becomes 0x24 and 17 becomes
// 0x30.
TEST(CportescTest, EncodedTexts) {
  TEscapeCodesVT100 vt100;
  TEscapeCodesVT52 vt52;
  const TEscapeParams report{"5", "17"};
  EXPECT_EQ(vt100.EscCodeToStr(ecCursorMove, nullptr), kEsc + "[1;1f");
  EXPECT_EQ(vt100.EscCodeToStr(ecReportCursorPos, &report), kEsc + "[5;17R");
  EXPECT_EQ(vt100.EscCodeToStr(ecAttributes, &report), kEsc + "[m");
  EXPECT_EQ(vt52.EscCodeToStr(ecEraseScreen, nullptr), "");
  EXPECT_EQ(vt52.EscCodeToStr(ecCursorMove, &report), kEsc + "Y\x24\x30");
  EXPECT_EQ(vt100.EscCodeToStr(ecUnknown, nullptr), "");
  EXPECT_EQ(vt100.EscCodeToStr(ecNotCompleted, nullptr), "");
}

// Every code a dialect can send parses back, in the same dialect, to the same code and
// parameters.
TEST(CportescTest, EveryCodeRoundTripsInBothDialects) {
  // Two parameters cover every code that takes some.
  const TEscapeParams params{"12", "34"};
  int encoded[2] = {0, 0};
  for (int dialect = 0; dialect < 2; ++dialect) {
    for (int i = 0; i < kEscapeCodeCount; ++i) {
      const auto code = static_cast<TEscapeCode>(i);
      SCOPED_TRACE(testing::Message() << "dialect " << dialect << " code " << i);
      std::unique_ptr<TEscapeCodes> parser;
      if (dialect == 0)
        parser = std::make_unique<TEscapeCodesVT52>();
      else
        parser = std::make_unique<TEscapeCodesVT100>();
      const std::string text = parser->EscCodeToStr(code, &params);
      // Codes with no text in a dialect are skipped and not counted.
      if (text.empty()) continue;
      ++encoded[dialect];
      const std::string results = Feed(*parser, text);
      // Every byte but the last must give erNothing, and the last erCode.
      EXPECT_EQ(results, std::string(text.size() - 1, '.') + "E");
      EXPECT_EQ(parser->FoundCode, code);
      // Only cursor move and cursor report carry both parameters back unchanged.
      if (code == ecCursorMove || code == ecReportCursorPos) {
        EXPECT_EQ(parser->ParamList, params);
      }
      // The VT100 identity answer puts "?1" first and keeps only the first parameter after it.
      if (code == ecIdentResponse && dialect == 1) {
        EXPECT_EQ(parser->ParamList, (TEscapeParams{"?1", "12"}));
      }
    }
  }
  EXPECT_EQ(encoded[0], 11);  // VT52 has text for eleven codes
  EXPECT_EQ(encoded[1], 33);  // VT100 for all but ecUnknown, ecNotCompleted, ecReverseLineFeed
}

// Garbage after an ESC ends as unknown after a bounded number of bytes; what follows is output.
TEST(CportescTest, EndlessSequencesEndAsUnknown) {
  // Each parser gets an opening that waits for more bytes: "[" for VT100 and "Y" for VT52.
  for (auto make : {FreshVT100, FreshVT52}) {
    TEscapeCodes& parser = make();
    const std::string garbage =
        kEsc + (make == FreshVT100 ? "[" : "Y") + std::string(100000, '7') + "x";
    size_t codes = 0, chars = 0;
    for (char ch : garbage) {
      const TEscapeResult result = parser.ProcessChar(ch);
      codes += result == erCode;
      chars += result == erChar;
      // The bound must hold after every byte, not just at the end.
      EXPECT_LE(parser.SeqText.size(), TEscapeCodes::kMaxSequence);
    }
    // At least one erCode shows the endless run was cut off as unknown.
    EXPECT_GE(codes, 1U);
    EXPECT_EQ(parser.LastChar, 'x');
    // After the cut most of the 100000 digits come out as plain characters, and the final 'x' is
    // the last byte seen.
    EXPECT_GT(chars, 90000U);
  }
  TEscapeCodesVT100 parser;
  // After the ESC these bytes fill kMaxSequence with no final letter, so the sequence ends as
  // unknown.
  Feed(parser, kEsc + "[" + std::string(TEscapeCodes::kMaxSequence - 2, ';') + "1");
  EXPECT_EQ(parser.FoundCode, ecUnknown);
  // One byte shorter and ending in a final letter, this sequence is still read in full, as cursor
  // home.
  Feed(parser, kEsc + "[" + std::string(TEscapeCodes::kMaxSequence - 3, '1') + "H");
  EXPECT_EQ(parser.FoundCode, ecCursorHome);  // the longest sequence still finishes normally
}

}  // namespace
}  // namespace tola
