// Lab helper: an engine with its peer socket and the capture adapters of the
// namespace it runs in, whose peers this program plays itself: each peer is
// a UDP socket on 127.0.0.1 of the namespace (loopback is never captured).
// The consoles are played by the test on the far ends of the veth pairs.
// Lines out:
//   ADAPTER <device>       one per opened adapter
//   ENGINEPORT <port>      the engine's peer port on 127.0.0.1
//   READY
//   Found local console: ...   (the engine's own console lines)
// Commands in (one per line), each answered by one line:
//   peer <p>                    -> PEER <p> <port>      (a new peer socket)
//   contact <name> <p>          -> CONTACT <name>       (online contact at peer <p>)
//   arena <name> <p>            -> ARENA <name>         (vector peer at peer <p>)
//   vector <name>               -> VECTOR <name>        (the current vector; empty: messenger mode)
//   send <p> <hex>              -> SENT <p>             (a datagram from peer <p> to the engine)
//   burst <p> <hex>...          -> SENT <p> <count>     (datagrams from peer <p>, sent while the
//                                                        I/O thread is held, so it takes them in batches)
//   recv <p> <milliseconds>     -> DATAGRAM <p> <hex> | NONE <p>
//   adapters                    -> ADAPTERS <devices...>
//   devices <name>              -> DEVICES <name> <contact MACs...> | <vector peer MACs...>
//   counters                    -> COUNTERS <to: unicast broadcast> <from: unicast broadcast>
//   q                           -> the application's stop sequence, then STOPPED
// Options: --holdoff-done (the engine started 5 seconds ago, so frames pass
// at once).
#include "app/CZuvApp.h"
#include "app/LocalisedTexts.h"
#include "app/UserConfig.h"
#include "base/Console.h"
#include "base/TextHelpers.h"
#include "engine/AdapterSet.h"
#include "engine/CZuvEngine.h"
#include "engine/MirelAdapterWinpcap.h"
#include "fakes/UdpProbe.h"
#include "lab/LabAppParts.h"
#include "lab/LabSupport.h"
#include "links/NetworkLinks.h"
#include "links/_p2p.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using lab::Hex;
using lab::OnIoThread;

std::string Unhex(const std::string& text) {
  std::vector<uint8_t> bytes = lab::Unhex(text);
  return std::string(bytes.begin(), bytes.end());
}

std::string Macs(const std::set<uint64_t>& devices) {
  std::string out;
  for (uint64_t key : devices) out += " " + ToNarrow(FormatMacKey(key));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool holdoffDone = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--holdoff-done") holdoffDone = true;
  }

  std::map<std::string, std::unique_ptr<UdpProbe>> peers;
  {
    CZuvApp app(std::make_unique<LabAppParts>());
    g_strings["ID_ERROR_6"] = L"Test ID_ERROR_6: no usable network adapter";
    g_strings["ID_ERROR_7"] = L"Test ID_ERROR_7: cannot open adapter '%1%'";
    g_strings["ID_ERROR_14"] = L"Test ID_ERROR_14: cannot list network adapters";
    app.ReadServerConfig(lab::kConsolePrefixes);
    g_config->p2pPort = 0;

    auto work = boost::asio::make_work_guard(g_ioService);
    g_threads.create_thread(&RunIoService);

    uint16_t enginePort = 0;
    OnIoThread([&] {
      static NetworkLinks links;
      g_engine = new CZuvEngine(nullptr, nullptr, &links);
      if (holdoffDone) g_engine->startedAt -= std::chrono::seconds(5);
      enginePort = _p2p::Of(g_engine->p2p)->LocalPort();
      g_engine->UseAdapters(std::make_unique<AdapterSet>());
      g_adapters->OpenAll();
      for (MirelAdapter* a : g_adapters->adapters) {
        ConsoleLine("ADAPTER " + static_cast<MirelAdapterWinpcap*>(a)->deviceName);
      }
    });
    const boost::asio::ip::udp::endpoint engine(boost::asio::ip::address_v4::loopback(), enginePort);
    ConsoleLine("ENGINEPORT " + std::to_string(enginePort));
    ConsoleLine("READY");

    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string command, a, b;
      in >> command >> a >> b;
      if (command == "q") break;
      if (command == "peer") {
        peers[a] = std::make_unique<UdpProbe>();
        ConsoleLine("PEER " + a + " " + std::to_string(peers[a]->Endpoint().port()));
      } else if ((command == "contact" || command == "arena") && peers.count(b)) {
        const uint16_t port = peers[b]->Endpoint().port();
        OnIoThread([&] {
          if (command == "contact") {
            g_engine->AddContact(ToWide(a));
            g_engine->SetContactOnline(ToWide(a), L"127.0.0.1", port);
          } else {
            g_engine->AddArenaPeer(ToWide(a), L"127.0.0.1", port);
          }
        });
        ConsoleLine((command == "contact" ? "CONTACT " : "ARENA ") + a);
      } else if (command == "vector") {
        OnIoThread([&] { g_engine->currentVector = ToWide(a); });
        ConsoleLine("VECTOR " + a);
      } else if (command == "send" && peers.count(a)) {
        peers[a]->SendTo(engine, Unhex(b));
        ConsoleLine("SENT " + a);
      } else if (command == "burst" && peers.count(a)) {
        std::vector<std::string> datagrams{b};
        for (std::string hex; in >> hex;) datagrams.push_back(hex);
        // The I/O thread's handler owns what it uses: it may still be
        // inside set_value when this thread has gone on.
        auto held = std::make_shared<std::promise<void>>();
        std::promise<void> release;
        std::future<void> heldDone = held->get_future();
        std::shared_future<void> released = release.get_future().share();
        boost::asio::post(g_ioService, [held, released] {
          held->set_value();
          released.wait();
        });
        heldDone.wait();
        for (const std::string& hex : datagrams) peers[a]->SendTo(engine, Unhex(hex));
        release.set_value();
        ConsoleLine("SENT " + a + " " + std::to_string(datagrams.size()));
      } else if (command == "recv" && peers.count(a)) {
        std::string datagram;
        if (peers[a]->Receive(datagram, std::stoi(b.empty() ? "5000" : b))) {
          ConsoleLine("DATAGRAM " + a + " " + Hex(datagram));
        } else {
          ConsoleLine("NONE " + a);
        }
      } else if (command == "adapters") {
        OnIoThread([&] {
          std::string out = "ADAPTERS";
          for (MirelAdapter* m : g_adapters->adapters) out += " " + static_cast<MirelAdapterWinpcap*>(m)->deviceName;
          ConsoleLine(out);
        });
      } else if (command == "devices") {
        OnIoThread([&] {
          std::string out = "DEVICES " + a;
          if (auto contact = g_engine->FindContact(ToWide(a))) out += Macs(contact->devices.Keys());
          out += " |";
          if (auto peer = g_engine->FindArenaPeer(ToWide(a))) out += Macs(peer->devices.Keys());
          ConsoleLine(out);
        });
      } else if (command == "counters") {
        OnIoThread([&] {
          CZuvEngine* e = g_engine;
          std::ostringstream out;
          out << "COUNTERS " << e->unicastToPeers.current << " " << e->broadcastToPeers.current << " "
              << e->unicastFromPeers.current << " " << e->broadcastFromPeers.current;
          ConsoleLine(out.str());
        });
      } else {
        ConsoleLine("UNKNOWN " + line);
      }
    }
    peers.clear();
  }
  ConsoleLine("STOPPED");
  return 0;
}
