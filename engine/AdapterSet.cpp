#include "engine/AdapterSet.h"

#include "app/CZuvApp.h"
#include "app/LocalisedTexts.h"
#include "app/UserConfig.h"
#include "base/Base64.h"
#include "base/Console.h"
#include "base/TextHelpers.h"
#include "engine/CZuvEngine.h"
#include "engine/MirelAdapterWinpcap.h"

#include <cstring>
#include <utility>

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

AdapterSet* g_adapters = nullptr;

namespace {

// Position i of the identifier takes Base64 character kMachineIdOrder[i].
const int kMachineIdOrder[8] = {5, 2, 7, 0, 3, 6, 1, 4};

[[noreturn]] void FatalText(const char* id) {
  std::wstring text = g_strings[id];
  if (g_app != nullptr) g_app->Fatal(text);
  ConsoleLine(text);
  EndProcess(255);
}

// A network interface of this namespace with Ethernet framing. libpcap also
// lists pseudo-devices (nflog, nfqueue, dbus, bluetooth monitors) that are no
// interface at all, and interfaces such as tun that carry no Ethernet frames;
// neither can take part in a console's LAN.
bool IsEthernetInterface(const char* name) {
  if (std::strlen(name) >= IFNAMSIZ) return false;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof(ifr));
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  bool ethernet = ioctl(fd, SIOCGIFHWADDR, &ifr) == 0 && ifr.ifr_hwaddr.sa_family == ARPHRD_ETHER;
  close(fd);
  return ethernet;
}

bool IsUsableDevice(const pcap_if_t* device) {
  if ((device->flags & PCAP_IF_LOOPBACK) != 0) return false;
  if (std::strcmp(device->name, "any") == 0) return false;
  if (std::strcmp(device->name, "\\Device\\NPF_GenericDialupAdapter") == 0) return false;
  if (device->description != nullptr && std::strcmp(device->description, "MS Tunnel Interface Driver") == 0) {
    return false;
  }
  return IsEthernetInterface(device->name);
}

// How long an idle capture thread sleeps in poll before pcap_loop looks
// again and finds nothing. Immediate mode hands each frame over as it
// arrives, whatever the timeout, and pcap_breakloop (Close) wakes a sleeping
// loop at once, so the timeout delays no frame and no close; it only decides
// how often an adapter with nothing to capture wakes up. At 1 ms that was
// about 850 times a second per adapter, a few percent of a core for an engine
// that is only waiting for consoles.
constexpr int kCaptureTimeoutMs = 1000;

// Live capture of every frame on the segment: snapshot length 65536,
// promiscuous, no filter. Immediate mode hands each frame over as it arrives
// instead of in bursts. Null when the device won't open.
pcap_t* OpenLive(const char* name) {
  char errbuf[PCAP_ERRBUF_SIZE] = {0};
  pcap_t* handle = pcap_create(name, errbuf);
  if (handle == nullptr) return nullptr;
  pcap_set_snaplen(handle, 65536);
  pcap_set_promisc(handle, 1);
  pcap_set_timeout(handle, kCaptureTimeoutMs);
  pcap_set_immediate_mode(handle, 1);
  if (pcap_activate(handle) < 0) {  // warnings (> 0) still give a usable handle
    pcap_close(handle);
    return nullptr;
  }
  return handle;
}

std::wstring DescriptionOrName(const pcap_if_t* device) {
  return ToWide(device->description != nullptr ? device->description : device->name);
}

}  // namespace

AdapterSet::AdapterSet(AdapterOptions adapterOptions) : adapterOptions(std::move(adapterOptions)) {}

AdapterSet::~AdapterSet() {
  for (MirelAdapter* adapter : adapters) adapter->Close();
  // Each waits for its capture thread (stopped already at the orderly stop).
  for (MirelAdapterWinpcap* adapter : opened) delete adapter;
  opened.clear();
}

void AdapterSet::OpenAll() { OpenDevices(); }

