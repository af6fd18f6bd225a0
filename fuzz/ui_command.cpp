// The UI command table (_uihandler::dispatch and ui/commands/*.cpp) on any
// command lines, as they arrive over each transport: datagrams (UTF-8, ';'
// between fields, from the attached UI's endpoint or from another one), the
// stream (bytes as characters, TAB between fields) and the web command route
// (TAB between fields). Behind it a real UI server whose events reach a
// datagram UI, the web queue or a stream client on loopback, a logged-in
// engine with a contact and a vector peer, a Sylvane session that is
// connected (its lines go to a sink on loopback) and the engine database.
//
// Input: one byte of set-up, then command lines ended by '\n' (at most 64).
//   bits 0-1  the transport: datagram from the attached UI's endpoint,
//             datagram from another endpoint, stream, web
//   bits 2-3  the UI attached before: none, a datagram UI, the web UI, a
//             stream UI
//   bit 4     commands are taken from remote hosts (acceptRemote)
//   bit 5     an HTTP password is set
//   bit 6     automatic login is configured (user and password)
//   bit 7     the engine is logged in and in the vector "v1"
#include "FuzzSupport.h"
#include "base/Utf8Units.h"
#include "engine/EngineDatabase.h"
#include "ui/DatabaseWorker.h"
#include "ui/UiCommand.h"
#include "ui/_uihandler.h"

#include <chrono>
#include <string>
#include <thread>

namespace {

// The configured password: it reaches a web UI only while the web server
// asks for the HTTP password.
const wchar_t kConfiguredPassword[] = L"Pw-7f3a";

struct Commands {
  fuzz::FixedClock clock;
  fuzz::QuietHost host;
  NetworkLinks links;
  fuzz::SylvaneSink sylvane;
  CZuvEngine* engine = nullptr;
  _uihandler* ui = nullptr;
  // The datagram UI, another sender, and the contact's and peer's engines.
  boost::asio::ip::udp::endpoint uiEndpoint, stranger, contact, peer;
  int uiSocket = -1;
  int stream = -1;
};

int LoopbackUdpSocket(boost::asio::ip::udp::endpoint& endpoint) {
  uint16_t port = 0;
  const int fd = lab::LoopbackSocket(SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, &port);
  if (fd < 0) std::abort();
  endpoint = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), port);
  return fd;
}

