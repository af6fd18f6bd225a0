// The hand-over of one adapter's captured frames from its capture thread to
// the I/O thread: a bounded first-in first-out ring of pooled buffers with
// one producer (the adapter's capture thread) and one consumer (the I/O
// thread), and the mark that a drain of the ring is scheduled on the I/O
// thread.
//
// The capture thread appends a frame and asks for a drain only when none is
// scheduled, so the I/O service sees one handler per burst of frames instead
// of one per frame: no allocation, no lock and no wake-up of the I/O thread
// per frame. The I/O thread takes the frames in the order they were
// captured. Neither side takes a lock; the ring's indices are atomics.
//
// Bound: a queued frame holds a pool buffer, and the consumer takes a frame
// off the ring before it gives its buffer back, so the ring never holds more
// frames than the pool has buffers; kCapacity is above the pool's 500.
#pragma once

#include <atomic>
#include <cstdint>

class PacketBuffer;

class CapturedFrameQueue {
 public:
  static constexpr uint32_t kCapacity = 1024;  // a power of two

  CapturedFrameQueue();
  CapturedFrameQueue(const CapturedFrameQueue&) = delete;
  CapturedFrameQueue& operator=(const CapturedFrameQueue&) = delete;

  enum class PushResult {
    kQueued,          // a drain is scheduled already and will take it
    kQueuedSchedule,  // the caller must schedule a drain
    kFull,            // not queued (cannot happen while the pool is smaller than the ring)
  };
  // Producer: appends the buffer.
  PushResult Push(PacketBuffer* buffer);

  // Consumer: the oldest frame, taken off the ring; null when it is empty.
  // The buffer stays in use until the consumer releases it.
  PacketBuffer* Pop();
  // Consumer, after Pop found the ring empty: the drain ends. Returns true
  // when frames arrived meanwhile and no drain was scheduled for them, in
  // which case this drain goes on (the mark stays set).
  bool EndDrain();

  // Frames waiting (a snapshot; exact only on the consumer when the producer
  // is idle).
  uint32_t Size() const;

 private:
  PacketBuffer* slots[kCapacity];
  // Written by the consumer only.
  alignas(64) std::atomic<uint32_t> head;
  // Written by the producer only.
  alignas(64) std::atomic<uint32_t> tail;
  // Set by whoever schedules a drain, cleared by the drain that ends.
  alignas(64) std::atomic<bool> drainScheduled;
};
