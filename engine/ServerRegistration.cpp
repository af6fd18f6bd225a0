// Registration with the Sylvane servers: a UDP line from the peer socket to
// every server (or the one the command line names), the servers' answers on
// the same socket, the attach to the first that is available, and the engine
// status line once the session is up.
#include "app/CZuvApp.h"
#include "app/SylvaneServer.h"
#include "app/UserConfig.h"
#include "base/TextHelpers.h"
#include "engine/CZuvEngine.h"
#include "engine/PeerTransport.h"

#include <limits>

namespace {

const std::vector<SylvaneServer*>& Servers() {
  static const std::vector<SylvaneServer*> none;
  return g_app ? g_app->sylvaneServers : none;
}

}  // namespace

void CZuvEngine::RegisterWithServers() {
  const std::wstring& preferred = g_config ? g_config->preferredSylvane : std::wstring();
  // Behind port translation the server reports the port it saw; 0 asks it to.
  uint32_t announcedPort = g_config && g_config->pat ? 0 : configuredPort;
  std::string text = ToNarrow(FormatText(std::wstring(L"ZUV_SYLVANE_REGISTER;%1%;%2%;;0;"), userName, announcedPort));
  for (SylvaneServer* server : Servers()) {
    if (!preferred.empty() && preferred != server->id) continue;
    server->registerSentAt = Now();
    if (p2p) p2p->send_to_peer(server->udpEndpoint, text.data(), uint32_t(text.size()));
  }
}

void CZuvEngine::OnServerReply(const std::vector<std::string>& fields, const boost::asio::ip::udp::endpoint& from,
                               bool unavailable) {
  if (fields.size() < 2) return;
  for (SylvaneServer* server : Servers()) {
    if (server->udpEndpoint != from) continue;
    if (unavailable) {
      server->replyOrder = -1;
    } else {
      server->replyOrder = serverReplyCounter++;
    }
    // A server that answers without having been asked in this run keeps the
    // ping time it had.
    if (server->registerSentAt) {
      long long ms = ElapsedMs(*server->registerSentAt, Now());
      if (ms < 0) ms = 0;
      server->pingMs = uint32_t(std::min<long long>(ms, std::numeric_limits<uint32_t>::max()));
    }
    if (unavailable || attachedServer || server == passedOverServer) continue;

    attachedServer = server;
    if (fields.size() > 3 && fields[3] == "UTF8" && g_config) g_config->utf8 = 1;
    publicAddress = ToWide(fields[1]);
    if (configuredPort != 0) {
      publicPort = configuredPort;
    } else {
      // A reply without a port, or with no port number in it, leaves 0.
      int port = fields.size() > 2 ? ToInt(fields[2], 0) : 0;
      publicPort = port > 0 && port <= 65535 ? uint32_t(port) : 0;
    }
    requeryTimer.Stop();
    BeginAttach();
  }
}

void CZuvEngine::SendEngineStatus() {
  std::wstring list;
  for (const SylvaneServer* server : Servers()) {
    if (server->pingMs > 0) list += FormatText(std::wstring(L"%1%=%2%/"), server->id, server->pingMs);
  }
  SendToSylvane(FormatText(std::wstring(L"ZUV_ENGINE_STATUS;%1%;%2%;%3%"), std::wstring(L"Linux ARM"),
                           g_app ? g_app->version : std::wstring(), list));
}