// A stream UI client on loopback, accepted by the UI server (which attaches
// it).
void ConnectStream(Commands& c) {
  if (c.stream >= 0) close(c.stream);
  c.stream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(c.ui->stream_port());
  if (c.stream < 0 || connect(c.stream, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) std::abort();
  fcntl(c.stream, F_SETFL, fcntl(c.stream, F_GETFL) | O_NONBLOCK);
  c.ui->attachment.streamMode = 0;
  if (!fuzz::RunUntil([&] { return c.ui->attachment.streamMode != 0; })) std::abort();
}

// Takes what arrived on a socket; false when the other side closed it.
bool Drain(int fd) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

Commands& Setup() {
  static Commands* s = [] {
    fuzz::EnterPrivateNetwork();
    fuzz::App();
    auto* c = new Commands();
    g_config->uiClose = 0;
    g_strings["ID_STATUS_UI_ATTACHED"] = L"attached";
    g_strings["ID_STATUS_QUERYING"] = L"querying";
    c->engine = new CZuvEngine(&c->host, &c->clock, &c->links);
    g_engine = c->engine;
    c->engine->OpenDatabase();
    if (!g_db) std::abort();
    c->ui = new _uihandler(0, 0, 0);
    g_uiHandler = c->ui;
    fuzz::DetachOnLogout();
    c->uiSocket = LoopbackUdpSocket(c->uiEndpoint);
    close(LoopbackUdpSocket(c->stranger));
    c->contact = fuzz::SinkEndpoint();
    c->peer = fuzz::SinkEndpoint();
    c->sylvane.Connect();
    ConnectStream(*c);
    return c;
  }();
  return *s;
}

void Reset(Commands& c, uint8_t flags) {
  // A stream client the server closed (a command's events overflowed it)
  // is replaced.
  if (!Drain(c.stream)) ConnectStream(c);
  _uihandler& ui = *c.ui;
  const int before = (flags >> 2) & 3;
  ui.attachment.attached = before != 0;
  ui.attachment.webMode = before == 2;
  ui.attachment.streamMode = before == 3;
  ui.attachment.datagramUi = before == 1;
  ui.attachment.uiEndpoint = c.uiEndpoint;
  ui.lastDiscoverReply.reset();
  g_webQueue->clear();
  g_config->acceptRemote = (flags >> 4) & 1;
  g_config->httpPassword = (flags & 0x20) ? L"pw" : L"";
  g_config->autoLogin = (flags >> 6) & 1;
  g_config->skipAutoLogin = 0;
  g_config->username = L"me";
  g_config->password = kConfiguredPassword;
  g_config->webUiUpdateNeeded = 0;

  CZuvEngine& e = *c.engine;
  const bool loggedIn = flags & 0x80;
  e.userName = L"me";
  e.password = L"secret";
  e.attached = loggedIn ? 1 : 0;
  e.syncedServerName = loggedIn ? L"fuzz" : L"";
  e.currentVector = loggedIn ? L"v1" : L"";
  e.vectorEvent = loggedIn ? L"ZUV_CLIENT_VECTOR;v1;Vector one;" : L"";
  e.chatRoom = loggedIn ? L"v1" : L"";
  e.chatMembers = {L"al"};
  e.inviteBacklog = {"ZUV_CLIENT_PM_BACKLOG;al;hello;"};
  e.debugMode = 0;
  e.ClearContacts();
  e.AddContact(L"al");
  e.SetContactOnline(L"al", L"127.0.0.1", c.contact.port());
  e.AddContact(L"bo");
  e.ClearArenaPeers();
  e.AddArenaPeer(L"cy", L"127.0.0.1", c.peer.port());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Commands& c = Setup();
  const uint8_t flags = data[0];
  Reset(c, flags);
  const int transport = flags & 3;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::size_t start = 0;
  for (int lines = 0; start < text.size() && lines < 64; ++lines) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    UiCommand* command = nullptr;
    if (transport <= 1) {
      std::wstring units;
      if (!_uihandler::DatagramCommandText(line.data(), std::min(line.size(), _uihandler::kDatagramSize + 1), units)) {
        continue;
      }
      command = new UiCommand(units, transport == 0 ? c.uiEndpoint : c.stranger);
    } else if (transport == 2) {
      _uihandler::TakeStreamCommands(line + '\x01', [&command](const std::wstring& l) {
        command = new UiCommand(l);
        return false;
      });
    } else {
      std::wstring units;
      if (!Utf8ToUnits(line, units)) continue;
      command = new UiCommand(units);
    }
    c.ui->dispatch(command);
    // A database statement runs on a thread of its own: each one ends, and
    // its answer is delivered, before the next command, so that an input
    // runs the same way every time.
    while (c.ui->databaseWorker.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fuzz::RunReady();
    if (g_webQueue->size() > WebServer::kWebQueueLimit || g_webQueue->bytes() > WebServer::kWebQueueByteLimit) {
      std::abort();
    }
  }

  if (g_config->httpPassword.empty() && text.find(ToNarrow(kConfiguredPassword)) == std::string::npos) {
    for (const std::wstring& line : *g_webQueue) {
      if (line.find(kConfiguredPassword) != std::wstring::npos) {
        std::fprintf(stderr, "the configured password went to a web UI without the HTTP password\n");
        std::abort();
      }
    }
  }

  // Events, Sylvane lines and datagrams leave; the sinks take them.
  fuzz::RunReady();
  Drain(c.uiSocket);
  c.sylvane.Drain();
  fuzz::RunReady();
  return 0;
}