void AdapterSet::OpenDevices() {
  char errbuf[PCAP_ERRBUF_SIZE] = {0};
  pcap_if_t* devices = nullptr;
  if (pcap_findalldevs(&devices, errbuf) == -1) FatalText("ID_ERROR_14");

  const std::wstring configured = g_config != nullptr ? g_config->adapter : std::wstring();
  std::vector<MirelAdapterWinpcap*> started;
  for (pcap_if_t* device = devices; device != nullptr; device = device->next) {
    if (!IsUsableDevice(device)) continue;
    if (!configured.empty() && configured != ToWide(device->name)) continue;

    MirelAdapterWinpcap* adapter = new MirelAdapterWinpcap(OpenLive(device->name), device->name, adapterOptions);
    if (!adapter->IsReady()) {
      ConsoleLine(
          FormatText(g_strings["ID_ERROR_7"], ToWide(device->description != nullptr ? device->description : "")));
      delete adapter;
      continue;
    }
    pcap_t* handle = adapter->CaptureHandle();
    if (pcap_datalink(handle) != DLT_EN10MB) {
      delete adapter;
      continue;
    }

    uint8_t mac[6] = {0};
    static const uint8_t kZero[6] = {0};
    if (adapter->GetPermanentMac(mac) && std::memcmp(mac, kZero, 6) != 0 && g_engine != nullptr) {
      g_engine->machineId += MachineIdCharacters(mac);
    }
    adapters.push_back(adapter);
    opened.push_back(adapter);
    started.push_back(adapter);
    adapter->friendlyName = DescriptionOrName(device);
    if (!configured.empty() && g_engine != nullptr) g_engine->captureAdapterName = adapter->friendlyName;
  }
  pcap_freealldevs(devices);

  if (adapters.empty()) {
    if (!configured.empty()) {
      // The configured device is gone or unusable: use every device instead,
      // and say so, or the user never learns that the setting did nothing.
      // Only the setting in memory is cleared; the file keeps it.
      ConsoleLine(L"zuvAdapter names \"" + configured +
                  L"\", which is missing or unusable: every interface is used for this run");
      g_config->adapter.clear();
      OpenDevices();
      return;
    }
    FatalText("ID_ERROR_6");
  }

  for (MirelAdapterWinpcap* adapter : started) adapter->StartCapture();
}

void AdapterSet::KeepOnly(MirelAdapter* adapter) {
  std::size_t i = 0;
  while (adapters.size() >= 2 && i < adapters.size()) {
    if (adapters[i] == adapter) {
      ++i;
    } else {
      adapters[i]->Close();
      adapters.erase(adapters.begin() + i);
    }
  }
  // Called for every forwarded frame: the name is copied only when it changes.
  if (g_engine != nullptr && g_engine->captureAdapterName != adapter->friendlyName) {
    g_engine->captureAdapterName = adapter->friendlyName;
  }
}

void AdapterSet::SendToAll(const uint8_t* data, uint32_t length) {
  if (length == 0) return;
  if (g_engine != nullptr) {
    g_engine->lanBytesWindow += length;
    g_engine->lanBytesMinute += length;
  }
  for (MirelAdapter* adapter : adapters) {
    if (injectBatchDepth > 0) {
      adapter->QueueFrame(data, length);
    } else {
      adapter->SendFrame(data, length);
    }
  }
}

void AdapterSet::EndInjectBatch() {
  if (injectBatchDepth == 0 || --injectBatchDepth > 0) return;
  for (MirelAdapter* adapter : adapters) adapter->FlushFrames();
}

std::wstring AdapterSet::MachineIdCharacters(const uint8_t mac[6]) {
  char text[9] = {0};
  if (Base64Encode(mac, 6, text, sizeof(text)) != 8) return std::wstring();
  std::wstring out(8, L' ');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(text[kMachineIdOrder[i]]);
  return out;
}

void ListCaptureDevices(std::vector<std::pair<std::wstring, std::wstring>>& out) {
  char errbuf[PCAP_ERRBUF_SIZE] = {0};
  pcap_if_t* devices = nullptr;
  int listed = 0;
  if (pcap_findalldevs(&devices, errbuf) != -1) {
    for (pcap_if_t* device = devices; device != nullptr; device = device->next) {
      if (!IsUsableDevice(device)) continue;
      out.emplace_back(ToWide(device->name), DescriptionOrName(device));
      ++listed;
    }
    pcap_freealldevs(devices);
  }
  if (listed == 0) ConsoleLine(g_strings["ID_ERROR_6"]);
}
