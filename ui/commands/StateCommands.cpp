// The session state replay for a UI that has just attached, and the metrics
// line of its status display.
#include "app/CZuvApp.h"
#include "app/LocalisedTexts.h"
#include "app/UserConfig.h"
#include "base/TextHelpers.h"
#include "engine/AdapterSet.h"
#include "engine/CZuvEngine.h"
#include "ui/UiCommand.h"
#include "ui/_uihandler.h"

namespace {

const wchar_t kNoCredentials[] = L"ZUV_CLIENT_NOT_LOGGED_IN;;;0;";

}  // namespace

bool _uihandler::ui_may_see_credentials() const {
  if (!attachment.attached) return false;
  // Whoever polls the web queue has passed the web server's Basic
  // authentication, which it asks for whenever the HTTP password is set.
  if (attachment.webMode) return g_config && !g_config->httpPassword.empty();
  if (attachment.streamMode) {
    if (!stream || !stream->open) return false;
    boost::system::error_code ec;
    boost::asio::ip::tcp::endpoint remote = stream->socket.remote_endpoint(ec);
    return !ec && is_loopback(remote.address());
  }
  return is_loopback(attachment.uiEndpoint.address());
}

void _uihandler::on_getstate(UiCommand&) {
  CZuvEngine* engine = g_engine;
  if (!engine) return;

  if (engine->IsLoggedIn()) {
    send_to_ui(L"ZUV_CLIENT_LOGGED_IN;");
    send_format_to_ui(std::wstring(L"ZUV_CLIENT_CODEPAGE;%u;"), g_config ? g_config->codepage : 0);
    send_format_to_ui(std::wstring(L"ZUV_CLIENT_SESSION_KEY;%1%;"), engine->sessionKey);
    send_status(LocalisedText("ID_STATUS_ONLINE"));
    send_format_to_ui(std::wstring(L"ZUV_CLIENT_USER_DATA;%s;"), engine->userName);
    send_format_to_ui(std::wstring(L"ZUV_CLIENT_ARENA_STATUS;%d;%d;"), engine->arenaStatus, engine->arenaStatus2);
    const bool inVector = !engine->currentVector.empty();
    if (inVector && !engine->vectorEvent.empty()) send_to_ui(engine->vectorEvent);
    send_to_ui(inVector ? L"ZUV_CLIENT_CONNECTED_ARENA;" : L"ZUV_CLIENT_CONNECTED_MESSENGER;");
    send_format_to_ui(std::wstring(L"ZUV_CLIENT_CHATMODE;%s;"), engine->chatRoom);
    for (const std::wstring& member : engine->chatMembers) {
      send_format_to_ui(std::wstring(L"ZUV_CLIENT_JOINS_CHAT;%s;%s;"), engine->chatRoom, member);
    }
    if (!engine->savedMeshChat.empty()) send_to_ui(engine->savedMeshChat);
    send_format_to_ui(std::wstring(L"ZUV_CLIENT_ADMIN_PRIVILEGES;%s;"), engine->adminPrivileges);
    send_format_to_ui(std::wstring(L"ZUV_CLIENT_MODERATOR_PRIVILEGES;%s;"), engine->moderatorPrivileges);
    for (const auto& entry : engine->contacts) {
      CZuvMessengerItem& contact = *entry.second;
      send_format_to_ui(std::wstring(L"ZUV_CLIENT_ADD_CONTACT;%s;"), contact.name);
      if (contact.IsOnline()) {
        send_format_to_ui(std::wstring(L"ZUV_CLIENT_CONTACT_ONLINE;%s;"), contact.name);
        // The UI now knows no vector for the contact: its next ping reply
        // differs from this and is reported as a vector change.
        contact.vector = L"_unknown_";
      }
    }
    if (inVector) {
      for (const auto& entry : engine->arenaPeers) {
        send_format_to_ui(std::wstring(L"ZUV_CLIENT_JOINS_VECTOR;%s;"), entry.second->name);
      }
      for (const auto& entry : engine->arenaPeers) {
        const CZuvArenaItem& peer = *entry.second;
        if (!peer.lastPingReply) continue;
        send_format_to_ui(std::wstring(L"ZUV_CLIENT_ARENA_PING;%s;%d;%d;%d;%s;"), peer.name, peer.pingMs,
                          peer.peerStatus, peer.peerStatus2, peer.peerText);
      }
    }
    // The waiting private messages and invitations leave the backlog only
    // once an attached UI has been sent them (a stream UI that is closed
    // while they are written has not).
    if (attachment.attached) {
      for (const std::string& line : engine->inviteBacklog) send_narrow(line);
      if (attachment.attached) engine->ClearInviteBacklog();
    }
  } else {
    const bool autoLogin = g_config && g_config->autoLogin != 0 && !g_config->skipAutoLogin;
    if (autoLogin && ui_may_see_credentials()) {
      send_format_to_ui(std::wstring(L"ZUV_CLIENT_NOT_LOGGED_IN;%s;%s;1;"), g_config->username, g_config->password);
    } else {
      send_to_ui(kNoCredentials);
    }
  }

  for (uint64_t mac : engine->localConsoles) {
    send_format_to_ui(std::wstring(L"ZUV_CLIENT_LOCAL_DEVICE;%s;"), FormatMacKey(mac));
  }
  for (uint64_t mac : engine->dhcpFailures) {
    send_format_to_ui(std::wstring(L"ZUV_CLIENT_DHCP_FAILURE;%s;"), FormatMacKey(mac));
  }
}

void _uihandler::on_get_metrics(UiCommand&) {
  const CZuvEngine* engine = g_engine;
  if (!engine) return;
  const std::wstring libpcap = LocalisedText("ID_CONFIG_LIBPCAP");
  const std::wstring oneAdapter = g_adapters && g_adapters->adapters.size() == 1 ? L"1" : L"0";
  // The engine counts no bytes it sends to the Sylvane server.
  const uint32_t none = 0;
  send_format_to_ui(std::wstring(L"ZUV_CLIENT_METRICS;%s;%s;%s;%d;%s;%s/%s;Team Mirel;%s;%s;%d;%d;%d;%d;%d;%d;%s;%d;"
                                 L"%d;%d;%d;%d;%s;"),
                    engine->syncedServerName, engine->reachability, engine->publicAddress, engine->publicPort,
                    g_app ? g_app->version : std::wstring(), std::wstring(L"Linux"), libpcap,
                    engine->captureAdapterName, oneAdapter, engine->peerBytesOut.last, engine->peerBytesIn.last, none,
                    engine->sylvaneChatBytesIn.last, none, engine->sylvaneBytesIn.last, libpcap, none,
                    engine->broadcastFromPeers.last, engine->broadcastToPeers.last, engine->unicastFromPeers.last,
                    engine->unicastToPeers.last, std::wstring());
}
