// The capture threads' hand-over cost: one captured frame copied into the
// packet pool and released again, as the I/O thread does after processing.
#include "engine/PacketPool.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

void BM_PacketPoolAcquireRelease(benchmark::State& state) {
  PacketBufferPool pool(1600, 500);
  std::vector<uint8_t> frame(size_t(state.range(0)), 0x5a);
  for (auto _ : state) {
    PacketBuffer* buffer = pool.AcquireCopy(frame.data(), uint32_t(frame.size()));
    benchmark::DoNotOptimize(buffer);
    buffer->Release();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PacketPoolAcquireRelease)->Arg(64)->Arg(128)->Arg(1514);

}  // namespace
