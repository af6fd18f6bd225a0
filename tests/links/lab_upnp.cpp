// Lab helper: an engine started in the namespace this program runs in, so its
// UPnP search leaves on that namespace's network, and SSDP answers handed to
// its UPnP mapping (which the peer socket itself gives to the tunnel frames).
// Options: --config-dir DIR (the engine's configuration directory).
// Lines out:
//   PEERPORT <port>   the bound peer port
//   READY
// Commands in (one per line), each answered by one line:
//   answer <hex>      -> ANSWERED   (on_ssdp_response with these bytes)
//   seen              -> SEEN <n>   (locations taken so far)
//   q                 -> the application's stop sequence, then STOPPED
#include "app/CZuvApp.h"
#include "app/LocalisedTexts.h"
#include "app/UserConfig.h"
#include "base/Console.h"
#include "base/TextHelpers.h"
#include "engine/CZuvEngine.h"
#include "engine/PeerMessage.h"
#include "lab/LabAppParts.h"
#include "lab/LabSupport.h"
#include "links/NetworkLinks.h"
#include "links/_p2p.h"

#include <boost/asio/executor_work_guard.hpp>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::string configDir = "/tmp/";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--config-dir") configDir = std::string(argv[i + 1]) + "/";
  }
  {
    CZuvApp app(std::make_unique<LabAppParts>());
    app.SetVersion();
    g_strings["ID_ERROR_6"] = L"Test ID_ERROR_6: no usable network adapter";
    g_strings["ID_ERROR_7"] = L"Test ID_ERROR_7: cannot open adapter '%1%'";
    g_strings["ID_ERROR_14"] = L"Test ID_ERROR_14: cannot list network adapters";
    g_config->configDir = ToWide(configDir);
    g_config->p2pPort = 0;

    auto work = boost::asio::make_work_guard(g_ioService);
    g_threads.create_thread(&RunIoService);
    lab::OnIoThread([] {
      static NetworkLinks links;
      g_engine = new CZuvEngine(nullptr, nullptr, &links);
      g_engine->Start();
    });
    ConsoleLine("PEERPORT " + std::to_string(g_config->boundP2pPort));
    ConsoleLine("READY");

    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string command, argument;
      in >> command >> argument;
      if (command == "q") break;
      if (command == "answer") {
        std::vector<uint8_t> bytes = lab::Unhex(argument);
        lab::OnIoThread([&] {
          // As in the transport's receive slot: the bytes, then a 0.
          std::vector<char> slot(bytes.begin(), bytes.end());
          slot.push_back('\0');
          const boost::asio::ip::udp::endpoint from(boost::asio::ip::make_address_v4("198.18.40.1"), 1900);
          PeerMessage message(slot.data(), uint32_t(bytes.size()), from);
          _p2p::Of(g_engine->p2p)->on_ssdp_response(&message);
        });
        ConsoleLine("ANSWERED");
      } else if (command == "seen") {
        std::size_t n = 0;
        lab::OnIoThread([&] { n = g_config->upnpLocationsSeen.size(); });
        ConsoleLine("SEEN " + std::to_string(n));
      } else {
        ConsoleLine("UNKNOWN " + line);
      }
    }
  }
  ConsoleLine("STOPPED");
  return 0;
}
