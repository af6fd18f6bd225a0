// MirelAdapter::ProcessFrame, the classifier of captured frames, on the
// engine of micro_engine.h: the reject paths and the forward path with 1, 10
// and 100 vector peers. Forwarded frames are real sendto calls on the
// engine's peer socket to discard sockets on 127.0.0.1, so the forward
// figures include the kernel's UDP send and loopback delivery (one datagram
// per peer for broadcast, one in all for unicast).
#include "bench/micro_engine.h"
#include "links/_p2p.h"

#include <benchmark/benchmark.h>

namespace {

using micro::TheEngine;

void Run(benchmark::State& state, const std::vector<uint8_t>& frame) {
  micro::Engine& e = TheEngine();
  for (auto _ : state) e.adapter.ProcessFrame(frame.data(), uint32_t(frame.size()));
  state.SetItemsProcessed(state.iterations());
  state.counters["queued"] = double(_p2p::Of(e.engine->p2p)->QueuedCount());
  state.counters["dropped"] = double(_p2p::Of(e.engine->p2p)->droppedDatagrams);
}

// A frame from a MAC that is no console's: rejected at the prefix lookup.
void BM_ProcessFrame_RejectNoConsole(benchmark::State& state) {
  TheEngine().VectorPeers(1);
  const uint8_t other[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
  Run(state, micro::SwitchFrame(micro::kBroadcast, other));
}
BENCHMARK(BM_ProcessFrame_RejectNoConsole);

// A local Switch's frame to an Xbox: every rule of the Switch passes (a
// registered console, no connection test, no gateway ARP, its own address)
// but the destination type is not allowed.
void BM_ProcessFrame_RejectByRule(benchmark::State& state) {
  TheEngine().VectorPeers(int(state.range(0)));
  const uint8_t xbox[6] = {0x0A, 0x5A, 0x01, 0x00, 0x03, 0x04};
  Run(state, micro::SwitchFrame(xbox, micro::kLocalSwitch));
}
BENCHMARK(BM_ProcessFrame_RejectByRule)->Arg(1)->Arg(100);

// A remote Switch's frame captured on this LAN (injected here before): the
// loop guard finds its owner, the last of the vector peers in name order.
void BM_ProcessFrame_RejectLoopGuard(benchmark::State& state) {
  const int peers = int(state.range(0));
  TheEngine().VectorPeers(peers);
  uint8_t remote[6];
  micro::RemoteSwitch(peers - 1, remote);
  Run(state, micro::SwitchFrame(micro::kBroadcast, remote));
}
BENCHMARK(BM_ProcessFrame_RejectLoopGuard)->Arg(1)->Arg(10)->Arg(100);

// A broadcast frame of a local Switch: to every vector peer.
void BM_ProcessFrame_ForwardBroadcast(benchmark::State& state) {
  const int peers = int(state.range(0));
  TheEngine().VectorPeers(peers);
  Run(state, micro::SwitchFrame(micro::kBroadcast, micro::kLocalSwitch));
  state.counters["datagrams/s"] = benchmark::Counter(double(state.iterations()) * peers, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessFrame_ForwardBroadcast)->Arg(1)->Arg(10)->Arg(100);

// The same in bursts of 64 frames inside one send batch, as the I/O thread
// processes the frames a capture thread handed over in one go: the tunnel
// frames leave 64 to a system call.
void BM_ProcessFrame_ForwardBroadcastInBatch(benchmark::State& state) {
  const int peers = int(state.range(0));
  micro::Engine& e = TheEngine();
  e.VectorPeers(peers);
  std::vector<uint8_t> frame = micro::SwitchFrame(micro::kBroadcast, micro::kLocalSwitch);
  for (auto _ : state) {
    e.engine->p2p->BeginSendBatch();
    for (int i = 0; i < 64; ++i) e.adapter.ProcessFrame(frame.data(), uint32_t(frame.size()));
    e.engine->p2p->EndSendBatch();
  }
  state.SetItemsProcessed(state.iterations() * 64);
  state.counters["datagrams/s"] =
      benchmark::Counter(double(state.iterations()) * 64 * peers, benchmark::Counter::kIsRate);
  state.counters["dropped"] = double(_p2p::Of(e.engine->p2p)->droppedDatagrams);
}
BENCHMARK(BM_ProcessFrame_ForwardBroadcastInBatch)->Arg(1)->Arg(10)->Arg(100);

// A unicast frame of a local Switch to a remote Switch: to its owner only,
// the last of the vector peers in name order (the longest search).
void BM_ProcessFrame_ForwardUnicast(benchmark::State& state) {
  const int peers = int(state.range(0));
  TheEngine().VectorPeers(peers);
  uint8_t remote[6];
  micro::RemoteSwitch(peers - 1, remote);
  Run(state, micro::SwitchFrame(remote, micro::kLocalSwitch));
}
BENCHMARK(BM_ProcessFrame_ForwardUnicast)->Arg(1)->Arg(10)->Arg(100);

}  // namespace
