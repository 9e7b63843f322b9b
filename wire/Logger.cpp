/*
 * Writes trace lines with a local-time stamp to the millisecond, opening and closing the file on
 * each call, so no state is kept between calls; hex dumps become one such line, and debug text
 * goes straight to the platform's debugger output.
 */
#include "wire/Logger.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include "platform/DebugOutput.h"

namespace tola {
namespace {

// Lets unique_ptr close the file on every return path of LogToFile.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string CurrentTimeStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Milliseconds past the whole second, taken from the same time point as the seconds so the two
  // agree.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  // localtime_r fills a caller-owned tm, so concurrent loggers do not share the static result that
  // localtime would use.
  localtime_r(&seconds, &local);
  return FormatLogTimeStamp(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                            local.tm_min, local.tm_sec, static_cast<int>(millis));
}

}  // namespace

std::string FormatLogTimeStamp(int year, int month, int day, int hour, int minute, int second,
                               int millisecond) {
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%03d", year, month, day, hour,
                minute, second, millisecond);
  return stamp;
}

bool LogToFile(std::string_view text, const std::string& fileName) {
  if (fileName.empty()) return false;
  std::string line = CurrentTimeStamp();
  // Room for the stamp, the blank, the text and the newline, so the appends below allocate at most
  // once.
  line.reserve(line.size() + text.size() + 2);
  line += ' ';
  line += text;
  line += '\n';
  // "e": close-on-exec, so no program the process starts inherits a log file.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(fileName.c_str(), "ae"));
  if (!file) return false;
  // Unbuffered: the whole line goes out in one write, so concurrent writers never split a line.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  return std::fwrite(line.data(), 1, line.size(), file.get()) == line.size();
}

void LogDebug(std::string_view text) {
  DebugOutput(text);
}

std::string FormatHexDump(const uint8_t* data, int count, bool received) {
  if (count < 0 || data == nullptr) count = 0;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char head[16];
  std::snprintf(head, sizeof head, "%02X", static_cast<unsigned>(count));
  std::string text = received ? "R " : "T ";
  text.reserve(text.size() + 8 + 3 * static_cast<size_t>(count));
  text += head;
  text += " | ";
  for (int i = 0; i < count; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 0x0F];
    text += ' ';
  }
  return text;
}

bool LogHexDump(const uint8_t* data, int count, bool received, const std::string& fileName) {
  // Formatting allocates strings and may throw std::bad_alloc; any exception turns into false.
  try {
    return LogToFile(FormatHexDump(data, count, received), fileName);
  } catch (...) {
    return false;
  }
}

}  // namespace tola
