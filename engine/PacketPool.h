// The hand-over of captured frames from the capture threads to the I/O
// thread: a fixed ring of frame buffers (g_packetPool), the libpcap callback
// that copies each frame into it and hands it to the I/O thread through the
// capturing adapter's queue (MirelAdapterWinpcap::HandOver), and the body of
// a capture thread. The pool's lock is taken by capture threads only; the I/O thread
// gives buffers back through an atomic flag, so it is never blocked here.
#pragma once

#include <boost/thread/recursive_mutex.hpp>

#include <atomic>
#include <cstdint>
#include <vector>

#include <pcap/pcap.h>

class MirelAdapterWinpcap;

class PacketBuffer {
 public:
  explicit PacketBuffer(uint32_t capacity);
  ~PacketBuffer();
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;

  // Copies the frame in and marks the buffer in use. False when the buffer
  // is in use or the frame does not fit. Called under the pool's lock.
  bool Fill(const uint8_t* data, uint32_t len);
  // Gives the buffer back (I/O thread, no lock). A free buffer stays free.
  void Release();
  // The frame while in use; null and 0 when free.
  const uint8_t* Data() const;
  uint32_t Length() const;

  const uint32_t capacity;
  // 1 from Fill until Release. Release stores 0 with release ordering after
  // the I/O thread is done with `bytes`; Fill loads it with acquire ordering,
  // so a capture thread never overwrites bytes still being read.
  std::atomic<uint8_t> inUse;
  uint8_t* const bytes;
  uint32_t length;
};

class PacketBufferPool {
 public:
  PacketBufferPool(uint32_t bufferSize, int32_t count);
  ~PacketBufferPool();
  PacketBufferPool(const PacketBufferPool&) = delete;
  PacketBufferPool& operator=(const PacketBufferPool&) = delete;

  // The buffer that now holds a copy of the frame, or null when the frame is
  // longer than bufferSize. When every buffer is in use the caller waits,
  // without holding the lock, until the I/O thread releases one; it gives up
  // (null) when `giveUp` is set, which is how a closing adapter's capture
  // thread gets out of the wait.
  PacketBuffer* AcquireCopy(const uint8_t* data, uint32_t len, const std::atomic<bool>* giveUp = nullptr);

  boost::recursive_mutex lock;
  int32_t cursor;  // where the next search starts; under `lock`
  const int32_t count;
  const uint32_t bufferSize;
  std::vector<PacketBuffer*> buffers;
};

// 500 buffers of 1600 bytes, built before main and never resized.
extern PacketBufferPool g_packetPool;

// libpcap callback of a capture thread; `user` is the capturing adapter. A
// frame the capture cut short (its length on the wire above the length
// captured) is dropped.
void OnPacketCaptured(u_char* user, const struct pcap_pkthdr* header, const u_char* bytes);

// Body of one capture thread (marked so, base/ThreadCheck.h): the capture
// loop on the adapter's handle until it is broken (MirelAdapterWinpcap::Close)
// or fails; the thread then closes the handle itself, so no handle is
// released under a running loop.
unsigned CaptureThread(MirelAdapterWinpcap* adapter);

// Process stop: breaks the capture loop of every adapter and waits for every
// capture thread to end. Safe from any thread, also while the I/O thread
// still runs a handler; no capture thread starts afterwards.
void StopCaptureThreads();
