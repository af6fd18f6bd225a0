#include "ui/_uihandler.h"

#include "app/CZuvApp.h"
#include "app/Console.h"
#include "app/LocalisedTexts.h"
#include "app/UserConfig.h"
#include "ui/UiCommand.h"
#include "ui/WebConnection.h"
#include "app/Utf8Units.h"

#include <boost/asio/write.hpp>

#include <utility>

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

std::map<std::wstring, UiCommandHandler> g_uiCommandHandlers;
std::deque<std::wstring> g_webQueue;
asio::steady_timer* g_webPollTimer = nullptr;

namespace {

const wchar_t kAttachLine[] = L"ZUV_CLIENT_ATTACH;";
const wchar_t kDetachLine[] = L"ZUV_CLIENT_DETACH;";
const long long kDiscoverHoldOffMs = 2000;
const auto kAcceptRetryDelay = std::chrono::milliseconds(100);

// A localised text; an identifier the texts do not define reads as empty.
std::wstring Text(const char* id) {
  auto it = g_strings.find(id);
  return it == g_strings.end() ? std::wstring() : it->second;
}

std::wstring AddressText(const udp::endpoint& endpoint) { return ToWide(endpoint.address().to_string()); }

// The commands in the order the constructor enters them; a name that is in
// the table already keeps its handler.
const std::pair<const wchar_t*, void (_uihandler::*)(UiCommand&)> kCommands[] = {
    {L"ZUV_CLIENT_ADD_CONTACT", &_uihandler::on_add_contact},
    {L"ZUV_CLIENT_ADD_FRIEND_REQ", &_uihandler::on_add_friend_req},
    {L"ZUV_CLIENT_ACCEPT_FRIEND_REQ", &_uihandler::on_accept_friend_req},
    {L"ZUV_CLIENT_APP_SPECIFIC", &_uihandler::on_app_specific},
    {L"ZUV_CLIENT_ARENA_BAN", &_uihandler::on_arena_ban},
    {L"ZUV_CLIENT_ARENA_BREAK_STREAM", &_uihandler::on_arena_break_stream},
    {L"ZUV_CLIENT_ARENA_KICK", &_uihandler::on_arena_kick},
    {L"ZUV_CLIENT_ARENA_PM", &_uihandler::on_arena_pm},
    {L"ZUV_CLIENT_ARENA_STATUS", &_uihandler::on_arena_status},
    {L"ZUV_CLIENT_ATTACH", &_uihandler::on_attach},
    {L"ZUV_CLIENT_AVATAR", &_uihandler::on_avatar},
    {L"ZUV_CLIENT_BLOCK_USER", &_uihandler::on_block_user},
    {L"ZUV_CLIENT_CANCEL_FRIEND_REQ", &_uihandler::on_cancel_friend_req},
    {L"ZUV_CLIENT_CAPS", &_uihandler::on_caps},
    {L"ZUV_CLIENT_CHAT", &_uihandler::on_chat},
    {L"ZUV_CLIENT_CHATMODE", &_uihandler::on_chatmode},
    {L"ZUV_CLIENT_CREATE_VECTOR", &_uihandler::on_create_vector},
    {L"ZUV_CLIENT_DB", &_uihandler::on_db},
    {L"ZUV_CLIENT_DETACH", &_uihandler::on_detach},
    {L"ZUV_CLIENT_DISCOVER", &_uihandler::on_discover},
    {L"ZUV_CLIENT_GAMECHANNEL", &_uihandler::on_gamechannel},
    {L"ZUV_CLIENT_GETSTATE", &_uihandler::on_getstate},
    {L"ZUV_CLIENT_GET_METRICS", &_uihandler::on_get_metrics},
    {L"ZUV_CLIENT_GET_PROFILE", &_uihandler::on_get_profile},
    {L"ZUV_CLIENT_GET_URL", &_uihandler::on_get_url},
    {L"ZUV_CLIENT_GET_VECTORS", &_uihandler::on_get_vectors},
    {L"ZUV_CLIENT_IGNORE_FRIEND_REQ", &_uihandler::on_ignore_friend_req},
    {L"ZUV_CLIENT_INVITE", &_uihandler::on_invite},
    {L"ZUV_CLIENT_LOGIN", &_uihandler::on_login},
    {L"ZUV_CLIENT_LOGOUT", &_uihandler::on_logout},
    {L"ZUV_CLIENT_PM", &_uihandler::on_pm},
    {L"ZUV_CLIENT_REMOVE_CONTACT", &_uihandler::on_remove_contact},
    {L"ZUV_CLIENT_REMOVE_FRIEND", &_uihandler::on_remove_friend},
    {L"ZUV_CLIENT_SPECIFIC_COUNT", &_uihandler::on_specific_count},
    {L"ZUV_CLIENT_TAKEOVER", &_uihandler::on_takeover},
    {L"ZUV_CLIENT_UNBLOCK_USER", &_uihandler::on_unblock_user},
    {L"ZUV_CLIENT_UPGRADE", &_uihandler::on_upgrade},
    {L"ZUV_CLIENT_VECTOR", &_uihandler::on_vector},
    {L"ZUV_CLIENT_GET_PENDING_FRIEND_REQ_LIST", &_uihandler::on_get_pending_friend_req_list},
    {L"ZUV_CLIENT_GET_IGNORED_FRIEND_REQ_LIST", &_uihandler::on_get_ignored_friend_req_list},
    {L"ZUV_CLIENT_GET_BLOCKED_USER_LIST", &_uihandler::on_get_blocked_user_list},
};

}  // namespace

