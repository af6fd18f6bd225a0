// The hand-over of captured frames to the I/O thread: the queue itself
// (order, bound, the drain mark), a producer and a consumer thread that
// follow the drain protocol (run under ThreadSanitizer too, scripts/test.sh),
// and an adapter's drains on the I/O service (batches, other handlers get
// their turn, a full queue makes the capture thread wait).
#include "EngineFixture.h"
#include "app/CZuvApp.h"
#include "base/ThreadCheck.h"
#include "engine/CapturedFrameQueue.h"
#include "engine/MirelAdapterWinpcap.h"
#include "engine/PacketPool.h"
#include "links/_p2p.h"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Push = CapturedFrameQueue::PushResult;

// Distinct buffers to pass through a queue (the queue never reads them).
std::vector<std::unique_ptr<PacketBuffer>> Buffers(size_t count) {
  std::vector<std::unique_ptr<PacketBuffer>> v;
  for (size_t i = 0; i < count; ++i) v.emplace_back(new PacketBuffer(16));
  return v;
}

}  // namespace

TEST(CapturedFrameQueue, KeepsOrderAndAsksForOneDrainAtATime) {
  auto b = Buffers(4);
  CapturedFrameQueue q;
  EXPECT_EQ(q.Pop(), nullptr);
  // The first frame asks for a drain; the next ones find it scheduled.
  EXPECT_EQ(q.Push(b[0].get()), Push::kQueuedSchedule);
  EXPECT_EQ(q.Push(b[1].get()), Push::kQueued);
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Pop(), b[0].get());
  // A frame while the drain runs is its job.
  EXPECT_EQ(q.Push(b[2].get()), Push::kQueued);
  EXPECT_EQ(q.Pop(), b[1].get());
  EXPECT_EQ(q.Pop(), b[2].get());
  EXPECT_EQ(q.Pop(), nullptr);
  // The drain ends; the next frame asks for a new one.
  EXPECT_FALSE(q.EndDrain());
  EXPECT_EQ(q.Push(b[3].get()), Push::kQueuedSchedule);
  EXPECT_EQ(q.Pop(), b[3].get());
  EXPECT_FALSE(q.EndDrain());
  EXPECT_EQ(q.Size(), 0u);
}

// A frame that comes in after the drain's last Pop, while the mark is still
// set, scheduled nothing: the ending drain sees it and goes on.
TEST(CapturedFrameQueue, AnEndingDrainTakesAFrameThatCameInMeanwhile) {
  auto b = Buffers(2);
  CapturedFrameQueue q;
  ASSERT_EQ(q.Push(b[0].get()), Push::kQueuedSchedule);
  EXPECT_EQ(q.Pop(), b[0].get());
  EXPECT_EQ(q.Pop(), nullptr);
  EXPECT_EQ(q.Push(b[1].get()), Push::kQueued);
  EXPECT_TRUE(q.EndDrain());  // goes on, the mark stays set
  EXPECT_EQ(q.Pop(), b[1].get());
  EXPECT_FALSE(q.EndDrain());
  EXPECT_EQ(q.Push(b[0].get()), Push::kQueuedSchedule);
}

TEST(CapturedFrameQueue, HoldsCapacityFramesAndNoMore) {
  static_assert(CapturedFrameQueue::kCapacity > 500, "the ring must hold every buffer of the pool");
  auto b = Buffers(CapturedFrameQueue::kCapacity + 1);
  CapturedFrameQueue q;
  for (uint32_t i = 0; i < CapturedFrameQueue::kCapacity; ++i) ASSERT_NE(q.Push(b[i].get()), Push::kFull) << i;
  EXPECT_EQ(q.Push(b.back().get()), Push::kFull);
  EXPECT_EQ(q.Pop(), b[0].get());
  EXPECT_EQ(q.Push(b.back().get()), Push::kQueued);
  for (uint32_t i = 1; i < CapturedFrameQueue::kCapacity; ++i) ASSERT_EQ(q.Pop(), b[i].get());
  EXPECT_EQ(q.Pop(), b.back().get());
  EXPECT_EQ(q.Pop(), nullptr);
}

