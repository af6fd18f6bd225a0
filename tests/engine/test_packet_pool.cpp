// The packet pool, the capture callback and the hand-over to the I/O thread.
#include "app/CZuvApp.h"
#include "base/ThreadCheck.h"
#include "engine/MirelAdapterWinpcap.h"
#include "engine/PacketPool.h"

#include <boost/asio/executor_work_guard.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> Frame(uint32_t length, uint8_t seed) {
  std::vector<uint8_t> f(length);
  for (uint32_t i = 0; i < length; ++i) f[i] = static_cast<uint8_t>(seed + i * 7);
  return f;
}

int IndexOf(const PacketBufferPool& pool, const PacketBuffer* buffer) {
  for (int i = 0; i < pool.count; ++i) {
    if (pool.buffers[i] == buffer) return i;
  }
  return -1;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

TEST(PacketPool, GlobalPoolHas500BuffersOf1600Bytes) {
  EXPECT_EQ(g_packetPool.count, 500);
  EXPECT_EQ(g_packetPool.bufferSize, 1600u);
  ASSERT_EQ(g_packetPool.buffers.size(), 500u);
  EXPECT_EQ(g_packetPool.buffers[0]->capacity, 1600u);
}

TEST(PacketPool, FramesUpTo1600BytesAreAcceptedLongerOnesRefused) {
  struct Case {
    uint32_t length;
    bool accepted;
  } cases[] = {{1, true}, {42, true}, {1599, true}, {1600, true}, {1601, false}, {65536, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    PacketBufferPool pool(1600, 4);
    std::vector<uint8_t> frame = Frame(c.length, 3);
    PacketBuffer* b = pool.AcquireCopy(frame.data(), c.length);
    if (!c.accepted) {
      EXPECT_EQ(b, nullptr);
      EXPECT_EQ(pool.cursor, 0);
      for (PacketBuffer* each : pool.buffers) EXPECT_EQ(each->inUse.load(), 0);
      continue;
    }
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->Length(), c.length);
    EXPECT_EQ(std::memcmp(b->Data(), frame.data(), c.length), 0);
  }
}

TEST(PacketPool, EmptyPoolGivesNothing) {
  PacketBufferPool pool(1600, 0);
  uint8_t byte = 1;
  EXPECT_EQ(pool.AcquireCopy(&byte, 1), nullptr);
}

TEST(PacketPool, BufferStates) {
  PacketBuffer b(16);
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_EQ(b.Length(), 0u);
  b.Release();  // a free buffer stays free
  EXPECT_EQ(b.inUse.load(), 0);
  EXPECT_EQ(b.length, 0u);

  std::vector<uint8_t> frame = Frame(10, 1);
  EXPECT_FALSE(b.Fill(Frame(17, 1).data(), 17));
  ASSERT_TRUE(b.Fill(frame.data(), 10));
  EXPECT_FALSE(b.Fill(Frame(5, 9).data(), 5));  // in use: the bytes stay
  EXPECT_EQ(b.Length(), 10u);
  EXPECT_EQ(std::memcmp(b.Data(), frame.data(), 10), 0);

  b.Release();
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_EQ(b.Length(), 0u);
  EXPECT_EQ(b.length, 0u);
}

TEST(PacketPool, SearchStartsAfterTheLastAcquiredBufferAndWraps) {
  PacketBufferPool pool(1600, 500);
  std::vector<uint8_t> frame = Frame(60, 0);
  // Each acquisition moves on even when earlier buffers are free again.
  for (int i = 0; i < 500; ++i) {
    PacketBuffer* b = pool.AcquireCopy(frame.data(), 60);
    ASSERT_EQ(IndexOf(pool, b), i);
    EXPECT_EQ(pool.cursor, (i + 1) % 500);
    b->Release();
  }
  EXPECT_EQ(IndexOf(pool, pool.AcquireCopy(frame.data(), 60)), 0);  // after 499 comes 0
}

TEST(PacketPool, BusyBuffersAreSkipped) {
  PacketBufferPool pool(1600, 500);
  std::vector<uint8_t> frame = Frame(60, 0);
  for (int i = 0; i < 499; ++i) ASSERT_TRUE(pool.buffers[i]->Fill(frame.data(), 60));
  pool.cursor = 0;
  PacketBuffer* b = pool.AcquireCopy(frame.data(), 60);
  EXPECT_EQ(IndexOf(pool, b), 499);
  EXPECT_EQ(pool.cursor, 0);

  pool.buffers[7]->Release();
  pool.cursor = 3;
  EXPECT_EQ(IndexOf(pool, pool.AcquireCopy(frame.data(), 60)), 7);
  EXPECT_EQ(pool.cursor, 8);
}

TEST(PacketPool, WhenAllBuffersAreBusyAProducerWaitsOutsideTheLockForTheReleasedOne) {
  PacketBufferPool pool(1600, 4);
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> f = Frame(100, static_cast<uint8_t>(i));
    ASSERT_NE(pool.AcquireCopy(f.data(), 100), nullptr);
  }
  const std::vector<uint8_t> frame = Frame(77, 200);
  std::atomic<PacketBuffer*> got{nullptr};
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    got = pool.AcquireCopy(frame.data(), 77);
    returned = true;
  });

  // While it waits the producer does not hold the lock: another thread can
  // take it again and again. (The producer takes the lock for a moment on
  // each look through the ring, so one attempt may meet it there.)
  auto lockFreeSoon = [&pool] {
    for (int k = 0; k < 10000; ++k) {
      if (pool.lock.try_lock()) {
        pool.lock.unlock();
        return true;
      }
      std::this_thread::yield();
    }
    return false;
  };
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(returned.load());
    EXPECT_TRUE(lockFreeSoon());
  }

  pool.buffers[2]->Release();
  ASSERT_TRUE(WaitFor([&] { return returned.load(); }));
  producer.join();
  ASSERT_EQ(got.load(), pool.buffers[2]);
  EXPECT_EQ(pool.cursor, 3);
  EXPECT_EQ(got.load()->Length(), 77u);
  EXPECT_EQ(std::memcmp(got.load()->Data(), frame.data(), 77), 0);
  // The other buffers still hold their own frames.
  for (int i : {0, 1, 3}) {
    std::vector<uint8_t> f = Frame(100, static_cast<uint8_t>(i));
    ASSERT_EQ(pool.buffers[i]->Length(), 100u);
    EXPECT_EQ(std::memcmp(pool.buffers[i]->Data(), f.data(), 100), 0);
  }
}

