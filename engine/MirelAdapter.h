// A capture adapter: the engine's handle on one network interface. It
// captures every frame of the segment (through its capture thread), injects
// frames, and knows the interface's permanent MAC address.
#pragma once

#include <cstdint>
#include <string>

class MirelAdapter {
 public:
  // Releases the capture handle (for a capturing adapter: once its capture
  // thread has left the loop).
  virtual void Close() = 0;
  // Sends one raw Ethernet frame on the device; true on failure.
  virtual bool SendFrame(const uint8_t* data, uint32_t length) = 0;
  // The device is usable (holds a capture handle).
  virtual bool IsReady() = 0;
  // Fills the interface's permanent MAC address; false on failure.
  virtual bool GetPermanentMac(uint8_t* mac) = 0;

  // Where the frame classifier builds each tunnel frame: tag letter, ';' and
  // a captured frame of up to 1600 bytes.
  uint8_t txBuffer[1602];
  // The device's description, or its name when it has none.
  std::wstring friendlyName;

 protected:
  // Adapters are never deleted through this base.
  ~MirelAdapter() = default;
};
