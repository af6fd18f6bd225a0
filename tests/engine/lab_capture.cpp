// Lab helper: opens the capture adapters of the namespace it runs in, as the
// engine does at start, and drives them from standard input. Lines out:
//   ADAPTER <device> <friendlyName>     one per opened adapter, in order
//   MACHINEID <id>  CAPTURENAME <name>  CONFIGADAPTER <setting>
//   READY                               capture threads are running
//   FRAME <device> <caplen> <hex>       each frame reaching ProcessFrame (--print-frames)
// Commands in (one per line):
//   keeponly <device>   -> KEPT <devices left...> / CAPTURENAME <name>
//   ended <device>...   -> ENDED <devices...> once their capture threads left the loop
//   count               -> COUNT <device> <frames> ... (frames seen per adapter)
//                          POOL <buffers in use>
//   send <hex>          -> SENT <length> <lanBytesWindow> <lanBytesMinute>
//   q                   -> the application's stop sequence, then STOPPED
// Options: --adapter <name> (the adapter setting), --perm-mac <device>=<12 hex>
// (stands in for the ethtool permanent address), --print-frames,
// --slow-frames <microseconds> (a slow classifier), --list (print
// ListCaptureDevices as DEVICE <name>|<description>, LISTED <n>, and end),
// --no-texts (leave the localised texts unloaded).
#include "app/CZuvApp.h"
#include "app/LocalisedTexts.h"
#include "app/UserConfig.h"
#include "base/Console.h"
#include "base/TextHelpers.h"
#include "engine/AdapterSet.h"
#include "engine/CZuvEngine.h"
#include "engine/MirelAdapterWinpcap.h"
#include "engine/PacketPool.h"
#include "lab/LabAppParts.h"
#include "lab/LabSupport.h"
#include "links/NetworkLinks.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using lab::Hex;
using lab::OnIoThread;
using lab::Unhex;

void LoadTestTexts() {
  g_strings["ID_ERROR_6"] = L"Test ID_ERROR_6: no usable network adapter";
  g_strings["ID_ERROR_7"] = L"Test ID_ERROR_7: cannot open adapter '%1%'";
  g_strings["ID_ERROR_14"] = L"Test ID_ERROR_14: cannot list network adapters";
}

}  // namespace