_uihandler::_uihandler(uint16_t udpPort, uint32_t webPort, uint16_t streamPort)
    : webMode(0),
      streamMode(0),
      sessionId(1),
      attached(0),
      datagramUi(false),
      clock(EngineClock::Steady()),
      udpSocket(g_ioService),
      webAcceptor(g_ioService),
      streamAcceptor(g_ioService),
      streamAccepting(false),
      ownsPollTimer(false),
      streamRetryTimer(g_ioService),
      webRetryTimer(g_ioService),
      self(std::make_shared<_uihandler*>(this)) {
  error_code ec;
  udpSocket.open(udp::v4(), ec);
  if (!ec) udpSocket.bind(udp::endpoint(udp::v4(), udpPort), ec);
  // Events are sent on the I/O thread: a datagram the kernel cannot take at
  // once is dropped rather than waited for.
  if (!ec) udpSocket.non_blocking(true, ec);
  if (ec) {
    ConsoleLine(FormatText(std::string("Error: the UI server cannot listen on UDP port %1%: %2%"), udpPort,
                           ec.message()));
    udpSocket.close(ec);
  }

  open_acceptor(webAcceptor, webPort);
  open_acceptor(streamAcceptor, streamPort);

  for (const auto& entry : kCommands) g_uiCommandHandlers.emplace(entry.first, entry.second);

  start_receive();
  start_stream_accept();

  if (!g_webPollTimer) {
    g_webPollTimer = new asio::steady_timer(g_ioService);
    ownsPollTimer = true;
  }
  InitRoutes();
  webConnectionHook = [](tcp::socket socket) { WebConnection::Accept(std::move(socket)); };
  start_web_accept();
}

_uihandler::~_uihandler() {
  self.reset();
  if (ownsPollTimer) {
    // The web connections (and a poll that waits) go with the server that
    // made the poll timer.
    WebConnection::CloseAll();
    delete g_webPollTimer;
    g_webPollTimer = nullptr;
  }
  error_code ignored;
  streamRetryTimer.cancel();
  webRetryTimer.cancel();
  webAcceptor.close(ignored);
  streamAcceptor.close(ignored);
  if (stream) {
    stream->open = false;
    stream->socket.close(ignored);
    stream.reset();
  }
  udpSocket.close(ignored);
}

_uihandler* _uihandler::current() { return dynamic_cast<_uihandler*>(g_uiHandler); }

bool _uihandler::open_acceptor(tcp::acceptor& acceptor, uint32_t port) {
  error_code ec;
  if (port > 0xFFFF) {
    ec = asio::error::invalid_argument;
  } else {
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(tcp::v4(), uint16_t(port)), ec);
    if (!ec) acceptor.listen(128, ec);
  }
  if (!ec) return true;
  ConsoleLine(FormatText(std::string("Error: the UI server cannot listen on TCP port %1%: %2%"), port, ec.message()));
  error_code ignored;
  acceptor.close(ignored);
  return false;
}

uint16_t _uihandler::udp_port() const {
  error_code ec;
  udp::endpoint local = udpSocket.local_endpoint(ec);
  return ec ? 0 : local.port();
}

