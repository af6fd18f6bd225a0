// The opened capture adapters, in opening order. The engine owns the set
// (CZuvEngine::UseAdapters; g_adapters names it): it makes it and opens the
// devices once at start; the first console frame reduces it to the adapter
// that captured it. The set owns the adapters it opened: a removed adapter
// is closed at once but stays allocated until the set goes (at the orderly
// stop, when no capture thread and no I/O handler runs any more), because
// frames already posted for it still name it.
#pragma once

#include "engine/MirelAdapterWinpcap.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class AdapterSet {
 public:
  // Every adapter it opens takes `adapterOptions`.
  explicit AdapterSet(AdapterOptions adapterOptions = AdapterOptions());
  // Closes every adapter of the set and deletes every adapter it opened.
  ~AdapterSet();

  // Opens the devices (OpenDevices), once, at the engine's start.
  void OpenAll();
  // Opens every usable device (or only the configured one), builds the
  // machine identifier and starts one capture thread per adapter. Ends the
  // process when no device can be used.
  void OpenDevices();
  // Closes and removes every adapter but `adapter`, and shows its name as
  // the capture adapter.
  void KeepOnly(MirelAdapter* adapter);
  // Injects the frame on every adapter; a zero length sends nothing.
  void SendToAll(const uint8_t* data, uint32_t length);
  // I/O thread: from the outermost Begin to its End, SendToAll queues the
  // frames on each adapter; they leave in order, in as few system calls as
  // the batch allows, at the End (or when an adapter's queue is full).
  void BeginInjectBatch() { ++injectBatchDepth; }
  void EndInjectBatch();

  std::vector<MirelAdapter*> adapters;
  unsigned injectBatchDepth = 0;
  // Every adapter OpenDevices kept, also those KeepOnly removed since.
  std::vector<MirelAdapterWinpcap*> opened;
  const AdapterOptions adapterOptions;

  // The 8 machine-identifier characters of one permanent MAC address: its
  // Base64 text with the characters in a fixed order of our own.
  static std::wstring MachineIdCharacters(const uint8_t mac[6]);
};

// The engine's capture adapters while it has them (not owning): the engine
// sets and clears it.
extern AdapterSet* g_adapters;

// (device name, description or name) of every usable device, for the
// settings page. Prints the ID_ERROR_6 text when there is none.
void ListCaptureDevices(std::vector<std::pair<std::wstring, std::wstring>>& out);
