// The peer datagram dispatch (links/_p2p) with everything behind it
// (CZuvEngine::OnPeerFrame, the server replies, the peer messages) on any
// datagram from a contact, a vector peer, a Sylvane server or a stranger.
//
// Input: one byte of set-up (bit 0: vector mode; bits 1-2: the sender), then
// the datagram.
#include "FuzzSupport.h"
#include "app/SylvaneServer.h"
#include "engine/AdapterSet.h"
#include "links/_p2p.h"

#include <memory>
#include <vector>

namespace {

struct Peers {
  fuzz::FixedClock clock;
  fuzz::QuietHost host;
  NetworkLinks links;
  fuzz::NullAdapter adapter;
  CZuvEngine* engine = nullptr;
  boost::asio::ip::udp::endpoint senders[4];
  std::unique_ptr<SylvaneServer> server;
};

Peers& Setup() {
  static Peers* p = [] {
    CZuvApp& app = fuzz::App();
    auto* peers = new Peers();
    peers->engine = new CZuvEngine(&peers->host, &peers->clock, &peers->links);
    g_engine = peers->engine;
    peers->engine->UseAdapters(std::make_unique<AdapterSet>());
    g_adapters->adapters = {&peers->adapter};
    for (auto& sender : peers->senders) sender = fuzz::SinkEndpoint();
    CZuvEngine& e = *peers->engine;
    e.userName = L"me";
    e.AddContact(L"al");
    e.SetContactOnline(L"al", L"127.0.0.1", peers->senders[0].port());
    e.AddContact(L"bo");  // offline
    e.AddArenaPeer(L"cy", L"127.0.0.1", peers->senders[1].port());
    // A Sylvane server whose UDP side is the third sender.
    app.sylvaneServers.push_back(new SylvaneServer(L"1", L"fuzz", L"127.0.0.1", 0));
    app.sylvaneServers.back()->udpEndpoint = peers->senders[2];
    return peers;
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Peers& peers = Setup();
  CZuvEngine& engine = *peers.engine;
  engine.currentVector = (data[0] & 1) ? L"v1" : L"";
  engine.attachedServer = nullptr;
  const boost::asio::ip::udp::endpoint& from = peers.senders[(data[0] >> 1) & 3];
  ++data;
  --size;
  // As the receive path holds it: at most one receive slot, with room for
  // the terminating 0 after the bytes.
  if (size > _p2p::kReceiveBufferSize - 1) size = _p2p::kReceiveBufferSize - 1;
  std::vector<char> slot(data, data + size);
  slot.push_back('\x7f');
  _p2p::Of(engine.p2p)->dispatch(slot.data(), uint32_t(size), from);
  // Replies and queued datagrams leave; nothing waits for later inputs.
  g_ioService.restart();
  g_ioService.poll();
  return 0;
}