uint16_t _uihandler::stream_port() const {
  error_code ec;
  tcp::endpoint local = streamAcceptor.local_endpoint(ec);
  return ec ? 0 : local.port();
}

uint16_t _uihandler::web_port() const {
  error_code ec;
  tcp::endpoint local = webAcceptor.local_endpoint(ec);
  return ec ? 0 : local.port();
}

bool _uihandler::is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  if (address.is_v6()) {
    asio::ip::address_v6 v6 = address.to_v6();
    return v6.is_loopback() || (v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback());
  }
  return false;
}

bool _uihandler::peer_allowed(const asio::ip::address& address) const {
  if (g_config && g_config->acceptRemote) return true;
  return is_loopback(address);
}

// ---------------------------------------------------------------------------
// State

uint8_t _uihandler::is_attached() { return attached; }

bool _uihandler::is_web_attached() { return attached && webMode; }

void _uihandler::notify_detach() {
  if (!attached) return;
  send_to_ui(kDetachLine);
  attached = 0;
}

// ---------------------------------------------------------------------------
// Sending

void _uihandler::send_to_ui(const std::wstring& line) {
  if (!attached) return;
  if (webMode) {
    queue_web_line(line);
    return;
  }
  send_to_endpoint(line, uiEndpoint);
}

void _uihandler::send_to_endpoint(const std::wstring& line, const udp::endpoint& endpoint) {
  std::string bytes = UnitsToUtf8(line);
  if (streamMode) {
    bytes.resize(Utf8CutLength(bytes, kStreamLineLimit));
    write_frame(bytes);
  } else {
    bytes.resize(Utf8CutLength(bytes, kDatagramLineLimit));
    send_datagram(bytes, endpoint);
  }
}

void _uihandler::send_narrow(const std::string& line) {
  if (!attached) return;
  if (webMode) {
    queue_web_line(ToWide(line));
  } else if (streamMode) {
    write_frame(line.substr(0, kStreamLineLimit));
  } else {
    send_datagram(line.substr(0, kDatagramLineLimit), uiEndpoint);
  }
}

void _uihandler::queue_web_line(const std::wstring& line) {
  g_webQueue.push_back(line);
  while (g_webQueue.size() > kWebQueueLimit) g_webQueue.pop_front();
  if (g_webPollTimer) g_webPollTimer->cancel();
}

void _uihandler::send_datagram(const std::string& bytes, const udp::endpoint& endpoint) {
  // The all-zero endpoint (the sender of a stream or web command) is no
  // destination.
  if (endpoint.port() == 0 || !udpSocket.is_open()) return;
  error_code ignored;
  udpSocket.send_to(asio::buffer(bytes), endpoint, 0, ignored);
}

// ---------------------------------------------------------------------------
// Datagrams

void _uihandler::start_receive() {
  if (!udpSocket.is_open()) return;
  std::weak_ptr<_uihandler*> weak = self;
  udpSocket.async_receive_from(asio::buffer(datagramBuffer), senderEndpoint,
                               [weak](const error_code& error, std::size_t n) {
                                 if (auto alive = weak.lock()) (*alive)->handle_receive(error, n);
                               });
}

void _uihandler::handle_receive(const error_code& error, std::size_t n) {
  if (error == asio::error::operation_aborted) return;
  if (!error && n > 0 && peer_allowed(senderEndpoint.address())) {
    std::wstring units;
    if (DatagramCommandText(datagramBuffer.data(), n, units)) dispatch(new UiCommand(units, senderEndpoint));
  }
  start_receive();
}

bool _uihandler::DatagramCommandText(const char* data, std::size_t n, std::wstring& units) {
  std::string text(data, n);
  // A datagram longer than the buffer is cut, never inside a character.
  if (n > kDatagramSize) text.resize(Utf8CutLength(text, kDatagramSize));
  if (!text.empty() && text.back() == ';') text.pop_back();
  std::size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  // A datagram that is not UTF-8 is dropped whole: no part of it can be
  // trusted to be the command its sender meant.
  return Utf8ToUnits(text, units);
}

std::size_t _uihandler::TakeStreamCommands(const std::string& pending,
                                           const std::function<bool(const std::wstring& line)>& onCommand) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = pending.find('\x01', start);
    if (end == std::string::npos) break;
    // Stream commands are not decoded: each byte is one character.
    std::wstring line;
    line.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) line.push_back(wchar_t(static_cast<unsigned char>(pending[i])));
    start = end + 1;
    if (!onCommand(line)) break;
  }
  return start;
}

