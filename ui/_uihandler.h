// The UI command server: UI commands over UDP (port 34522), over one TCP
// stream (port 34528) and, through the web server, over HTTP; the state of
// the one attached UI; and the operations that send event lines to it.
//
// Where the events of the attached UI go follows from three flags of its
// `attachment` (ui/UiAttachment.h), in this order: `attached` 0, nowhere;
// `webMode` 1, the web queue; `streamMode` 1, the stream; otherwise a
// datagram to `uiEndpoint`. The web server (ui/web/WebServer.h) is the
// server's too.
//
// With UserConfig::acceptRemote 0 every listener serves loopback peers only;
// with a web password set, the datagram and stream ports do (they have no
// way to ask for it). While any UI is attached, datagram commands other than
// DISCOVER, ATTACH and TAKEOVER are taken only from the endpoint of the
// attached datagram UI (from none while a stream or web UI is attached).
//
// Everything runs on the I/O thread: the receive handlers and dispatch check
// it (base/ThreadCheck.h).
#pragma once

#include "base/AliveGuard.h"
#include "base/EngineClock.h"
#include "engine/UiEventSink.h"
#include "ui/DatabaseWorker.h"
#include "ui/TcpListener.h"
#include "ui/UiAttachment.h"
#include "ui/web/WebServer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class UiCommand;
class _uihandler;
class httpclient;

// The UI commands by exact name. The constructor inserts the commands it
// knows (an entry that is already there stays); unknown names are dropped.
using UiCommandHandler = std::function<void(_uihandler*, UiCommand&)>;
extern std::map<std::wstring, UiCommandHandler> g_uiCommandHandlers;

// The UI command server's settings that tests and fuzz targets choose for
// themselves; the defaults are the engine's.
struct UiServerOptions {
  // How long one statement of the database query may run.
  std::chrono::milliseconds dbTimeLimit{250};
  // SQL functions of the connection that the database query admits besides
  // its own list (none: a test admits the ones it adds).
  std::vector<std::string> dbExtraFunctions;
  // The web server's (WebServer::options).
  WebServerOptions web;
};

class _uihandler : public UiEventSink {
 public:
  static constexpr uint16_t kUdpPort = 34522;
  static constexpr uint16_t kStreamPort = 34528;
  // Datagram commands are read into this many bytes; a longer one is cut.
  static constexpr std::size_t kDatagramSize = 1600;
  // A stream command that reaches this many bytes without its 0x01 closes
  // the stream client.
  static constexpr std::size_t kStreamCommandLimit = 64 * 1024;
  // Event bytes that may wait for a stream client that does not read; one
  // more event closes the client.
  static constexpr std::size_t kStreamQueueLimit = 1024 * 1024;
  // The longest event line a stream frame (16-bit length) and a UDP datagram
  // carry; longer lines are cut at a character boundary.
  static constexpr std::size_t kStreamLineLimit = 65535;
  static constexpr std::size_t kDatagramLineLimit = 65507;

  // Listens on UDP `udpPort`, TCP `webPort` (the web server) and TCP
  // `streamPort`, all on 0.0.0.0 (0: a free port, see the *_port()
  // accessors). A port that cannot be opened is reported with one console
  // line; the server goes on without that listener.
  _uihandler(uint16_t udpPort, uint32_t webPort, uint16_t streamPort = kStreamPort,
             const UiServerOptions& options = UiServerOptions());
  ~_uihandler() override;
  _uihandler(const _uihandler&) = delete;
  _uihandler& operator=(const _uihandler&) = delete;

  // The server behind g_uiHandler, or null when g_uiHandler is something
  // else (a test's recording sink) or not there.
  static _uihandler* current();
  // A loopback address (IPv4, IPv6 or IPv4-mapped IPv6).
  static bool is_loopback(const boost::asio::ip::address& address);
  // The access rule of every listener: with UserConfig::acceptRemote 0,
  // loopback peers only.
  static bool peer_allowed(const boost::asio::ip::address& address);

