#include "engine/MirelAdapterWinpcap.h"

#include "app/CZuvApp.h"
#include "base/ScopeExit.h"
#include "engine/CZuvEngine.h"
#include "engine/PacketPool.h"
#include "engine/PeerTransport.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <errno.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Adapters whose capture thread was started, so the process stop can break
// and join them from the main thread. Adapters leave it in their destructor.
std::mutex& CapturingLock() {
  static std::mutex m;
  return m;
}
std::vector<MirelAdapterWinpcap*>& Capturing() {
  static std::vector<MirelAdapterWinpcap*> v;
  return v;
}
bool g_captureStopping = false;  // under CapturingLock

}  // namespace

MirelAdapterWinpcap::MirelAdapterWinpcap(pcap_t* handle, const std::string& deviceName, AdapterOptions options)
    : deviceName(deviceName),
      closing(false),
      options(std::move(options)),
      handle(handle),
      loopRunning(false),
      alive(this) {
  std::memset(txBuffer, 0, sizeof(txBuffer));
}

MirelAdapterWinpcap::~MirelAdapterWinpcap() {
  Close();
  JoinCaptureThread();
  {
    std::lock_guard<std::mutex> guard(CapturingLock());
    auto& list = Capturing();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  // No capture thread runs any more: nobody else touches the queue.
  alive.Revoke();
  while (PacketBuffer* buffer = capturedFrames.Pop()) buffer->Release();
}

void MirelAdapterWinpcap::PostDrain() {
  boost::asio::post(g_ioService, alive.Bind<&MirelAdapterWinpcap::DrainCapturedFrames>());
}

void MirelAdapterWinpcap::Close() {
  std::lock_guard<std::mutex> guard(handleLock);
  closing.store(true, std::memory_order_release);
  if (handle == nullptr) return;
  if (loopRunning) {
    // The capture thread closes the handle once it is out of the loop.
    pcap_breakloop(handle);
  } else {
    pcap_close(handle);
    handle = nullptr;
  }
}

bool MirelAdapterWinpcap::SendFrame(const uint8_t* data, uint32_t length) {
  std::lock_guard<std::mutex> guard(handleLock);
  if (injectCount > 0) FlushLocked();
  if (handle == nullptr || closing.load(std::memory_order_relaxed)) return true;
  return pcap_sendpacket(handle, data, static_cast<int>(length)) != 0;
}

void MirelAdapterWinpcap::QueueFrame(const uint8_t* data, uint32_t length) {
  if (length > kInjectSlot) {
    SendFrame(data, length);  // after the queued ones
    return;
  }
  if (injectSlots.empty()) injectSlots.resize(size_t(kInjectBatch) * kInjectSlot);
  std::memcpy(injectSlots.data() + size_t(injectCount) * kInjectSlot, data, length);
  injectLengths[injectCount] = length;
  if (++injectCount == kInjectBatch) FlushFrames();
}

void MirelAdapterWinpcap::FlushFrames() {
  if (injectCount == 0) return;
  std::lock_guard<std::mutex> guard(handleLock);
  FlushLocked();
}

void MirelAdapterWinpcap::FlushLocked() {
  const unsigned count = injectCount;
  injectCount = 0;
  // A closing adapter sends nothing, as SendFrame.
  if (handle == nullptr || closing.load(std::memory_order_relaxed)) return;
  const int fd = pcap_fileno(handle);
  iovec vectors[kInjectBatch];
  mmsghdr headers[kInjectBatch];
  for (unsigned i = 0; i < count; ++i) {
    vectors[i].iov_base = injectSlots.data() + size_t(i) * kInjectSlot;
    vectors[i].iov_len = injectLengths[i];
    headers[i] = mmsghdr();
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  unsigned done = 0;
  while (done < count) {
    int sent = sendmmsg(fd, headers + done, count - done, 0);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // The first of the rest failed (too long for the link, no buffer...):
      // it is lost alone and the others go on, as with one send each.
      sent = 1;
    }
    done += unsigned(sent);
  }
}

bool MirelAdapterWinpcap::IsReady() {
  std::lock_guard<std::mutex> guard(handleLock);
  return handle != nullptr;
}

bool MirelAdapterWinpcap::GetPermanentMac(uint8_t* mac) {
  if (options.permanentMacSource) return options.permanentMacSource(deviceName, mac);

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  // The request header followed by room for the address the kernel writes.
  alignas(struct ethtool_perm_addr) uint8_t request[sizeof(struct ethtool_perm_addr) + 32];
  std::memset(request, 0, sizeof(request));
  auto* perm = reinterpret_cast<struct ethtool_perm_addr*>(request);
  perm->cmd = ETHTOOL_GPERMADDR;
  perm->size = 6;
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof(ifr));
  std::strncpy(ifr.ifr_name, deviceName.c_str(), IFNAMSIZ - 1);
  ifr.ifr_data = reinterpret_cast<char*>(request);
  int rc = ioctl(fd, SIOCETHTOOL, &ifr);
  close(fd);
  if (rc != 0) return false;
  std::memcpy(mac, request + sizeof(struct ethtool_perm_addr), 6);
  return true;
}

