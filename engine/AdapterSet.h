// Placeholder for the set of capture adapters; the capture code replaces it.
#pragma once

#include <cstdint>
#include <vector>

class MirelAdapter;

class AdapterSet {
 public:
  AdapterSet();
  ~AdapterSet();
  void OpenAll(uint8_t pspMode);
  void OpenDevices();
  void KeepOnly(MirelAdapter* adapter);
  void SendToAll(const uint8_t* data, uint32_t length);
  std::vector<MirelAdapter*> adapters;
};

extern AdapterSet* g_adapters;