  // UiEventSink
  void send_to_ui(const std::wstring& line) override;
  void send_to_endpoint(const std::wstring& line, const boost::asio::ip::udp::endpoint& endpoint) override;
  void send_narrow(const std::string& line) override;
  // The same as send_to_ui for a line already in UTF-8, taken over as it
  // is (a large line is not copied on its way to the web queue, nor
  // converted; the stream and datagram UIs get it cut to their limits).
  void send_utf8_to_ui(std::string line);
  void notify_detach() override;
  uint8_t is_attached() override;
  bool is_web_attached() override;

  // Runs the command's handler from g_uiCommandHandlers (unknown names and
  // commands refused by the access rule are dropped) and deletes the command.
  // Also the entry of the web server's command route.
  void dispatch(UiCommand* command);

  // The framing of received commands, apart from the sockets (the receive
  // paths use them; the fuzz targets too).
  //
  // The command text of a datagram of `n` bytes (at most kDatagramSize + 1
  // of them; more than kDatagramSize is cut): false when it is dropped.
  static bool DatagramCommandText(const char* data, std::size_t n, std::wstring& units);
  // Hands each complete stream command at the front of `pending` (ended by
  // 0x01; not decoded, each byte one character) to `onCommand` in order,
  // until it returns false. Returns the count of bytes taken.
  static std::size_t TakeStreamCommands(const std::string& pending,
                                        const std::function<bool(const std::wstring& line)>& onCommand);

  // The attachment commands.
  void on_discover(UiCommand& command);
  void on_attach(UiCommand& command);
  void on_detach(UiCommand& command);
  void on_takeover(UiCommand& command);

  // The session state replay and the metrics line
  // (ui/commands/StateCommands.cpp), and the database query
  // (ui/commands/DatabaseCommand.cpp).
  void on_getstate(UiCommand& command);
  void on_get_metrics(UiCommand& command);
  void on_db(UiCommand& command);
  // How long one statement of the database query may run
  // (UiServerOptions; tests lengthen it to reach the step bound).
  std::chrono::milliseconds dbTimeLimit;
  // SQL functions a statement may call besides those of SQLite that the
  // database query admits (UiServerOptions; tests add the ones they put on
  // the connection).
  std::vector<std::string> dbExtraFunctions;
  // How long the server's end waits for a statement that runs.
  static constexpr std::chrono::milliseconds kDatabaseStopWait{1000};

  // The session commands (ui/commands/SessionCommands.cpp).
  void on_login(UiCommand& command);
  void on_logout(UiCommand& command);

  // Chat and the chat room (ui/commands/ChatCommands.cpp).
  void on_chat(UiCommand& command);
  void on_chatmode(UiCommand& command);

  // Vectors and the user's state in them (ui/commands/VectorCommands.cpp).
  void on_vector(UiCommand& command);
  void on_create_vector(UiCommand& command);
  void on_get_vectors(UiCommand& command);
  void on_arena_ban(UiCommand& command);
  void on_arena_kick(UiCommand& command);
  void on_arena_break_stream(UiCommand& command);
  void on_arena_status(UiCommand& command);

  // Contacts, private messages, invitations and game-channel deliveries
  // (ui/commands/MessengerCommands.cpp).
  void on_add_contact(UiCommand& command);
  void on_remove_contact(UiCommand& command);
  void on_pm(UiCommand& command);
  void on_arena_pm(UiCommand& command);
  void on_invite(UiCommand& command);
  void on_gamechannel(UiCommand& command);