int main(int argc, char** argv) {
  std::string adapterSetting;
  std::map<std::string, std::vector<uint8_t>> permanentMacs;
  bool printFrames = false, list = false, texts = true;
  long slowMicros = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--adapter" && hasValue) {
      adapterSetting = argv[++i];
    } else if (arg == "--perm-mac" && hasValue) {
      std::string value = argv[++i];
      std::size_t eq = value.find('=');
      permanentMacs[value.substr(0, eq)] = Unhex(value.substr(eq + 1));
    } else if (arg == "--print-frames") {
      printFrames = true;
    } else if (arg == "--slow-frames" && hasValue) {
      slowMicros = std::stol(argv[++i]);
    } else if (arg == "--list") {
      list = true;
    } else if (arg == "--no-texts") {
      texts = false;
    }
  }

  std::vector<MirelAdapterWinpcap*> opened;
  std::map<MirelAdapterWinpcap*, uint64_t> frameCounts;  // I/O thread only
  {
    CZuvApp app(std::make_unique<LabAppParts>());
    if (texts) LoadTestTexts();
    g_config->adapter = ToWide(adapterSetting);

    if (list) {
      std::vector<std::pair<std::wstring, std::wstring>> devices;
      ListCaptureDevices(devices);
      for (const auto& d : devices) ConsoleLine(L"DEVICE " + d.first + L"|" + d.second);
      ConsoleLine("LISTED " + std::to_string(devices.size()));
      return 0;
    }

    AdapterOptions options;
    if (!permanentMacs.empty()) {
      options.permanentMacSource = [permanentMacs](const std::string& device, uint8_t* mac) {
        auto it = permanentMacs.find(device);
        if (it == permanentMacs.end() || it->second.size() != 6) return false;
        std::memcpy(mac, it->second.data(), 6);
        return true;
      };
    }
    options.frameObserver = [&](MirelAdapterWinpcap* adapter, const uint8_t* data, uint32_t length) {
      ++frameCounts[adapter];
      if (printFrames) {
        ConsoleLine("FRAME " + adapter->deviceName + " " + std::to_string(length) + " " + Hex(data, length));
      }
      if (slowMicros > 0) std::this_thread::sleep_for(std::chrono::microseconds(slowMicros));
    };

    auto work = boost::asio::make_work_guard(g_ioService);
    g_threads.create_thread(&RunIoService);

    OnIoThread([&] {
      static NetworkLinks links;
      g_engine = new CZuvEngine(nullptr, nullptr, &links);
      g_engine->UseAdapters(std::make_unique<AdapterSet>(options));
      g_adapters->OpenAll();
      for (MirelAdapter* a : g_adapters->adapters) {
        auto* adapter = static_cast<MirelAdapterWinpcap*>(a);
        opened.push_back(adapter);
        ConsoleLine(L"ADAPTER " + ToWide(adapter->deviceName) + L" " + adapter->friendlyName);
      }
      ConsoleLine(L"MACHINEID " + g_engine->machineId);
      ConsoleLine(L"CAPTURENAME " + g_engine->captureAdapterName);
      ConsoleLine(L"CONFIGADAPTER " + g_config->adapter);
    });
    ConsoleLine("READY");

    auto find = [&](const std::string& name) -> MirelAdapterWinpcap* {
      for (MirelAdapterWinpcap* a : opened) {
        if (a->deviceName == name) return a;
      }
      return nullptr;
    };

    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string command;
      in >> command;
      if (command == "q") break;
      if (command == "keeponly") {
        std::string name;
        in >> name;
        MirelAdapterWinpcap* adapter = find(name);
        if (adapter == nullptr) {
          ConsoleLine("NO ADAPTER " + name);
          continue;
        }
        OnIoThread([&] {
          g_adapters->KeepOnly(adapter);
          std::string left = "KEPT";
          for (MirelAdapter* a : g_adapters->adapters) left += " " + static_cast<MirelAdapterWinpcap*>(a)->deviceName;
          ConsoleLine(left);
          ConsoleLine(L"CAPTURENAME " + g_engine->captureAdapterName);
        });
      } else if (command == "ended") {
        std::vector<MirelAdapterWinpcap*> waiting;
        std::string name, names;
        while (in >> name) {
          if (MirelAdapterWinpcap* a = find(name)) waiting.push_back(a);
          names += " " + name;
        }
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool all = false;
        while (!all && std::chrono::steady_clock::now() < end) {
          all = true;
          for (MirelAdapterWinpcap* a : waiting) all = all && !a->IsCapturing() && !a->IsReady();
          if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ConsoleLine((all ? "ENDED" : "STILL RUNNING") + names);
      } else if (command == "count") {
        OnIoThread([&] {
          std::string out = "COUNT";
          for (MirelAdapterWinpcap* a : opened) out += " " + a->deviceName + " " + std::to_string(frameCounts[a]);
          ConsoleLine(out);
          int busy = 0;
          for (PacketBuffer* b : g_packetPool.buffers) busy += b->inUse.load() != 0 ? 1 : 0;
          ConsoleLine("POOL " + std::to_string(busy));
        });
      } else if (command == "send") {
        std::string hex;
        in >> hex;
        std::vector<uint8_t> frame = Unhex(hex);
        OnIoThread([&] {
          g_adapters->SendToAll(frame.data(), static_cast<uint32_t>(frame.size()));
          ConsoleLine("SENT " + std::to_string(frame.size()) + " " + std::to_string(g_engine->lanBytesWindow) + " " +
                      std::to_string(g_engine->lanBytesMinute));
        });
      }
    }
    // Leaving the scope runs the application's stop sequence with the capture
    // threads still running (and possibly flooded).
  }
  ConsoleLine("STOPPED");
  return 0;
}
