#include "server/MainModel.h"

#include <bit>
#include <cstdio>
#include <string_view>

#include "platform/DebugOutput.h"
#include "wire/Zelipc.h"

namespace tola {
namespace {

std::string Hex2(uint8_t value) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

}  // namespace

const std::array<const char*, TMainView::kRows>& TMainModel::RowDescriptions() {
  static const std::array<const char*, TMainView::kRows> rows = {
      "CAN/J1939 Tx Count",
      "CAN/J1939 Rx Count",
      "J1708/J1587 Tx Count",
      "J1708/J1587 Rx Count",
      "Adapter Packets Received",
      "Adapter Packets Sent",
      "Adapter Checksum Errors",
      "Adapter Packet Errors",
      "Tola Server Packets Received",
      "Tola Server Packets Sent",
      "Tola Server Packet Errors",
      "CAN1 Status",
      "CAN1 Bit Rate",
      "CAN2 Status",
      "CAN2 Bit Rate",
      "J1708 Status",
      "Other Status",
      "Client Threads",
  };
  return rows;
}

TMainModel::TMainModel(TStatusSource& source, const TTickSource& ticks)
    : source_(source), ticks_(ticks) {
  for (int row = 0; row < TMainView::kRows; ++row)
    view_.Values[row].assign(1, row <= 10 ? '0' : '?');
}

std::string TMainModel::FormatVersion(uint16_t version) {
  char text[32];
  std::snprintf(text, sizeof text, "Version %d.%.2d", version >> 8, version & 0xFF);
  return text;
}

std::optional<std::string> TMainModel::BitRateText(uint8_t status) {
  if ((status & 0x01) == 0) return "Not Available";
  switch (status & 0x30) {
    case 0x00:
      return "250kbps";
    case 0x10:
      return "500kbps";
    case 0x20:
      return "1000kbps";
    default:
      return std::nullopt;  // both bits: no rate the adapter defines
  }
}

bool TMainModel::Tick(bool windowVisible) {
  // Dead clients first, so a crashed application neither holds a slot nor counts as present.
  source_.ReclaimDeadProcesses();
  if (!source_.ChannelIntact()) {
    if (!channelLost_) {
      DebugOutput("TOLAserver: a shared object was truncated by another process; the server ends.");
    }
    channelLost_ = true;
    return true;
  }
  // Whatever cleared the id (another process's write), the clients must find this server.
  if (!source_.Published()) source_.Publish(true);
  // Nor may a stray write into the header cut a client off, refuse its puts, or end the server.
  source_.RewriteHeader();

  // Refreshed on every tick until the link is seen connected, and again after a drop.
  if (!wasConnected_) {
    view_.Port = source_.PortName();
    view_.PortInfo = source_.PortInfo();
  }
  int16_t state = lsSearching;
  try {
    state = source_.LinkState();
    if (state == lsStopped) {
      view_.Status = "Stopped";
      view_.Port.clear();
      view_.PortInfo.clear();
    } else if (state == lsSearching) {
      view_.Status = "Searching";
    } else if (state == lsConnected) {
      view_.Status = "Connected";
    }
    if (windowVisible) {
      if (state == lsConnected) {
        const uint16_t version = source_.AdapterVersion();
        if (version != 0xFFFF) view_.Version = FormatVersion(version);
      } else {
        view_.Version.clear();
      }
    }
  } catch (...) {
    state = lsSearching;  // the rest of the tick runs as if searching
  }
  wasConnected_ = state == lsConnected;

  lastSlotMask_ = source_.SlotMask();
  if (lastSlotMask_ == 0 && state == lsConnected) {
    // Nobody uses the adapter: keep its channels quiet.
    source_.ChannelsOff();
    source_.SetJ1708Mode(false);
  }

  const uint16_t count = source_.ProcessCount();
  view_.ApplicationsConnected = "Applications Connected:  " + std::to_string(count);

  // A client process that loaded the library and left between two ticks still arms the exit; a
  // live process holding a slot (a dead one's slot was reclaimed above) keeps the server.
  const uint32_t countsMade = source_.CountsMade();
  const bool counted = count > 0 || countsMade != lastCountsMade_ || lastSlotMask_ != 0;
  lastCountsMade_ = countsMade;

  bool exitNow = false;
  if (counted) {
    lastCountedTick_ = ticks_.Now();
    rememberedCount_ = std::max<int>(count, 1);
  } else if (rememberedCount_ > 0) {
    rememberedCount_ = 0;  // the grace time runs from the last tick that counted a process
  } else if (rememberedCount_ == 0 && TicksBetween(lastCountedTick_, ticks_.Now()) > kAutoExitMs) {
    exitNow = LeaveUnlessSomeoneCame();
  }

  if (windowVisible) RefreshStatistics(lastSlotMask_);
  return exitNow;
}

// The id goes first: from here a process that loads the library finds no server and starts one.
// Then a last look: a process counted, or a slot taken, before the id went keeps this server.
bool TMainModel::LeaveUnlessSomeoneCame() {
  source_.Publish(false);
  const uint32_t countsMade = source_.CountsMade();
  if (source_.ProcessCount() == 0 && source_.SlotMask() == 0 && countsMade == lastCountsMade_) {
    return true;
  }
  source_.Publish(true);
  lastCountsMade_ = countsMade;
  lastCountedTick_ = ticks_.Now();
  rememberedCount_ = 1;
  return false;
}

void TMainModel::RefreshStatistics(uint16_t slotMask) {
  const auto counters = source_.Counters();
  for (size_t row = 0; row < counters.size(); ++row) {
    view_.Values[row] = std::to_string(counters[row]);
  }
  const auto status = source_.StatusBytes();
  view_.Values[11] = Hex2(status[0]);
  if (auto rate = BitRateText(status[0])) view_.Values[12] = *rate;
  view_.Values[13] = Hex2(status[1]);
  if (auto rate = BitRateText(status[1])) view_.Values[14] = *rate;
  view_.Values[15] = Hex2(status[2]);
  view_.Values[16] = Hex2(status[3]);
  view_.Values[17] = std::to_string(std::popcount(slotMask));
}

bool LoggingSwitchGiven(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    if (arg == "-L" || arg == "-l") return true;
  }
  return false;
}

bool TMainModel::CloseQuery(const std::function<bool()>& askUser) {
  const bool clients = source_.ProcessCount() != 0 || source_.SlotMask() != 0;
  // A second request while the question is open (the auto-exit) needs no answer once nobody
  // is left.
  if (questionShown_) return !clients;
  if (!clients) return true;
  questionShown_ = true;
  bool yes = false;
  try {
    yes = askUser ? askUser() : false;
  } catch (...) {
    yes = false;
  }
  questionShown_ = false;
  return yes;
}

}  // namespace tola