  // Friends and blocks (ui/commands/FriendCommands.cpp).
  void on_add_friend_req(UiCommand& command);
  void on_accept_friend_req(UiCommand& command);
  void on_cancel_friend_req(UiCommand& command);
  void on_ignore_friend_req(UiCommand& command);
  void on_remove_friend(UiCommand& command);
  void on_block_user(UiCommand& command);
  void on_unblock_user(UiCommand& command);
  void on_get_pending_friend_req_list(UiCommand& command);
  void on_get_ignored_friend_req_list(UiCommand& command);
  void on_get_blocked_user_list(UiCommand& command);

  // Profiles, avatars, application values, the URL fetch and the web UI
  // upgrade (ui/commands/MiscCommands.cpp).
  void on_app_specific(UiCommand& command);
  void on_specific_count(UiCommand& command);
  void on_avatar(UiCommand& command);
  void on_get_profile(UiCommand& command);
  void on_caps(UiCommand& command);
  void on_get_url(UiCommand& command);
  void on_upgrade(UiCommand& command);
  // Completion of the URL fetch: the answer goes to the UI attached by then.
  void on_url_fetched(const std::shared_ptr<httpclient>& client);

  // The ports the listeners are bound to; 0 for one that is not listening.
  uint16_t udp_port() const;
  uint16_t stream_port() const;
  uint16_t web_port() const;

  // The web server: its listener, connections and the long-poll bridge's
  // queue and timers.
  WebServer webServer;
  // The attached UI (ui/UiAttachment.h); its fields are the attachment
  // state that the UI's transports, the web routes and the command handlers
  // read. It empties the web server's queue.
  UiAttachment attachment;
  // The database query's statements, one at a time, each on a thread of its
  // own.
  DatabaseWorker databaseWorker;
  SteadyStamp lastDiscoverReply;
  // Source of "now" for the discovery hold-off; tests step it.
  EngineClock* clock;

 private:
  // The one connected stream UI: its socket, the bytes of the command being
  // received, and the event frames not yet taken by the kernel.
  struct StreamClient {
    explicit StreamClient(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
    boost::asio::ip::tcp::socket socket;
    std::array<char, 4096> chunk;
    std::string pending;
    std::deque<std::shared_ptr<const std::string>> frames;
    std::size_t queuedBytes = 0;
    bool writing = false;
    bool open = true;
  };

  void start_receive();
  void handle_receive(const boost::system::error_code& error, std::size_t n);

  void start_stream_accept();
  void handle_stream_accept(boost::asio::ip::tcp::socket peer);
  void start_stream_read(const std::shared_ptr<StreamClient>& client);
  void handle_stream_read(const std::shared_ptr<StreamClient>& client, const boost::system::error_code& error,
                          std::size_t n);
  void write_frame(std::string_view bytes);
  void start_stream_write(const std::shared_ptr<StreamClient>& client);
  void handle_stream_write(const std::shared_ptr<StreamClient>& client, const boost::system::error_code& error);
  void close_stream(const std::shared_ptr<StreamClient>& client);

  // An event line's bytes to the stream UI (when one is connected) or as a
  // datagram to `endpoint`, cut to the transport's limit.
  void send_bytes(std::string_view bytes, const boost::asio::ip::udp::endpoint& endpoint);
  void send_datagram(std::string_view bytes, const boost::asio::ip::udp::endpoint& endpoint);
  // The access rule for the datagram and stream ports, which also serve
  // loopback peers only while a web password is set.
  bool command_peer_allowed(const boost::asio::ip::address& address) const;
  // Whether the attached UI may be told the configured user name and
  // password: a UI on a loopback address, or the web UI while the web
  // server asks for the HTTP password (one is set).
  bool ui_may_see_credentials() const;

  boost::asio::ip::udp::socket udpSocket;
  // One byte more than a command may hold, to tell a cut datagram.
  std::array<char, kDatagramSize + 1> datagramBuffer;
  boost::asio::ip::udp::endpoint senderEndpoint;
  TcpListener streamListener;
  std::shared_ptr<StreamClient> stream;
  // Completions reach this only while it lives.
  AliveGuard<_uihandler> alive;
};
