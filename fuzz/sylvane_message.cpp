// The Sylvane message handlers (links/sylvane/*Handlers.cpp, the secure
// login answer) on any messages a server could send: every message goes
// through the session's own splitter and SylvaneConnection::OnMessage, on a
// logged-in engine with a contact and a vector peer, whose session is
// connected (its lines are sent and taken by a sink on loopback) and whose
// UI event lines are checked.
//
// Input: one byte of set-up, then the stream of messages (each ended by
// 0x01, as the server sends them).
//   bit 0  UTF-8 mode
//   bit 1  a UI is attached (else private messages and invitations wait in
//          the backlog)
//   bit 2  the engine is in the vector "v1" (and "cy" is a peer there)
//   bit 3  the general chat opens by itself after the login
//   bit 4  debug mode (the vector joins are echoed as chat lines)
//   bit 5  the attached UI is the web UI
#include "FuzzSupport.h"
#include "engine/UiEventSink.h"
#include "links/sylvane/SylvaneText.h"

#include <string>

namespace {

// The engine's UI: checks every line it is handed.
class CheckingUi : public UiEventSink {
 public:
  void send_to_ui(const std::wstring& line) override {
    // 0x01 ends a line on the web UI's poll and the stream: no event line
    // may hold one, whatever the server sent.
    if (line.find(wchar_t(1)) != std::wstring::npos) std::abort();
    // An event is one line with its fields ended by ';'.
    if (line.empty() || line.back() != L';') std::abort();
    ++lines;
  }
  void notify_detach() override { attached = false; }
  uint8_t is_attached() override { return attached ? 1 : 0; }
  bool is_web_attached() override { return attached && webMode; }

  bool attached = false;
  bool webMode = false;
  std::size_t lines = 0;
};

struct Session {
  fuzz::FixedClock clock;
  fuzz::QuietHost host;
  NetworkLinks links;
  CheckingUi ui;
  fuzz::SylvaneSink sink;
  CZuvEngine* engine = nullptr;
  boost::asio::ip::udp::endpoint contact, peer;
  std::string persistPath;
};

Session& Setup() {
  static Session* s = [] {
    fuzz::EnterPrivateNetwork();
    fuzz::App();
    auto* session = new Session();
    session->engine = new CZuvEngine(&session->host, &session->clock, &session->links);
    g_engine = session->engine;
    g_uiHandler = &session->ui;
    session->contact = fuzz::SinkEndpoint();
    session->peer = fuzz::SinkEndpoint();
    session->persistPath = ToNarrow(g_config->configDir) + "zuvEnginePersist.txt";
    session->sink.Connect();
    return session;
  }();
  return *s;
}

// The same state before every input: a logged-in user "me" with the contact
// "al" (online at a loopback sink) and, in the vector, the peer "cy".
void Reset(Session& s, uint8_t flags) {
  CZuvEngine& e = *s.engine;
  g_config->utf8 = flags & 1;
  g_config->autoOpenChat = (flags >> 3) & 1;
  s.ui.attached = (flags >> 1) & 1;
  s.ui.webMode = (flags >> 5) & 1;
  std::remove(s.persistPath.c_str());
  e.userName = L"me";
  e.password = L"secret";
  e.attached = 1;
  e.debugMode = (flags >> 4) & 1;
  e.currentVector = (flags & 4) ? L"v1" : L"";
  e.vectorEvent.clear();
  e.savedMeshChat.clear();
  e.awaitMeshGreeting = 0;
  e.chatRoom.clear();
  e.chatMembers.clear();
  e.inviteBacklog.clear();
  e.adminPrivileges.clear();
  e.moderatorPrivileges.clear();
  e.syncedServerName.clear();
  e.ClearContacts();
  e.AddContact(L"al");
  e.SetContactOnline(L"al", L"127.0.0.1", s.contact.port());
  e.ClearArenaPeers();
  if (flags & 4) e.AddArenaPeer(L"cy", L"127.0.0.1", s.peer.port());
  e.localConsoles.clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Session& s = Setup();
  Reset(s, data[0]);
  ++data;
  --size;

  SylvaneFramer framer;
  framer.Feed(reinterpret_cast<const char*>(data), size, [](const std::string& message) {
    if (!g_sylvane) std::abort();
    g_sylvane->OnMessage(message);
    return true;
  });

  // The engine keeps its bounds whatever the server sends.
  CZuvEngine& e = *s.engine;
  if (e.inviteBacklog.size() > CZuvEngine::kInviteBacklogLimit) std::abort();
  if (!g_sylvane || !g_sylvane->IsConnected()) std::abort();
  // The lines the handlers sent leave; the sink takes them.
  fuzz::RunReady();
  s.sink.Drain();
  fuzz::RunReady();
  return 0;
}
