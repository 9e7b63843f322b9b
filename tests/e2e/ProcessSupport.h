/**
 * @brief What the process tests and benchmarks of the real server share. Header-only, so
 * benchmarks use it too.
 */
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "platform/ObjectName.h"
#include "platform/Process.h"
#include "platform/SharedMemory.h"
#include "tests/helpers/TestEnvironment.h"
#include "wire/Zelipc.h"

namespace tola::test {

// Bounds on the process tests' waits for what must happen; never a measure of speed.
/// The server finds the adapter and brings its link up.
inline constexpr std::chrono::seconds kFindLimit{30};
/// What comes within milliseconds on a quiet machine arrives.
inline constexpr std::chrono::seconds kArrival{10};

/// The shared header as any process reads it; the mapping is held only for the call.
inline std::optional<TSharedHeader> ReadHeader() {
  auto area =
      SharedMemory::OpenExisting(PosixObjectName("Global\\TOLA_Driver"), sizeof(TSharedArea));
  if (!area) return std::nullopt;
  TSharedHeader header;
  std::memcpy(&header, area->Data(), sizeof header);
  return header;
}

/// Slot n of the shared area as any process reads it.
inline std::optional<TClientSlot> ReadSlot(int n) {
  auto area =
      SharedMemory::OpenExisting(PosixObjectName("Global\\TOLA_Driver"), sizeof(TSharedArea));
  if (!area) return std::nullopt;
  TClientSlot slot;
  std::memcpy(&slot, &static_cast<TSharedArea*>(area->Data())->Slots[n], sizeof slot);
  return slot;
}

/// The owner table as any process reads it.
inline std::optional<TOwnerTable> ReadOwners() {
  auto owners = SharedMemory::OpenExisting(PosixObjectName("Global\\TOLA_Driver_Owners"),
                                           sizeof(TOwnerTable));
  if (!owners) return std::nullopt;
  TOwnerTable table;
  std::memcpy(&table, owners->Data(), sizeof table);
  return table;
}

/// The link state in the shared header; lsNoServer when there is no shared area.
inline int16_t LinkState() {
  const std::optional<TSharedHeader> header = ReadHeader();
  return header ? header->LinkState : int16_t{lsNoServer};
}

/// The server published in the shared header, 0 when none runs.
inline uint32_t PublishedServer() {
  uint32_t server = 0;
  return ServerRunning(server) ? server : 0;
}

/// The processor time (user and system) a process has used so far, from /proc/<pid>/stat, in
/// whole clock ticks; zero when it cannot be read.
inline std::chrono::milliseconds ProcessorTime(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks: the fields are counted after its closing parenthesis.
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return {};
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  long long user = 0, system = 0;
  // utime and stime are fields 14 and 15; fields from the state (3rd) on are read here.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) user = std::atoll(field.c_str());
    if (n == 15) system = std::atoll(field.c_str());
  }
  return std::chrono::milliseconds((user + system) * 1000 / sysconf(_SC_CLK_TCK));
}

/// Ends a server: SIGTERM, then SIGKILL when it is still there 5 s later.
inline void StopServer(uint32_t pid) {
  if (!ProcessExists(pid)) return;
  kill(static_cast<pid_t>(pid), SIGTERM);
  if (!WaitUntil([pid] { return !ProcessExists(pid); }, std::chrono::seconds(5))) {
    kill(static_cast<pid_t>(pid), SIGKILL);
  }
  WaitUntil([pid] { return !ProcessExists(pid); }, std::chrono::seconds(5));
}

}  // namespace tola::test
