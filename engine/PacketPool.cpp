#include "engine/PacketPool.h"

#include "app/CZuvApp.h"
#include "base/ThreadCheck.h"
#include "engine/MirelAdapterWinpcap.h"

#include <chrono>
#include <cstring>
#include <thread>

PacketBufferPool g_packetPool(1600, 500);

PacketBuffer::PacketBuffer(uint32_t capacity) : capacity(capacity), inUse(0), bytes(new uint8_t[capacity]), length(0) {}

PacketBuffer::~PacketBuffer() { delete[] bytes; }

bool PacketBuffer::Fill(const uint8_t* data, uint32_t len) {
  if (inUse.load(std::memory_order_acquire) != 0 || len > capacity) return false;
  if (len > 0) std::memcpy(bytes, data, len);
  length = len;
  // The hand-over to the I/O thread (the adapter's captured-frame queue)
  // publishes the bytes; this store needs no ordering of its own.
  inUse.store(1, std::memory_order_relaxed);
  return true;
}

void PacketBuffer::Release() {
  if (inUse.load(std::memory_order_relaxed) == 0) return;
  length = 0;
  inUse.store(0, std::memory_order_release);
}

const uint8_t* PacketBuffer::Data() const { return inUse.load(std::memory_order_acquire) != 0 ? bytes : nullptr; }

uint32_t PacketBuffer::Length() const { return inUse.load(std::memory_order_acquire) != 0 ? length : 0; }

PacketBufferPool::PacketBufferPool(uint32_t bufferSize, int32_t count)
    : cursor(0), count(count > 0 ? count : 0), bufferSize(bufferSize) {
  buffers.reserve(this->count);
  for (int32_t i = 0; i < this->count; ++i) buffers.push_back(new PacketBuffer(bufferSize));
}

PacketBufferPool::~PacketBufferPool() {
  for (PacketBuffer* b : buffers) delete b;
}

PacketBuffer* PacketBufferPool::AcquireCopy(const uint8_t* data, uint32_t len, const std::atomic<bool>* giveUp) {
  if (count == 0 || len > bufferSize) return nullptr;
  for (;;) {
    {
      boost::recursive_mutex::scoped_lock guard(lock);
      // One pass round the ring from the cursor; a failed pass leaves the
      // cursor where it started.
      for (int32_t tries = 0; tries < count; ++tries) {
        PacketBuffer* buffer = buffers[cursor];
        cursor = cursor + 1 == count ? 0 : cursor + 1;
        if (buffer->Fill(data, len)) return buffer;
      }
    }
    // Every buffer is waiting for the I/O thread. Wait outside the lock so
    // other capture threads are not held up behind a spinning one.
    if (giveUp != nullptr && giveUp->load(std::memory_order_acquire)) return nullptr;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

void OnPacketCaptured(u_char* user, const struct pcap_pkthdr* header, const u_char* bytes) {
  MirelAdapterWinpcap* adapter = reinterpret_cast<MirelAdapterWinpcap*>(user);
  // A closing adapter takes no more frames: its loop is about to end.
  if (adapter->closing.load(std::memory_order_acquire)) return;
  // A frame longer on the wire than the capture kept (a jumbo frame through
  // a capture ring sized for the interface's MTU) would reach the peers cut
  // short: it goes nowhere.
  if (header->len > header->caplen) return;
  PacketBuffer* buffer = g_packetPool.AcquireCopy(bytes, header->caplen, &adapter->closing);
  if (buffer == nullptr) return;
  adapter->HandOver(buffer);
}

unsigned CaptureThread(MirelAdapterWinpcap* adapter) {
  ThreadRoleScope role(ThreadRole::kCapture);
  pcap_t* handle = adapter->CaptureHandle();
  // A Close before the loop is entered is seen here or, inside the loop,
  // through the break it requested.
  if (handle != nullptr && !adapter->closing.load(std::memory_order_acquire)) {
    pcap_loop(handle, -1, &OnPacketCaptured, reinterpret_cast<u_char*>(adapter));
  }
  adapter->CaptureLoopEnded();
  return 0;
}

void StopCaptureThreads() { MirelAdapterWinpcap::StopAllCaptures(); }