// One producer and one consumer thread. The consumer runs a drain only when
// one was asked for (it never looks at the queue otherwise), in batches of a
// changing size, asking itself for the next batch as the I/O thread re-posts
// its drain. Every frame arrives, in order, and there is never more than one
// drain scheduled; a lost wake-up would leave frames behind and time out.
TEST(CapturedFrameQueueStress, NothingLostOrderKeptOneDrainAtATime) {
  const uint32_t kFrames = 200000;
  auto b = Buffers(CapturedFrameQueue::kCapacity);
  CapturedFrameQueue q;
  std::atomic<int> drainsAsked{0};
  std::atomic<int> tooManyDrains{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> outOfOrder{false};
  std::atomic<uint32_t> consumed{0};
  std::atomic<bool> consumerDone{false};

  std::thread consumer([&] {
    uint32_t next = 0;
    unsigned batch = 1;
    // Waits for a drain request until every frame came or the producer
    // gave up.
    while (next < kFrames && !failed.load()) {
      if (drainsAsked.load(std::memory_order_acquire) == 0) {
        std::this_thread::yield();
        continue;
      }
      for (unsigned n = 0; n < batch;) {
        PacketBuffer* got = q.Pop();
        if (got == nullptr) {
          // The drain gives its request back as it ends (while the mark is
          // still set, so no producer can ask for another in between) and
          // takes it again when it goes on.
          drainsAsked.fetch_sub(1, std::memory_order_acq_rel);
          if (q.EndDrain()) {
            drainsAsked.fetch_add(1, std::memory_order_acq_rel);
            continue;
          }
          break;
        }
        if (got != b[next % CapturedFrameQueue::kCapacity].get()) outOfOrder = failed = true;
        ++next;
        ++n;
        consumed.store(next, std::memory_order_release);
      }
      // An unfinished drain stays asked for, as the re-posted drain does.
      batch = batch % 97 + 1;
    }
    consumerDone = true;
  });

  // Bursts of 1 to 300 frames; after each the producer waits until the
  // consumer has taken them all without another push to wake it, so the end
  // of every burst is a chance for a lost wake-up to show.
  bool full = false, stuck = false;
  uint32_t seq = 0, burst = 1;
  while (seq < kFrames && !failed.load() && !consumerDone.load()) {
    for (uint32_t end = std::min(kFrames, seq + burst); seq < end; ++seq) {
      // At most kCapacity frames in flight, as the pool guarantees.
      while (seq - consumed.load(std::memory_order_acquire) >= CapturedFrameQueue::kCapacity && !consumerDone.load()) {
        std::this_thread::yield();
      }
      Push r = q.Push(b[seq % CapturedFrameQueue::kCapacity].get());
      if (r == Push::kFull) full = failed = true;
      if (r == Push::kQueuedSchedule && drainsAsked.fetch_add(1, std::memory_order_acq_rel) != 0) ++tooManyDrains;
    }
    burst = burst * 7 % 300 + 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (consumed.load(std::memory_order_acquire) < seq && !consumerDone.load()) {
      if (std::chrono::steady_clock::now() > deadline) {
        stuck = failed = true;
        break;
      }
      std::this_thread::yield();
    }
  }
  consumer.join();
  EXPECT_FALSE(full);
  EXPECT_FALSE(stuck) << "frames were left without a drain";
  EXPECT_FALSE(outOfOrder.load()) << "a frame came out of order";
  EXPECT_EQ(consumed.load(), kFrames);
  EXPECT_EQ(tooManyDrains.load(), 0);
  EXPECT_EQ(q.Size(), 0u);
}

// Hands the adapter a captured frame with its sequence number behind the
// Ethernet header, as its capture thread would.
static void CaptureSequenced(MirelAdapterWinpcap& adapter, uint32_t seq) {
  uint8_t frame[60] = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x08, 0x00};
  std::memcpy(frame + 14, &seq, 4);
  pcap_pkthdr header{};
  header.caplen = header.len = sizeof frame;
  OnPacketCaptured(reinterpret_cast<u_char*>(&adapter), &header, frame);
}

// The adapter's side on the I/O service, on this thread.
class AdapterDrain : public ::testing::Test {
 protected:
  void SetUp() override { g_ioService.restart(); }
  void TearDown() override {
    g_ioService.run();  // nothing may stay queued for a later test
    g_ioService.restart();
  }
  void Capture(uint32_t seq) { CaptureSequenced(adapter, seq); }
  AdapterOptions Observer() {
    AdapterOptions options;
    options.frameObserver = [this](MirelAdapterWinpcap*, const uint8_t* data, uint32_t) {
      uint32_t seq = 0;
      std::memcpy(&seq, data + 14, 4);
      seen.push_back(seq);
    };
    return options;
  }

  // This thread runs the I/O service: it is the I/O thread
  // (base/ThreadCheck.h).
  ThreadRoleScope ioThread{ThreadRole::kIo};
  std::vector<uint32_t> seen;
  MirelAdapterWinpcap adapter{nullptr, "drain0", Observer()};
};

