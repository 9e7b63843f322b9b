/*
 * Converts each serial-port setting between its enum value and a display text, using one fixed
 * text table per setting whose position is the enum's ordinal. Text-to-value lookups ignore letter
 * case and fall back to a per-setting default. Characters are stored either as themselves or as
 * '#' followed by a decimal code. The port list comes from the platform and is sorted before it is
 * handed back.
 */
#include "serial/ComConversions.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "platform/SerialDeviceList.h"

namespace tola {
namespace {

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Returns the ordinal of the first entry that equals `text` when both are upper-cased, so "enable"
// finds DtrTexts()[1] and gives the value with ordinal 1; no match returns `fallback`.
template <typename E>
E FromText(const std::vector<std::string>& texts, const std::string& text, E fallback) {
  const std::string wanted = Upper(text);
  for (size_t i = 0; i < texts.size(); ++i)
    if (Upper(texts[i]) == wanted) return static_cast<E>(i);
  return fallback;
}

// An ordinal outside the table gives an empty string rather than an out-of-range read.
std::string ToText(const std::vector<std::string>& texts, size_t index) {
  return index < texts.size() ? texts[index] : std::string();
}

const std::vector<std::string>& DtrTexts() {
  static const std::vector<std::string> texts{"Disable", "Enable", "Handshake"};
  return texts;
}

const std::vector<std::string>& RtsTexts() {
  static const std::vector<std::string> texts{"Disable", "Enable", "Handshake", "Toggle"};
  return texts;
}

}  // namespace

// Entry 0 is the custom rate, so an ordinal maps to its text directly; for example "9600" sits at
// ordinal 7.
const std::vector<std::string>& BaudRateTexts() {
  static const std::vector<std::string> texts{
      "Custom", "110",   "300",   "600",   "1200",  "2400",   "4800",   "9600",
      "14400",  "19200", "38400", "56000", "57600", "115200", "128000", "256000"};
  return texts;
}
const std::vector<std::string>& StopBitsTexts() {
  static const std::vector<std::string> texts{"1", "1.5", "2"};
  return texts;
}
const std::vector<std::string>& DataBitsTexts() {
  static const std::vector<std::string> texts{"5", "6", "7", "8"};
  return texts;
}
const std::vector<std::string>& ParityTexts() {
  static const std::vector<std::string> texts{"None", "Odd", "Even", "Mark", "Space"};
  return texts;
}
const std::vector<std::string>& FlowControlTexts() {
  static const std::vector<std::string> texts{"Hardware", "Software", "None", "Custom"};
  return texts;
}

std::string BaudRateToStr(TBaudRate value) {
  return ToText(BaudRateTexts(), value);
}
std::string StopBitsToStr(TStopBits value) {
  return ToText(StopBitsTexts(), value);
}
std::string DataBitsToStr(TDataBits value) {
  return ToText(DataBitsTexts(), value);
}
std::string ParityToStr(TParityBits value) {
  return ToText(ParityTexts(), value);
}
std::string FlowControlToStr(TFlowControl value) {
  return ToText(FlowControlTexts(), value);
}
std::string DTRToStr(TDTRFlowControl value) {
  return ToText(DtrTexts(), value);
}
std::string RTSToStr(TRTSFlowControl value) {
  return ToText(RtsTexts(), value);
}

TBaudRate StrToBaudRate(const std::string& text) {
  return FromText(BaudRateTexts(), text, br9600);
}
TStopBits StrToStopBits(const std::string& text) {
  return FromText(StopBitsTexts(), text, sbOneStopBit);
}
TDataBits StrToDataBits(const std::string& text) {
  return FromText(DataBitsTexts(), text, dbEight);
}
TParityBits StrToParity(const std::string& text) {
  return FromText(ParityTexts(), text, prNone);
}
TFlowControl StrToFlowControl(const std::string& text) {
  // Unlike the other settings, unmatched flow-control text falls back to Custom, not None.
  return FromText(FlowControlTexts(), text, fcCustom);
}
TDTRFlowControl StrToDTR(const std::string& text) {
  return FromText(DtrTexts(), text, dtrDisable);
}
TRTSFlowControl StrToRTS(const std::string& text) {
  return FromText(RtsTexts(), text, rtsDisable);
}

std::string BoolToStr(bool value) {
  return value ? "Yes" : "No";
}
bool StrToBool(const std::string& text) {
  return Upper(text) == "YES";
}

// Only codes 33..127 are written as the character itself; space, control characters and codes
// above 127 become, for example, "#13" for 13. '#' itself is 35 and stays "#", which StrToChar
// reads back as '#'.
std::string CharToStr(char value) {
  const auto code = static_cast<unsigned char>(value);
  if (code >= 33 && code <= 127) return std::string(1, value);
  std::string text(1, '#');
  text += std::to_string(code);
  return text;
}

char StrToChar(const std::string& text) {
  if (text.empty()) return 0;
  // Text not starting with '#', or a lone "#", yields its first character and ignores the rest, so
  // "AB" gives 'A'.
  if (text[0] != '#' || text.size() == 1) return text[0];
  // The decimal number after '#', kept to its low eight bits; anything else is no number.
  uint32_t value = 0;
  for (size_t i = 1; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
    // Masking to 24 bits keeps value*10 within 32 bits, and since 256 divides 2^24 the low eight
    // bits stay exact: "#300" gives 300 & 0xFF = 44.
    value = (value * 10 + static_cast<uint32_t>(text[i] - '0')) & 0xFFFFFFU;
  }
  return static_cast<char>(value & 0xFFU);
}

void EnumComPorts(std::vector<std::string>& list) {
  std::vector<std::string> ports = SerialDeviceList();
  // The comparison ignores case first, then falls back to a plain comparison on ties, so "com1"
  // and "COM1" still get a fixed order. Because the order is by characters, "COM10" precedes
  // "COM2".
  std::sort(ports.begin(), ports.end(), [](const std::string& a, const std::string& b) {
    const std::string ua = Upper(a), ub = Upper(b);
    return ua != ub ? ua < ub : a < b;
  });
  list = std::move(ports);
}

}  // namespace tola
