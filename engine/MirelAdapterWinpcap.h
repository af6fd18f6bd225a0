// The libpcap capture adapter, the only kind of MirelAdapter.
//
// Close protocol: the I/O thread (KeepOnly, the adapter set's destructor) or
// the process stop may close an adapter while its capture thread is inside
// the capture loop on the same handle. Close therefore only marks the adapter
// closing and breaks the loop; the capture thread closes the handle after it
// has left the loop. A closing adapter sends no frame, and a capture thread
// waiting for a free pool buffer gives up, so Close never waits on the I/O
// thread and the I/O thread never waits on a capture thread in Close.
#pragma once

#include "base/AliveGuard.h"
#include "engine/CapturedFrameQueue.h"
#include "engine/MirelAdapter.h"

#include <boost/thread/thread.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pcap/pcap.h>

class MirelAdapterWinpcap;
class PacketBuffer;

// What tests and benchmarks put beside an adapter's own parts; the engine's
// adapters have none. Given before any capture starts.
struct AdapterOptions {
  // Sees every frame that OnFrame hands to ProcessFrame (on the I/O thread,
  // just before).
  std::function<void(MirelAdapterWinpcap* adapter, const uint8_t* data, uint32_t length)> frameObserver;
  // When set, replaces the ethtool request of GetPermanentMac.
  std::function<bool(const std::string& deviceName, uint8_t* mac)> permanentMacSource;
};

class MirelAdapterWinpcap : public MirelAdapter {
 public:
  // Takes ownership of `handle` (may be null: a device that did not open).
  MirelAdapterWinpcap(pcap_t* handle, const std::string& deviceName, AdapterOptions options = AdapterOptions());
  // Closes the adapter, waits for its capture thread and gives the frames it
  // still held back to the pool.
  virtual ~MirelAdapterWinpcap();
  MirelAdapterWinpcap(const MirelAdapterWinpcap&) = delete;
  MirelAdapterWinpcap& operator=(const MirelAdapterWinpcap&) = delete;

  void Close() override;
  // Sends the queued frames first, so frames leave in the order they were
  // handed over.
  bool SendFrame(const uint8_t* data, uint32_t length) override;
  // Queued frames leave in one system call per kInjectBatch (sendmmsg on the
  // capture handle's packet socket, what pcap_sendpacket sends on, one frame
  // per call): the kernel's cost per call is most of an injection's.
  void QueueFrame(const uint8_t* data, uint32_t length) override;
  void FlushFrames() override;
  static constexpr unsigned kInjectBatch = 32;
  static constexpr uint32_t kInjectSlot = 2048;
  bool IsReady() override;
  bool GetPermanentMac(uint8_t* mac) override;
  std::string InterfaceName() const override { return deviceName; }

  // I/O thread: one pooled frame captured by this adapter, handed to
  // ProcessFrame and then given back to the pool.
  void OnFrame(PacketBuffer* buffer);

  // Capture thread: hands a pooled frame over to the I/O thread, behind the
  // frames captured before it; schedules a drain there when none is
  // scheduled. Never drops a frame, except on a closing adapter (the buffer
  // is released then).
  void HandOver(PacketBuffer* buffer);
  // I/O thread: OnFrame for the frames handed over, oldest first, at most
  // kDrainBatch before the other handlers of the I/O thread get their turn;
  // the tunnel frames they produce leave in one send batch.
  void DrainCapturedFrames();
  static constexpr unsigned kDrainBatch = 64;

  // Starts the capture thread on this adapter. False when the adapter has no
  // handle or the process is stopping (StopCaptureThreads ran).
  bool StartCapture();
  // Waits for the capture thread, if one was started. Close first.
  void JoinCaptureThread();
  // True while the capture thread is inside (or about to enter) its loop.
  bool IsCapturing();

  // Capture thread: the handle its loop runs on, and the end of that loop.
  pcap_t* CaptureHandle() const { return handle; }
  void CaptureLoopEnded();

  // See StopCaptureThreads.
  static void StopAllCaptures();

  const std::string deviceName;
  // Set once by Close; read by the capture thread without a lock.
  std::atomic<bool> closing;
  const AdapterOptions options;

 private:
  // Guards `handle` and `loopRunning` between the I/O thread (SendFrame,
  // Close), the capture thread (end of the loop) and the process stop.
  std::mutex handleLock;
  pcap_t* handle;
  bool loopRunning;
  // Serialises joins (the process stop and a destructor may both join).
  std::mutex joinLock;
  boost::thread captureThread;
  // Frames captured and not yet taken by the I/O thread.
  CapturedFrameQueue capturedFrames;
  // I/O thread: frames queued for injection (QueueFrame), in slots of
  // kInjectSlot bytes, allocated on first use.
  std::vector<uint8_t> injectSlots;
  uint32_t injectLengths[kInjectBatch];
  unsigned injectCount = 0;
  // Sends the queued frames; handleLock held.
  void FlushLocked();
  // Schedules DrainCapturedFrames on the I/O thread; a drain that comes due
  // after this adapter was deleted does nothing.
  void PostDrain();
  // Drains posted to the I/O thread reach this only while it lives.
  AliveGuard<MirelAdapterWinpcap> alive;
};