// Frames captured while the I/O thread is busy wait in one drain, which
// takes kDrainBatch of them at a time and lets the handlers that are ready
// run in between.
TEST_F(AdapterDrain, DrainsInBatchesAndLetsOtherHandlersRun) {
  const unsigned batch = MirelAdapterWinpcap::kDrainBatch;
  const uint32_t frames = batch * 3 + 10;
  for (uint32_t i = 0; i < frames; ++i) Capture(i);
  EXPECT_EQ(g_ioService.run_one(), 1u);
  EXPECT_EQ(seen.size(), batch);
  size_t seenByOther = 0;
  boost::asio::post(g_ioService, [&] { seenByOther = seen.size(); });
  g_ioService.run_one();  // the drain goes on
  g_ioService.run_one();  // then the other handler
  EXPECT_EQ(seenByOther, 2u * batch);
  g_ioService.run();
  std::vector<uint32_t> expected;
  for (uint32_t i = 0; i < frames; ++i) expected.push_back(i);
  EXPECT_EQ(seen, expected);
  for (PacketBuffer* b : g_packetPool.buffers) ASSERT_EQ(b->inUse.load(), 0);
  // The queue is idle again: the next frame schedules a new drain.
  g_ioService.restart();
  Capture(frames);
  EXPECT_EQ(g_ioService.run(), 1u);
  EXPECT_EQ(seen.back(), frames);
}

// With more buffers in use than the ring holds (only with a pool larger than
// the engine's), the capture thread waits for room instead of dropping the
// frame; on a closing adapter it gives the buffer back instead.
TEST_F(AdapterDrain, AFullQueueMakesTheCaptureThreadWaitUnlessTheAdapterCloses) {
  PacketBufferPool big(60, int32_t(CapturedFrameQueue::kCapacity) + 2);
  uint8_t frame[60] = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x08, 0x00};
  for (uint32_t i = 0; i < CapturedFrameQueue::kCapacity; ++i) {
    std::memcpy(frame + 14, &i, 4);
    adapter.HandOver(big.AcquireCopy(frame, sizeof frame));
  }
  uint32_t last = CapturedFrameQueue::kCapacity;
  std::memcpy(frame + 14, &last, 4);
  PacketBuffer* waiting = big.AcquireCopy(frame, sizeof frame);
  std::atomic<bool> handedOver{false};
  std::thread capture([&] {
    adapter.HandOver(waiting);
    handedOver = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(handedOver.load());
  g_ioService.run_one();  // one drain batch makes room
  capture.join();
  g_ioService.run();
  ASSERT_EQ(seen.size(), CapturedFrameQueue::kCapacity + 1u);
  EXPECT_EQ(seen.back(), last);

  // Full again, and the adapter closes: the frame is dropped, its buffer
  // given back.
  seen.clear();
  g_ioService.restart();
  for (uint32_t i = 0; i < CapturedFrameQueue::kCapacity; ++i) adapter.HandOver(big.AcquireCopy(frame, sizeof frame));
  adapter.Close();
  PacketBuffer* dropped = big.AcquireCopy(frame, sizeof frame);
  adapter.HandOver(dropped);
  EXPECT_EQ(dropped->inUse.load(), 0);
  g_ioService.run();
  EXPECT_EQ(seen.size(), size_t(CapturedFrameQueue::kCapacity));
}

namespace {

// A frame whose handling throws (a fault anywhere below ProcessFrame) must
// not stop the capture: the drain goes on with the next frames, the frame's
// buffer goes back to the pool, and the peer send batch the drain opened is
// ended, so the next datagram leaves at once.
class ThrowingFrameDrain : public EngineTest {
 protected:
  void TearDown() override {
    g_ioService.restart();
    EngineTest::TearDown();
  }
  void Capture(uint32_t seq) { CaptureSequenced(adapter, seq); }
  AdapterOptions ThrowingObserver() {
    AdapterOptions options;
    options.frameObserver = [this](MirelAdapterWinpcap*, const uint8_t* data, uint32_t) {
      uint32_t seq = 0;
      std::memcpy(&seq, data + 14, 4);
      seen.push_back(seq);
      if (seq == 3) throw std::runtime_error("frame handler fault");
    };
    return options;
  }

  std::vector<uint32_t> seen;
  MirelAdapterWinpcap adapter{nullptr, "drain1", ThrowingObserver()};
};

TEST_F(ThrowingFrameDrain, DrainGoesOnAndTheSendBatchEnds) {
  for (uint32_t i = 0; i < 6; ++i) Capture(i);
  g_ioService.restart();
  EXPECT_THROW(g_ioService.run_one(), std::runtime_error);

  // The batch the drain opened is closed: a datagram is sent at once.
  UdpProbe probe;
  engine->p2p->send_to_peer(probe.Endpoint(), "now", 3);
  EXPECT_EQ(_p2p::Of(engine->p2p)->QueuedCount(), 0u);
  std::string got;
  ASSERT_TRUE(probe.Receive(got, 1000));
  EXPECT_EQ(got, "now");

  // The drain was scheduled again and takes the rest.
  g_ioService.restart();
  RunUntil([&] { return seen.size() >= 6; }, 2000);
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  for (PacketBuffer* b : g_packetPool.buffers) ASSERT_EQ(b->inUse.load(), 0);
  // And the next frame is drained too.
  Capture(6);
  RunUntil([&] { return seen.size() >= 7; }, 2000);
  EXPECT_EQ(seen.back(), 6u);
}

}  // namespace