// ---------------------------------------------------------------------------
// Dispatch and the attachment commands

void _uihandler::dispatch(UiCommand* command) {
  std::unique_ptr<UiCommand> owned(command);
  if (!command || command->fields.empty()) return;
  const std::wstring& name = command->fields[0];
  if (attached && !webMode && datagramUi && command->sender != uiEndpoint && name != L"ZUV_CLIENT_DISCOVER" &&
      name != L"ZUV_CLIENT_ATTACH" && name != L"ZUV_CLIENT_TAKEOVER") {
    return;
  }
  auto it = g_uiCommandHandlers.find(name);
  if (it == g_uiCommandHandlers.end() || !it->second) return;
  // A copy: a handler may change the table.
  UiCommandHandler handler = it->second;
  handler(this, *command);
}

void _uihandler::on_discover(UiCommand& command) {
  if (!(g_config && g_config->acceptRemote == 1) &&
      command.sender.address() != asio::ip::address(asio::ip::address_v4::loopback())) {
    return;
  }
  SteadyTime now = clock->Now();
  if (lastDiscoverReply && ElapsedMs(*lastDiscoverReply, now) <= kDiscoverHoldOffMs) return;
  lastDiscoverReply = now;
  send_to_endpoint(L"ZUV_CLIENT_ENGINE_HERE;", command.sender);
}

void _uihandler::on_attach(UiCommand& command) {
  if (attached) {
    send_to_endpoint(L"ZUV_CLIENT_ENGINE_IN_USE;", command.sender);
    return;
  }
  webMode = 0;
  attached = 1;
  uiEndpoint = command.sender;
  datagramUi = command.FromDatagram();
  ConsoleLine(Text("ID_STATUS_UI_ATTACHED") + L": " + AddressText(command.sender));
  send_to_ui(kAttachLine);
}

void _uihandler::on_detach(UiCommand&) {
  send_to_ui(kDetachLine);
  attached = 0;
  if (g_config && g_config->uiClose && g_app) g_app->Exit();
}

void _uihandler::on_takeover(UiCommand& command) {
  // Only the datagram UI that holds the engine has it already. Its endpoint
  // stays in uiEndpoint after a web or stream UI took the engine; from
  // there it takes it back.
  if (attached && !webMode && datagramUi && command.sender == uiEndpoint) return;
  if (attached) send_to_ui(kDetachLine);
  uiEndpoint = command.sender;
  ConsoleLine(Text("ZUV_STATUS_UI_ATTACHED") + L": " + AddressText(command.sender));
  webMode = 0;
  attached = 1;
  datagramUi = command.FromDatagram();
  ++sessionId;
  send_to_ui(kAttachLine);
}

// ---------------------------------------------------------------------------
// The stream UI

void _uihandler::start_stream_accept() {
  if (!streamAcceptor.is_open() || streamAccepting || stream) return;
  streamAccepting = true;
  std::weak_ptr<_uihandler*> weak = self;
  streamAcceptor.async_accept([weak](const error_code& error, tcp::socket peer) {
    if (auto alive = weak.lock()) (*alive)->handle_stream_accept(error, std::move(peer));
  });
}

void _uihandler::handle_stream_accept(const error_code& error, tcp::socket peer) {
  streamAccepting = false;
  if (error == asio::error::operation_aborted) return;
  if (error) {
    std::weak_ptr<_uihandler*> weak = self;
    streamRetryTimer.expires_after(kAcceptRetryDelay);
    streamRetryTimer.async_wait([weak](const error_code& e) {
      if (e) return;
      if (auto alive = weak.lock()) (*alive)->start_stream_accept();
    });
    return;
  }
  error_code ec;
  tcp::endpoint remote = peer.remote_endpoint(ec);
  if (ec || !peer_allowed(remote.address())) {
    peer.close(ec);
    start_stream_accept();
    return;
  }
  peer.set_option(tcp::no_delay(true), ec);

  if (attached) send_to_ui(kDetachLine);
  auto client = std::make_shared<StreamClient>(std::move(peer));
  stream = client;
  streamMode = 1;
  attached = 1;
  datagramUi = false;
  ConsoleLine(Text("ZUV_STATUS_UI_ATTACHED"));
  webMode = 0;
  ++sessionId;
  send_to_ui(kAttachLine);
  if (client->open) start_stream_read(client);
}

