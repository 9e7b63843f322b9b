/**
 * @brief Trace logger of the links: time-stamped lines appended to a named text file, lines to the
 * debugger output, and hex dumps of received and sent buffers.
 *
 * Stateless: the caller decides whether to log and names the file. Every function may be called
 * from any thread at once; each line reaches the file with one write, so lines of different
 * threads never interleave inside a line.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tola {

/**
 * Appends "yyyy/mm/dd hh:nn:ss.zzz <text>\n" (local time) to `fileName`, creating the file.
 * @param[in] text     the line's text, written unchanged
 * @param[in] fileName a path; relative to the working directory
 * @returns false when the file cannot be opened (empty name, missing folder) or the write failed.
 */
bool LogToFile(std::string_view text, const std::string& fileName);

/// Passes `text` unchanged to the debugger output.
void LogDebug(std::string_view text);

/**
 * Logs a buffer as one line: "R " (received) or "T " (sent), the count in upper-case hex with at
 * least two digits, " | ", then each byte as two upper-case hex digits and a blank.
 *   {7E A5 04}, received -> "R 03 | 7E A5 04 "
 *   300 bytes, sent      -> "T 12C | ..."
 * @returns what LogToFile returns for that line; false on any failure, never throws.
 */
bool LogHexDump(const uint8_t* data, int count, bool received, const std::string& fileName);

/// The hex-dump text LogHexDump writes (without the time stamp); a negative count counts as 0.
std::string FormatHexDump(const uint8_t* data, int count, bool received);

/// The time stamp of a log line: "yyyy/mm/dd hh:nn:ss.zzz", 24-hour local time.
std::string FormatLogTimeStamp(int year, int month, int day, int hour, int minute, int second,
                               int millisecond);

}  // namespace tola
