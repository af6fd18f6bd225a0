// What an 8 MB database answer costs the I/O thread on its way to a web UI's
// poll: its arrival (EventText over the line), the poll body's length counted
// and its bytes made a slice at a time (ui/web/PollBody.h), each slice one
// handler of the I/O thread, against the body encoded whole in one handler,
// as the poll answered before. Bytes per second are of the line's bytes;
// `longest_slice_us` is the longest single slice of the answer (the I/O
// thread's longest hold for it).
#include "base/EventText.h"
#include "base/TextHelpers.h"
#include "ui/web/PollBody.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>

namespace {

// A database answer of `bytes`: rows of names, quotes, commas and blanks
// (every sixth byte or so is one the poll sends as three), or one of bytes
// that are all sent as three.
std::string Answer(std::size_t bytes, bool allEncoded) {
  if (allEncoded) return std::string(bytes, '/');
  std::string line = "ZUV_CLIENT_DBRESULT;1;OK;{ \"rows\": 1, \"row\": [ ";
  while (line.size() < bytes) line += "{\"name\": \"a b/c<d>=e%f\", \"value\": \"some text\", },";
  line.resize(bytes);
  return line;
}

constexpr std::size_t kAnswerBytes = 8 * 1000 * 1000;

void BM_EventTextOfTheAnswer(benchmark::State& state) {
  const std::string line = Answer(kAnswerBytes, false);
  std::string copy;
  for (auto _ : state) {
    state.PauseTiming();
    copy = line;
    state.ResumeTiming();
    copy = EventText(std::move(copy));
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAnswerBytes));
}
BENCHMARK(BM_EventTextOfTheAnswer)->Unit(benchmark::kMillisecond);

// The poll answer as it was: the body encoded whole, in one handler.
void BM_PollBodyEncodedWhole(benchmark::State& state) {
  const std::string line = Answer(kAnswerBytes, state.range(0) != 0);
  for (auto _ : state) {
    std::string body;
    body.reserve(UrlEncodedLength(line) + 1);
    AppendUrlEncoded(body, line);
    body.push_back('\x01');
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAnswerBytes));
}
BENCHMARK(BM_PollBodyEncodedWhole)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The poll answer now: counted, then made, a slice a handler.
void BM_PollBodyInSlices(benchmark::State& state) {
  const std::string line = Answer(kAnswerBytes, state.range(0) != 0);
  std::chrono::steady_clock::duration longest{};
  std::string slice;
  for (auto _ : state) {
    state.PauseTiming();
    PollBody body(std::deque<std::string>{line});
    state.ResumeTiming();
    for (bool counted = false; !counted;) {
      const auto start = std::chrono::steady_clock::now();
      counted = body.Count();
      longest = std::max(longest, std::chrono::steady_clock::now() - start);
    }
    for (bool more = true; more;) {
      const auto start = std::chrono::steady_clock::now();
      more = body.NextSlice(slice);
      longest = std::max(longest, std::chrono::steady_clock::now() - start);
      benchmark::DoNotOptimize(slice.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAnswerBytes));
  state.counters["longest_slice_us"] = std::chrono::duration<double, std::micro>(longest).count();
}
BENCHMARK(BM_PollBodyInSlices)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
