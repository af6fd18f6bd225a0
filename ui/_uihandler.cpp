#include "ui/_uihandler.h"

#include "app/CZuvApp.h"
#include "app/LocalisedTexts.h"
#include "app/UserConfig.h"
#include "base/Console.h"
#include "base/EventText.h"
#include "base/ThreadCheck.h"
#include "base/Utf8Units.h"
#include "ui/DatabaseWorker.h"
#include "ui/UiCommand.h"

#include <boost/asio/write.hpp>

#include <utility>

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

std::map<std::wstring, UiCommandHandler> g_uiCommandHandlers;

namespace {

const wchar_t kAttachLine[] = L"ZUV_CLIENT_ATTACH;";
const long long kDiscoverHoldOffMs = 2000;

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

_uihandler::_uihandler(uint16_t udpPort, uint32_t webPort, uint16_t streamPort, const UiServerOptions& options)
    : dbTimeLimit(options.dbTimeLimit),
      dbExtraFunctions(options.dbExtraFunctions),
      webServer(*this, options.web),
      attachment(*this, webServer.queue),
      clock(EngineClock::Steady()),
      udpSocket(g_ioService),
      streamListener(g_ioService),
      alive(this) {
  error_code ec;
  udpSocket.open(udp::v4(), ec);
  if (!ec) udpSocket.bind(udp::endpoint(udp::v4(), udpPort), ec);
  // Events are sent on the I/O thread: a datagram the kernel cannot take at
  // once is dropped rather than waited for.
  if (!ec) udpSocket.non_blocking(true, ec);
  if (ec) {
    ConsoleLine(
        FormatText(std::string("Error: the UI server cannot listen on UDP port %1%: %2%"), udpPort, ec.message()));
    udpSocket.close(ec);
  }

  webServer.Listen(webPort);
  streamListener.Listen(streamPort);

  for (const auto& entry : kCommands) g_uiCommandHandlers.emplace(entry.first, entry.second);

  start_receive();
  start_stream_accept();

  webServer.Start();
}

_uihandler::~_uihandler() {
  alive.Revoke();
  // The orderly stop is held up by a database statement for at most a
  // second: it is interrupted, and one still running after that is left to
  // its thread (its answer is dropped).
  databaseWorker.Stop(kDatabaseStopWait);
  // The web connections (and a poll that waits) go with the server.
  webServer.Stop();
  error_code ignored;
  streamListener.Close();
  if (stream) {
    stream->open = false;
    stream->socket.close(ignored);
    stream.reset();
  }
  udpSocket.close(ignored);
}

_uihandler* _uihandler::current() { return dynamic_cast<_uihandler*>(g_uiHandler); }

uint16_t _uihandler::udp_port() const {
  error_code ec;
  udp::endpoint local = udpSocket.local_endpoint(ec);
  return ec ? 0 : local.port();
}

uint16_t _uihandler::stream_port() const { return streamListener.Port(); }

uint16_t _uihandler::web_port() const { return webServer.Port(); }

bool _uihandler::is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  if (address.is_v6()) {
    asio::ip::address_v6 v6 = address.to_v6();
    return v6.is_loopback() || (v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback());
  }
  return false;
}

bool _uihandler::peer_allowed(const asio::ip::address& address) {
  if (g_config && g_config->acceptRemote) return true;
  return is_loopback(address);
}

bool _uihandler::command_peer_allowed(const asio::ip::address& address) const {
  if (g_config && !g_config->httpPassword.empty()) return is_loopback(address);
  return peer_allowed(address);
}

// ---------------------------------------------------------------------------
// State

uint8_t _uihandler::is_attached() { return attachment.attached; }

bool _uihandler::is_web_attached() { return attachment.attached && attachment.webMode; }

void _uihandler::notify_detach() { attachment.Detach(); }

// ---------------------------------------------------------------------------
// Sending

// Every event line carries texts of peers and servers: a U+0000 or U+0001 in
// one becomes '?' whatever the transport (EventText), so no text can end a
// web UI record early and the web queue never holds 0x01 inside a line.
void _uihandler::send_to_ui(const std::wstring& line) { send_utf8_to_ui(UnitsToUtf8(line)); }

void _uihandler::send_utf8_to_ui(std::string line) {
  if (!attachment.attached) return;
  // Changed in place and moved on: a line may be a database answer of
  // several MiB.
  line = EventText(std::move(line));
  if (attachment.webMode) {
    webServer.QueueLine(std::move(line));
    return;
  }
  send_bytes(line, attachment.uiEndpoint);
}

void _uihandler::send_to_endpoint(const std::wstring& line, const udp::endpoint& endpoint) {
  send_bytes(EventText(UnitsToUtf8(line)), endpoint);
}

void _uihandler::send_bytes(std::string_view bytes, const udp::endpoint& endpoint) {
  if (attachment.streamMode) {
    write_frame(bytes.substr(0, Utf8CutLength(bytes, kStreamLineLimit)));
  } else {
    send_datagram(bytes.substr(0, Utf8CutLength(bytes, kDatagramLineLimit)), endpoint);
  }
}

