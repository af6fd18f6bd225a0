// A capture adapter: the engine's handle on one network interface. It
// captures every frame of the segment (through its capture thread), injects
// frames, and knows the interface's permanent MAC address. ProcessFrame, the
// classifier of captured frames, is the same for every kind of adapter.
#pragma once

#include "engine/TunnelFrame.h"

#include <cstdint>
#include <string>

class MirelAdapter {
 public:
  // Releases the capture handle (for a capturing adapter: once its capture
  // thread has left the loop).
  virtual void Close() = 0;
  // Sends one raw Ethernet frame on the device; true on failure.
  virtual bool SendFrame(const uint8_t* data, uint32_t length) = 0;
  // I/O thread, inside an injection batch (AdapterSet::BeginInjectBatch):
  // the frame leaves with the others of the batch at FlushFrames, in order;
  // a failed frame is lost alone, as with SendFrame. By default it is sent
  // at once.
  virtual void QueueFrame(const uint8_t* data, uint32_t length) { SendFrame(data, length); }
  virtual void FlushFrames() {}
  // The device is usable (holds a capture handle).
  virtual bool IsReady() = 0;
  // Fills the interface's permanent MAC address; false on failure.
  virtual bool GetPermanentMac(uint8_t* mac) = 0;
  // The interface's name; empty when the adapter has none.
  virtual std::string InterfaceName() const { return std::string(); }

  // I/O thread (checked, base/ThreadCheck.h): one captured frame of this
  // adapter, handed over by its capture thread. Recognises consoles by
  // their MAC prefix, holds each family to its address plan, answers the
  // requests the engine answers itself (on this adapter) and forwards the
  // rest to the peers as tunnel frames. Never reads past `length`; the
  // bytes are not kept after the call.
  void ProcessFrame(const uint8_t* data, uint32_t length);
  // The source MAC of the answers sent on this adapter: the interface's
  // permanent address when it reads and is not all zero, else its current
  // address, else a fixed locally administered one.
  void OwnMac(uint8_t* mac);

  // Where the frame classifier builds each tunnel frame: tag letter, ';' and
  // a captured frame of up to kMaxCapturedFrame bytes.
  uint8_t txBuffer[kMaxTunnelFrame];
  // The device's description, or its name when it has none.
  std::wstring friendlyName;

 protected:
  // Adapters are never deleted through this base.
  ~MirelAdapter() = default;
};
