// The hand-over of captured frames from a capture thread to the I/O thread:
// the benchmark thread plays the capture thread and calls the libpcap
// callback (OnPacketCaptured: pool copy, then the adapter's queue), a second
// thread runs the I/O service, whose drains hand each frame to OnFrame. The
// frames come from a MAC of no console, so ProcessFrame rejects them at
// once: the figure is the hand-over itself, frames per second through both
// threads. For comparison, the same through one asio post per frame (how
// the frames were handed over before the queue).
#include "bench/micro_engine.h"
#include "engine/MirelAdapterWinpcap.h"
#include "engine/PacketPool.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

constexpr uint64_t kBurst = 20000;

template <typename Deliver>
void HandOverBench(benchmark::State& state, Deliver deliver) {
  micro::TheEngine();  // ProcessFrame needs the engine and its prefix table
  std::atomic<uint64_t> seen{0};
  AdapterOptions options;
  options.frameObserver = [&](MirelAdapterWinpcap*, const uint8_t*, uint32_t) {
    seen.store(seen.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  };
  MirelAdapterWinpcap adapter(nullptr, "handover0", options);
  g_ioService.restart();
  auto work = boost::asio::make_work_guard(g_ioService);
  std::thread io([] { g_ioService.run(); });

  const uint8_t other[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
  std::vector<uint8_t> frame = micro::SwitchFrame(micro::kBroadcast, other, size_t(state.range(0)));
  pcap_pkthdr header{};
  header.caplen = header.len = uint32_t(frame.size());
  uint64_t sent = 0;
  for (auto _ : state) {
    for (uint64_t i = 0; i < kBurst; ++i) deliver(&adapter, &header, frame.data());
    sent += kBurst;
    while (seen.load(std::memory_order_acquire) < sent) {
    }
  }
  state.SetItemsProcessed(int64_t(sent));
  work.reset();
  g_ioService.stop();
  io.join();
  g_ioService.restart();
}

void BM_HandOver_Queue(benchmark::State& state) {
  HandOverBench(state, [](MirelAdapterWinpcap* adapter, const pcap_pkthdr* header, const uint8_t* bytes) {
    OnPacketCaptured(reinterpret_cast<u_char*>(adapter), header, bytes);
  });
}
BENCHMARK(BM_HandOver_Queue)->Arg(128)->Arg(1514)->UseRealTime();

void BM_HandOver_PostPerFrame(benchmark::State& state) {
  HandOverBench(state, [](MirelAdapterWinpcap* adapter, const pcap_pkthdr* header, const uint8_t* bytes) {
    PacketBuffer* buffer = g_packetPool.AcquireCopy(bytes, header->caplen);
    boost::asio::post(g_ioService, [adapter, buffer] { adapter->OnFrame(buffer); });
  });
}
BENCHMARK(BM_HandOver_PostPerFrame)->Arg(128)->Arg(1514)->UseRealTime();

}  // namespace