void _uihandler::send_narrow(const std::string& narrow) {
  if (!attachment.attached) return;
  const std::string line = EventText(narrow);
  if (attachment.webMode) {
    // Each byte is one character on the web.
    webServer.QueueLine(UnitsToUtf8(ToWide(line)));
  } else if (attachment.streamMode) {
    write_frame(std::string_view(line).substr(0, kStreamLineLimit));
  } else {
    send_datagram(std::string_view(line).substr(0, kDatagramLineLimit), attachment.uiEndpoint);
  }
}

void _uihandler::send_datagram(std::string_view bytes, const udp::endpoint& endpoint) {
  // The all-zero endpoint (the sender of a stream or web command) is no
  // destination.
  if (endpoint.port() == 0 || !udpSocket.is_open()) return;
  error_code ignored;
  udpSocket.send_to(asio::buffer(bytes.data(), bytes.size()), endpoint, 0, ignored);
}

// ---------------------------------------------------------------------------
// Datagrams

void _uihandler::start_receive() {
  if (!udpSocket.is_open()) return;
  udpSocket.async_receive_from(asio::buffer(datagramBuffer), senderEndpoint, alive.Bind<&_uihandler::handle_receive>());
}

void _uihandler::handle_receive(const error_code& error, std::size_t n) {
  ZUV_CHECK_IO_THREAD();
  if (error == asio::error::operation_aborted) return;
  if (!error && n > 0 && command_peer_allowed(senderEndpoint.address())) {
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
  ZUV_CHECK_IO_THREAD();
  std::unique_ptr<UiCommand> owned(command);
  if (!command || command->fields.empty()) return;
  const std::wstring& name = command->fields[0];
  // While a UI is attached, other datagram senders may only look for the
  // engine, ask for it or take it over; a stream or web UI has no endpoint,
  // so then no datagram sender may do more.
  const bool fromAttachedUi = attachment.HeldByDatagramUi(command->sender);
  if (attachment.attached && command->FromDatagram() && !fromAttachedUi && name != L"ZUV_CLIENT_DISCOVER" &&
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
  if (attachment.attached) {
    send_to_endpoint(L"ZUV_CLIENT_ENGINE_IN_USE;", command.sender);
    return;
  }
  attachment.Attach(command.sender, command.FromDatagram());
  ConsoleLine(LocalisedText("ID_STATUS_UI_ATTACHED") + L": " + AddressText(command.sender));
  send_to_ui(kAttachLine);
}

void _uihandler::on_detach(UiCommand&) {
  attachment.Detach();
  if (g_config && g_config->uiClose && g_app) g_app->Exit();
}

void _uihandler::on_takeover(UiCommand& command) {
  // Only the datagram UI that holds the engine has it already; a datagram
  // UI that a web or stream UI displaced takes it back.
  if (attachment.HeldByDatagramUi(command.sender)) return;
  attachment.TakeOver(command.sender, command.FromDatagram());
  ConsoleLine(LocalisedText("ZUV_STATUS_UI_ATTACHED") + L": " + AddressText(command.sender));
  send_to_ui(kAttachLine);
}

// ---------------------------------------------------------------------------
// The stream UI

void _uihandler::start_stream_accept() {
  // One stream UI at a time: the next connection waits until this one ends.
  if (stream) return;
  streamListener.Accept([this](tcp::socket peer) { handle_stream_accept(std::move(peer)); });
}

void _uihandler::handle_stream_accept(tcp::socket peer) {
  error_code ec;
  tcp::endpoint remote = peer.remote_endpoint(ec);
  if (ec || !command_peer_allowed(remote.address())) {
    peer.close(ec);
    start_stream_accept();
    return;
  }
  peer.set_option(tcp::no_delay(true), ec);

  auto client = std::make_shared<StreamClient>(std::move(peer));
  attachment.AttachStream();
  stream = client;
  ConsoleLine(LocalisedText("ZUV_STATUS_UI_ATTACHED"));
  send_to_ui(kAttachLine);
  if (client->open) start_stream_read(client);
}

void _uihandler::start_stream_read(const std::shared_ptr<StreamClient>& client) {
  client->socket.async_read_some(asio::buffer(client->chunk),
                                 alive.Wrap([client](_uihandler& ui, const error_code& error, std::size_t n) {
                                   ui.handle_stream_read(client, error, n);
                                 }));
}

void _uihandler::handle_stream_read(const std::shared_ptr<StreamClient>& client, const error_code& error,
                                    std::size_t n) {
  ZUV_CHECK_IO_THREAD();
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

void _uihandler::write_frame(std::string_view bytes) {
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
  asio::async_write(client->socket, asio::buffer(*frame),
                    alive.Wrap([client, frame](_uihandler& ui, const error_code& error, std::size_t) {
                      ui.handle_stream_write(client, error);
                    }));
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
  attachment.StreamClosed();
  start_stream_accept();
}
