/*
 * Serves the main window's status queries by reading the server's counters and the shared channel
 * header, and by reclaiming dead clients. The slot mask and process count come from the owner
 * table. RewriteHeader rebuilds the header's slot and count fields, then republishes the link
 * state.
 */
#include "server/ServerStatus.h"

#include "server/Reclaim.h"

namespace tola {

std::array<uint32_t, 11> TServerStatusSource::Counters() {
  return {server_.CanJ1939TxCount(),        server_.CanJ1939RxCount(),
          server_.J1708TxCount(),           server_.J1708RxCount(),
          server_.AdapterPacketsReceived(), server_.AdapterPacketsSent(),
          server_.AdapterChecksumErrors(),  server_.AdapterPacketErrors(),
          server_.ServerPacketsReceived(),  server_.ServerPacketsSent(),
          server_.ServerPacketErrors()};
}

std::array<uint8_t, 4> TServerStatusSource::StatusBytes() {
  std::array<uint8_t, 4> bytes{};
  // Each status byte is read on its own through LoadShared, because the header sits in the shared
  // area.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = LoadShared(channel_.Header().StatusBytes[i]);
  return bytes;
}

void TServerStatusSource::ReclaimDeadProcesses() {
  // reclaim_ carries the reclaim state from one call to the next.
  server_.ReclaimDeadClients(reclaim_);
}

uint16_t TServerStatusSource::SlotMask() {
  return SlotsWithLiveOwners(channel_);
}

uint16_t TServerStatusSource::ProcessCount() {
  return LiveProcessCount(channel_);
}

void TServerStatusSource::RewriteHeader() {
  // The slot and count fields go first, waiting at most kStatusMutexWaitMs for the shared mutex.
  RewriteSlotsAndCount(channel_, kStatusMutexWaitMs);
  server_.PublishLinkState();
  // Left by a stray write, it would keep the clients from replacing this server should it crash.
  if (channel_.Published()) StoreShared(channel_.Header().StoppedServer, uint32_t{0});
}

}  // namespace tola
