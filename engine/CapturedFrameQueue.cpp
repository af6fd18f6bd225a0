#include "engine/CapturedFrameQueue.h"

CapturedFrameQueue::CapturedFrameQueue() : slots{}, head(0), tail(0), drainScheduled(false) {}

CapturedFrameQueue::PushResult CapturedFrameQueue::Push(PacketBuffer* buffer) {
  const uint32_t t = tail.load(std::memory_order_relaxed);
  if (t - head.load(std::memory_order_acquire) >= kCapacity) return PushResult::kFull;
  slots[t % kCapacity] = buffer;
  // Publishes the slot and the frame's bytes to the consumer. Sequentially
  // consistent with the exchange below and with EndDrain, so that either
  // this producer sees the mark cleared and schedules a drain, or the ending
  // drain sees this frame: no frame is left behind without a drain.
  tail.store(t + 1, std::memory_order_seq_cst);
  return drainScheduled.exchange(true, std::memory_order_seq_cst) ? PushResult::kQueued : PushResult::kQueuedSchedule;
}

PacketBuffer* CapturedFrameQueue::Pop() {
  const uint32_t h = head.load(std::memory_order_relaxed);
  if (h == tail.load(std::memory_order_acquire)) return nullptr;
  PacketBuffer* buffer = slots[h % kCapacity];
  // The slot may be written again from here on; the buffer is ours until
  // it is released.
  head.store(h + 1, std::memory_order_release);
  return buffer;
}

bool CapturedFrameQueue::EndDrain() {
  drainScheduled.store(false, std::memory_order_seq_cst);
  if (tail.load(std::memory_order_seq_cst) == head.load(std::memory_order_relaxed)) return false;
  // A frame came in after the last Pop. If its producer saw the mark still
  // set it scheduled nothing, and this drain must take it; if it scheduled a
  // drain itself, that drain will.
  return !drainScheduled.exchange(true, std::memory_order_seq_cst);
}

uint32_t CapturedFrameQueue::Size() const {
  return tail.load(std::memory_order_acquire) - head.load(std::memory_order_acquire);
}
