/**
 * @brief The texts of the port's settings, both ways, and the list of the machine's ports.
 *
 * A text is matched without regard to case, in table order; a text no entry matches gives the
 * table's fallback:
 *   StrToBaudRate("custom") -> brCustom     StrToBaudRate("12345") -> br9600
 *   StrToFlowControl("")    -> fcCustom     StrToStopBits("1.5")   -> sbOne5StopBits
 * A character is stored as itself (33..127) or as '#' and its decimal code:
 *   13 -> "#13"   'A' -> "A";   "#" -> '#'   "#A" -> 0   "#300" -> 44 (low eight bits)   "" -> 0
 */
#pragma once

#include <string>
#include <vector>

#include "serial/ComTypes.h"

namespace tola {

std::string BaudRateToStr(TBaudRate value);
std::string StopBitsToStr(TStopBits value);
std::string DataBitsToStr(TDataBits value);
std::string ParityToStr(TParityBits value);
std::string FlowControlToStr(TFlowControl value);
TBaudRate StrToBaudRate(const std::string& text);
TStopBits StrToStopBits(const std::string& text);
TDataBits StrToDataBits(const std::string& text);
TParityBits StrToParity(const std::string& text);
TFlowControl StrToFlowControl(const std::string& text);

// The forms used only by settings storage.
std::string DTRToStr(TDTRFlowControl value);
std::string RTSToStr(TRTSFlowControl value);
TDTRFlowControl StrToDTR(const std::string& text);
TRTSFlowControl StrToRTS(const std::string& text);
std::string BoolToStr(bool value);
/// True exactly for "yes" in any case.
bool StrToBool(const std::string& text);
std::string CharToStr(char value);
char StrToChar(const std::string& text);

/// The display texts of every value of a setting, in ordinal order (the pickers' items).
const std::vector<std::string>& BaudRateTexts();
const std::vector<std::string>& StopBitsTexts();
const std::vector<std::string>& DataBitsTexts();
const std::vector<std::string>& ParityTexts();
const std::vector<std::string>& FlowControlTexts();

/**
 * Replaces `list` with the machine's serial ports (the platform's device list), sorted as text
 * without regard to case (so "COM10" precedes "COM2"). Never fails on Linux: the list is read from
 * sysfs, not opened as a key.
 */
void EnumComPorts(std::vector<std::string>& list);

}  // namespace tola
