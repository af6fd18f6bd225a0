// CZuvEngine::OnPeerFrame, a tunnel frame from a vector peer, on the engine
// of micro_engine.h: accepted (letter D, a Switch behind the sending peer to
// a local Switch) and injected on the one capture adapter, whose SendFrame
// does nothing, so the figure is the engine's own work. With 1, 10 and 100
// vector peers; the sender is the last in name order, so its device is found
// at the end of the search.
#include "bench/micro_engine.h"
#include "engine/PeerMessage.h"

#include <benchmark/benchmark.h>

namespace {

void BM_OnPeerFrame_Accepted(benchmark::State& state) {
  const int peers = int(state.range(0));
  micro::Engine& e = micro::TheEngine();
  e.VectorPeers(peers);
  uint8_t remote[6];
  micro::RemoteSwitch(peers - 1, remote);
  std::vector<uint8_t> frame = micro::SwitchFrame(micro::kLocalSwitch, remote);
  std::vector<char> datagram(frame.size() + 3);
  datagram[0] = 'D';
  datagram[1] = ';';
  std::memcpy(datagram.data() + 2, frame.data(), frame.size());
  const boost::asio::ip::udp::endpoint from(boost::asio::ip::address_v4::loopback(), e.sinks.back()->port);
  const uint32_t before = e.engine->unicastFromPeers.current;
  for (auto _ : state) {
    PeerMessage message(datagram.data(), uint32_t(frame.size() + 2), from);
    e.engine->OnPeerFrame(&message);
  }
  state.SetItemsProcessed(state.iterations());
  // Every frame must have been taken (counted and injected).
  if (e.engine->unicastFromPeers.current - before != uint32_t(state.iterations()))
    state.SkipWithError("frames dropped");
}
BENCHMARK(BM_OnPeerFrame_Accepted)->Arg(1)->Arg(10)->Arg(100);

// The same frame from an endpoint that is no vector peer's: dropped after
// the letter test and the owner search.
void BM_OnPeerFrame_WrongSender(benchmark::State& state) {
  micro::Engine& e = micro::TheEngine();
  e.VectorPeers(int(state.range(0)));
  uint8_t remote[6];
  micro::RemoteSwitch(0, remote);
  std::vector<uint8_t> frame = micro::SwitchFrame(micro::kLocalSwitch, remote);
  std::vector<char> datagram(frame.size() + 3);
  datagram[0] = 'D';
  datagram[1] = ';';
  std::memcpy(datagram.data() + 2, frame.data(), frame.size());
  const boost::asio::ip::udp::endpoint from(boost::asio::ip::address_v4::loopback(), 9);
  for (auto _ : state) {
    PeerMessage message(datagram.data(), uint32_t(frame.size() + 2), from);
    e.engine->OnPeerFrame(&message);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnPeerFrame_WrongSender)->Arg(1)->Arg(100);

}  // namespace