void MirelAdapterWinpcap::OnFrame(PacketBuffer* buffer) {
  // The buffer goes back to the pool however the frame's handling ends.
  ScopeExit release([buffer] { buffer->Release(); });
  const uint8_t* data = buffer->Data();
  const uint32_t length = buffer->Length();
  if (options.frameObserver) options.frameObserver(this, data, length);
  if (data != nullptr) ProcessFrame(data, length);
}

void MirelAdapterWinpcap::HandOver(PacketBuffer* buffer) {
  for (;;) {
    switch (capturedFrames.Push(buffer)) {
      case CapturedFrameQueue::PushResult::kQueued: return;
      case CapturedFrameQueue::PushResult::kQueuedSchedule: PostDrain(); return;
      case CapturedFrameQueue::PushResult::kFull:
        // Only with a pool larger than the ring: wait for the I/O thread as
        // the pool's waiters do.
        if (closing.load(std::memory_order_acquire)) {
          buffer->Release();
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        break;
    }
  }
}

void MirelAdapterWinpcap::DrainCapturedFrames() {
  PeerTransport* p2p = g_engine != nullptr ? g_engine->p2p.get() : nullptr;
  bool more = true;
  // On every way out, also when a frame's handling throws: the send batch
  // ends (or every later datagram would wait for a full batch), and while
  // the drain mark is set a drain stays scheduled (or the capture would
  // never be drained again). More frames wait: after the handlers that are
  // ready (peer datagrams, timers), this drain goes on.
  ScopeExit goOn([this, &more] {
    if (more) PostDrain();
  });
  if (p2p) p2p->BeginSendBatch();
  ScopeExit endBatch([p2p] {
    if (p2p) p2p->EndSendBatch();
  });
  for (unsigned n = 0; n < kDrainBatch;) {
    PacketBuffer* buffer = capturedFrames.Pop();
    if (buffer == nullptr) {
      if (capturedFrames.EndDrain()) continue;
      more = false;
      break;
    }
    ++n;
    OnFrame(buffer);
  }
}

bool MirelAdapterWinpcap::StartCapture() {
  std::lock_guard<std::mutex> registry(CapturingLock());
  if (g_captureStopping) return false;
  {
    std::lock_guard<std::mutex> guard(handleLock);
    if (handle == nullptr || closing.load(std::memory_order_relaxed) || loopRunning) return false;
    loopRunning = true;
  }
  captureThread = boost::thread(&CaptureThread, this);
  Capturing().push_back(this);
  return true;
}

void MirelAdapterWinpcap::JoinCaptureThread() {
  std::lock_guard<std::mutex> guard(joinLock);
  if (captureThread.joinable()) captureThread.join();
}

bool MirelAdapterWinpcap::IsCapturing() {
  std::lock_guard<std::mutex> guard(handleLock);
  return loopRunning;
}

void MirelAdapterWinpcap::CaptureLoopEnded() {
  std::lock_guard<std::mutex> guard(handleLock);
  loopRunning = false;
  if (handle != nullptr) {
    pcap_close(handle);
    handle = nullptr;
  }
}

void MirelAdapterWinpcap::StopAllCaptures() {
  // Held throughout, so no adapter of the list can finish its destructor
  // meanwhile; neither Close nor the capture threads take this lock.
  std::lock_guard<std::mutex> registry(CapturingLock());
  g_captureStopping = true;
  for (MirelAdapterWinpcap* adapter : Capturing()) adapter->Close();
  for (MirelAdapterWinpcap* adapter : Capturing()) adapter->JoinCaptureThread();
}