void _uihandler::start_stream_read(const std::shared_ptr<StreamClient>& client) {
  std::weak_ptr<_uihandler*> weak = self;
  client->socket.async_read_some(asio::buffer(client->chunk), [weak, client](const error_code& error, std::size_t n) {
    if (auto alive = weak.lock()) (*alive)->handle_stream_read(client, error, n);
  });
}

void _uihandler::handle_stream_read(const std::shared_ptr<StreamClient>& client, const error_code& error,
                                    std::size_t n) {
  if (error == asio::error::operation_aborted || !client->open) return;
  if (error || n == 0) {
    close_stream(client);
    return;
  }
  client->pending.append(client->chunk.data(), n);
  std::size_t taken = TakeStreamCommands(client->pending, [this, &client](const std::wstring& line) {
    dispatch(new UiCommand(line));
    // The command (or an event it caused) may have closed this client.
    return client->open;
  });
  if (!client->open) return;
  client->pending.erase(0, taken);
  if (client->pending.size() > kStreamCommandLimit) {
    close_stream(client);
    return;
  }
  start_stream_read(client);
}

void _uihandler::write_frame(const std::string& bytes) {
  std::shared_ptr<StreamClient> client = stream;
  if (!client || !client->open) return;
  auto frame = std::make_shared<std::string>();
  frame->reserve(bytes.size() + 2);
  frame->push_back(char((bytes.size() >> 8) & 0xFF));
  frame->push_back(char(bytes.size() & 0xFF));
  frame->append(bytes);
  // A client that does not read must not hold the engine up nor make it
  // keep events without limit: it is closed.
  if (client->queuedBytes + frame->size() > kStreamQueueLimit) {
    close_stream(client);
    return;
  }
  client->queuedBytes += frame->size();
  client->frames.push_back(std::move(frame));
  if (!client->writing) start_stream_write(client);
}

void _uihandler::start_stream_write(const std::shared_ptr<StreamClient>& client) {
  client->writing = true;
  std::shared_ptr<const std::string> frame = client->frames.front();
  std::weak_ptr<_uihandler*> weak = self;
  asio::async_write(client->socket, asio::buffer(*frame),
                    [weak, client, frame](const error_code& error, std::size_t) {
                      if (auto alive = weak.lock()) (*alive)->handle_stream_write(client, error);
                    });
}

void _uihandler::handle_stream_write(const std::shared_ptr<StreamClient>& client, const error_code& error) {
  client->writing = false;
  if (!client->open) return;
  if (error) {
    close_stream(client);
    return;
  }
  client->queuedBytes -= client->frames.front()->size();
  client->frames.pop_front();
  if (!client->frames.empty()) start_stream_write(client);
}

void _uihandler::close_stream(const std::shared_ptr<StreamClient>& client) {
  if (!client->open) return;
  client->open = false;
  error_code ignored;
  client->socket.shutdown(tcp::socket::shutdown_both, ignored);
  client->socket.close(ignored);
  if (stream != client) return;
  stream.reset();
  if (streamMode) {
    streamMode = 0;
    // Only when the stream was the attached UI: a web UI or a datagram UI
    // that took over stays attached.
    if (attached && !webMode && !datagramUi) attached = 0;
  }
  start_stream_accept();
}

// ---------------------------------------------------------------------------
// The web server's connections

void _uihandler::start_web_accept() {
  if (!webAcceptor.is_open()) return;
  std::weak_ptr<_uihandler*> weak = self;
  webAcceptor.async_accept([weak](const error_code& error, tcp::socket peer) {
    if (auto alive = weak.lock()) (*alive)->handle_web_accept(error, std::move(peer));
  });
}

void _uihandler::handle_web_accept(const error_code& error, tcp::socket peer) {
  if (error == asio::error::operation_aborted) return;
  if (error) {
    std::weak_ptr<_uihandler*> weak = self;
    webRetryTimer.expires_after(kAcceptRetryDelay);
    webRetryTimer.async_wait([weak](const error_code& e) {
      if (e) return;
      if (auto alive = weak.lock()) (*alive)->start_web_accept();
    });
    return;
  }
  error_code ec;
  tcp::endpoint remote = peer.remote_endpoint(ec);
  if (ec || !peer_allowed(remote.address()) || !webConnectionHook) {
    peer.close(ec);
  } else {
    webConnectionHook(std::move(peer));
  }
  start_web_accept();
}
