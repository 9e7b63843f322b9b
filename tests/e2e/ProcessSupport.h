/**
 * @brief What the process tests of the real server share.
 */
#pragma once

#include <cstring>
#include <optional>

#include "platform/ObjectName.h"
#include "platform/SharedMemory.h"
#include "server/Zelipc.h"

namespace tola::test {

/// The shared header as any process reads it; the mapping is held only for the call.
inline std::optional<TSharedHeader> ReadHeader() {
  auto area =
      SharedMemory::OpenExisting(PosixObjectName("Global\\TOLA_Driver"), sizeof(TSharedArea));
  if (!area) return std::nullopt;
  TSharedHeader header;
  std::memcpy(&header, area->Data(), sizeof header);
  return header;
}

}  // namespace tola::test
