/**
 * @brief The main window's view of the running request server: its accessors, the shared
 * header's status bytes and the reclaim of dead clients, behind TStatusSource.
 */
#pragma once

#include "server/MainModel.h"
#include "server/Reclaim.h"
#include "server/Serverobj.h"
#include "wire/Zelipc.h"

namespace tola {

class TServerStatusSource : public TStatusSource {
 public:
  /// @param[in] server must outlive this
  explicit TServerStatusSource(TTolaServer& server) : server_(server), channel_(server.Queue()) {}

  int16_t LinkState() override { return server_.LinkState(); }
  std::string PortName() override { return server_.GetPortName(); }
  std::string PortInfo() override { return server_.GetPortInfo(); }
  uint16_t AdapterVersion() override { return server_.GetAdapterVersion(); }
  /// The slots held by live clients: a stray bit neither keeps the server nor counts as a client.
  uint16_t SlotMask() override;
  /// From the owner table: a count cleared by a stray write does not end the server.
  uint16_t ProcessCount() override;
  uint32_t CountsMade() override { return LoadShared(channel_.Owners().CountsMade); }
  std::array<uint32_t, 11> Counters() override;
  std::array<uint8_t, 4> StatusBytes() override;
  void ChannelsOff() override { server_.ChannelsOff(); }
  void SetJ1708Mode(bool on) override { server_.SetJ1708Mode(on); }
  void ReclaimDeadProcesses() override;
  void RewriteHeader() override;
  bool ChannelIntact() override { return channel_.IntactOnCheck(); }
  bool Published() override { return channel_.Published(); }
  void Publish(bool on) override { channel_.Publish(on); }

 private:
  TTolaServer& server_;
  TZelQueue& channel_;
  TReclaimState reclaim_;
};

}  // namespace tola