TEST(PacketPool, AWaitingProducerGivesUpWhenItsAdapterCloses) {
  PacketBufferPool pool(1600, 2);
  std::vector<uint8_t> frame = Frame(60, 1);
  pool.AcquireCopy(frame.data(), 60);
  pool.AcquireCopy(frame.data(), 60);
  std::atomic<bool> closing{false};
  std::atomic<bool> returned{false};
  PacketBuffer* got = pool.buffers[0];
  std::thread producer([&] {
    got = pool.AcquireCopy(frame.data(), 60, &closing);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  closing = true;
  ASSERT_TRUE(WaitFor([&] { return returned.load(); }));
  producer.join();
  EXPECT_EQ(got, nullptr);
}

// The I/O thread side: OnFrame hands the pooled frame to ProcessFrame, then
// gives the buffer back.
class CaptureHandOver : public ::testing::Test {
 protected:
  // This thread runs the I/O service: it is the I/O thread
  // (base/ThreadCheck.h).
  ThreadRoleScope ioThread{ThreadRole::kIo};
};

TEST_F(CaptureHandOver, OnFrameShowsTheFrameThenReleasesTheBuffer) {
  std::vector<uint8_t> seen;
  MirelAdapterWinpcap* seenOn = nullptr;
  AdapterOptions options;
  options.frameObserver = [&](MirelAdapterWinpcap* a, const uint8_t* data, uint32_t length) {
    seenOn = a;
    seen.assign(data, data + length);
  };
  MirelAdapterWinpcap adapter(nullptr, "test0", options);
  PacketBuffer buffer(1600);
  std::vector<uint8_t> frame = Frame(1600, 5);
  ASSERT_TRUE(buffer.Fill(frame.data(), 1600));
  adapter.OnFrame(&buffer);
  EXPECT_EQ(seenOn, &adapter);
  EXPECT_EQ(seen, frame);
  EXPECT_EQ(buffer.inUse.load(), 0);
  EXPECT_EQ(buffer.Length(), 0u);
}

// A frame longer on the wire than the capture kept of it (a jumbo frame
// captured through a ring sized for the interface's MTU) would reach the
// peers cut short: the capture callback drops it. A frame captured whole
// passes, whatever its length.
TEST_F(CaptureHandOver, FramesCutByTheCaptureAreDropped) {
  struct Case {
    uint32_t caplen, len;
    bool passes;
  } cases[] = {{60, 60, true},      {1514, 1514, true},  {1600, 1600, true},
               {1514, 1515, false}, {1530, 9014, false}, {60, 61, false}};
  std::vector<uint32_t> seen;
  AdapterOptions options;
  options.frameObserver = [&](MirelAdapterWinpcap*, const uint8_t*, uint32_t length) { seen.push_back(length); };
  MirelAdapterWinpcap adapter(nullptr, "cut0", options);
  std::vector<uint32_t> expected;
  for (const Case& c : cases) {
    std::vector<uint8_t> frame = Frame(c.caplen, 9);
    struct pcap_pkthdr header = {};
    header.caplen = c.caplen;
    header.len = c.len;
    OnPacketCaptured(reinterpret_cast<u_char*>(&adapter), &header, frame.data());
    if (c.passes) expected.push_back(c.caplen);
    g_ioService.restart();
    g_ioService.poll();
  }
  EXPECT_EQ(seen, expected);
  for (PacketBuffer* b : g_packetPool.buffers) EXPECT_EQ(b->inUse.load(), 0);
}

// Several capture threads feed the real callback while the I/O thread
// consumes; the consumer is slow now and then so the pool runs full and the
// producers have to wait. Each adapter's frames keep their order through its
// queue. Run under ThreadSanitizer as well (scripts/test.sh).
TEST(PacketPoolStress, ProducersAndTheIoThreadLoseNothingAndKeepOrder) {
  const int kProducers = 4;
  const uint32_t kFrames = 6000;
  std::vector<std::unique_ptr<MirelAdapterWinpcap>> adapters;

  auto length = [](uint32_t seq) { return 14 + (seq * 37) % 1587; };  // 14 .. 1600
  auto fill = [](uint8_t* f, uint32_t len, int p, uint32_t seq) {
    for (uint32_t i = 0; i < len; ++i) f[i] = static_cast<uint8_t>(seq * 31 + i * 7 + p);
    std::memcpy(f, &seq, 4);
    f[4] = static_cast<uint8_t>(p);
  };

  // I/O thread only:
  std::map<MirelAdapterWinpcap*, uint32_t> next;
  uint64_t received = 0, bad = 0;
  int maxBusy = 0;
  AdapterOptions options;
  options.frameObserver = [&](MirelAdapterWinpcap* a, const uint8_t* data, uint32_t len) {
    int p = data[4];
    uint32_t seq;
    std::memcpy(&seq, data, 4);
    std::vector<uint8_t> expect(length(seq));
    fill(expect.data(), length(seq), p, seq);
    if (p >= kProducers || a != adapters[p].get() || seq != next[a] || len != expect.size() ||
        std::memcmp(data, expect.data(), len) != 0) {
      ++bad;
    }
    next[a] = seq + 1;
    ++received;
    if (received % 1000 == 0) {
      // Stall the consumer; the producers fill the pool meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      int busy = 0;
      for (PacketBuffer* b : g_packetPool.buffers) busy += b->inUse.load() != 0 ? 1 : 0;
      maxBusy = std::max(maxBusy, busy);
    }
  };
  for (int p = 0; p < kProducers; ++p) {
    adapters.emplace_back(new MirelAdapterWinpcap(nullptr, "stress" + std::to_string(p), options));
  }

  // An earlier test of this program may have left the service stopped.
  g_ioService.restart();
  auto work = boost::asio::make_work_guard(g_ioService);
  std::size_t handlers = 0;
  std::thread io([&handlers] {
    ThreadRoleScope role(ThreadRole::kIo);
    handlers = g_ioService.run();
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      ThreadRoleScope role(ThreadRole::kCapture);
      std::vector<uint8_t> frame(1600);
      for (uint32_t seq = 0; seq < kFrames; ++seq) {
        struct pcap_pkthdr header = {};
        header.caplen = length(seq);
        header.len = header.caplen;
        fill(frame.data(), header.caplen, p, seq);
        OnPacketCaptured(reinterpret_cast<u_char*>(adapters[p].get()), &header, frame.data());
      }
    });
  }
  for (std::thread& t : producers) t.join();
  work.reset();
  io.join();
  g_ioService.restart();

  EXPECT_EQ(received, uint64_t{kProducers} * kFrames);
  EXPECT_EQ(bad, 0u);
  for (auto& a : adapters) EXPECT_EQ(next[a.get()], kFrames);
  // The producers did have to wait for buffers (the one being processed may
  // already be counted free).
  EXPECT_GE(maxBusy, 499);
  // Frames that waited were taken many per handler, not one handler each.
  EXPECT_LT(handlers, received);
  for (PacketBuffer* b : g_packetPool.buffers) EXPECT_EQ(b->inUse.load(), 0);
}
