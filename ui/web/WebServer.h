// The engine's web server (TCP port UserConfig::webUiPort), apart from the
// connections themselves (ui/web/WebConnection): the listener, the registry of
// open connections with its limits, and the long-poll bridge's shared parts,
// the queue of event lines for the web UI, the timer a waiting poll waits on
// and the watch that detaches a web UI that stopped polling. The UI command
// server owns one and starts it; g_webQueue and g_webPollTimer name its
// queue and poll timer.
//
// Bounds: kConnectionLimit places for connections from anywhere, and
// kLoopbackPlaces more for connections from this machine (loopback), which
// take those first; at most kAddressLimit connections from one address other
// than loopback. When every place a new connection may take is held, it
// takes the place of the connection that has gone longest without a request
// served by a route (one that never had one first), but never of one writing
// an answer or holding a poll: a host of the network that keeps connections
// open with requests the engine refuses (the password, another site's) can't
// keep the user out (ChoosePlace). The queue at
// most kWebQueueLimit lines and kWebQueueByteLimit bytes (the oldest lines
// make room for a new one, and a line that alone passes the byte bound is
// dropped); the bytes of answers not yet written, over all connections, at
// most kUnwrittenLimit: a client that does not read holds its answer, so
// while the room is taken a poll takes no lines (they stay queued, within
// the queue's bounds, for a later poll), and a write that makes no progress
// closes its connection (WebServerOptions::writeTimeout).
//
// Everything runs on the I/O thread (Accept, and each connection's read and
// dispatch, check it: base/ThreadCheck.h). Completions hold a weak
// reference to the server and do nothing once it is gone.
#pragma once

#include "base/AliveGuard.h"
#include "base/EngineClock.h"
#include "ui/TcpListener.h"
#include "ui/web/WebServerOptions.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/iterator/transform_iterator.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class WebConnection;
class _uihandler;

// Event lines waiting for the web UI's next poll, oldest first, held in the
// UTF-8 that the poll answer carries (before its URL encoding): a large line
// (a database answer of up to 8 MiB) takes a quarter of the room it would
// take as wide text. The web server keeps it within
// WebServer::kWebQueueLimit lines and WebServer::kWebQueueByteLimit bytes; a
// detach of the web UI empties it.
//
// Read through front, back, [] and the iterators, a line is the program's
// wide text again (UTF-16 units); line() gives its bytes.
class WebEventQueue {
 public:
  struct Decode {
    std::wstring operator()(const std::string& line) const;
  };
  using const_iterator = boost::iterators::transform_iterator<Decode, std::deque<std::string>::const_iterator>;

  // A line in UTF-8.
  void push_back(std::string line);
  void pop_front();
  // Removes the oldest line and gives its bytes.
  std::string take_front();
  void clear();
  const std::string& line(std::size_t i) const { return lines[i]; }
  std::wstring front() const { return Decode()(lines.front()); }
  std::wstring back() const { return Decode()(lines.back()); }
  std::wstring operator[](std::size_t i) const { return Decode()(lines[i]); }
  const_iterator begin() const { return const_iterator(lines.begin(), Decode()); }
  const_iterator end() const { return const_iterator(lines.end(), Decode()); }
  bool empty() const { return lines.empty(); }
  std::size_t size() const { return lines.size(); }
  std::size_t bytes() const { return byteCount; }

 private:
  std::deque<std::string> lines;
  std::size_t byteCount = 0;
};
// The queue of the web server that came first, while it lives, and its poll
// timer while it runs (from Start to Stop); null otherwise. Not owning: the
// server sets and clears them.
extern WebEventQueue* g_webQueue;
extern boost::asio::steady_timer* g_webPollTimer;

// What the place rule knows of an open connection (WebServer::ChoosePlace).
struct WebPlaceHolder {
  bool loopback;
  // Writing an answer or holding a poll: its place is not taken from it.
  bool busy;
  // When screening last let one of its requests through to a route; none
  // when it never did.
  SteadyStamp lastServed;
  // The order in which the connections were accepted (earlier: smaller).
  uint64_t order;
};

// Where a new connection goes.
struct WebPlace {
  bool admitted;
  // The holder (an index) whose place it takes; none when a place was free.
  std::optional<std::size_t> displaced;
};

class WebServer {
 public:
  static constexpr std::size_t kConnectionLimit = 64;
  static constexpr std::size_t kAddressLimit = 16;
  static constexpr std::size_t kLoopbackPlaces = 8;
  static constexpr std::size_t kWebQueueLimit = 4096;
  static constexpr std::size_t kWebQueueByteLimit = 8 * 1024 * 1024;
  static constexpr std::size_t kUnwrittenLimit = 64 * 1024 * 1024;
  // Room kept for a poll answer's header when lines are taken.
  static constexpr std::size_t kHeaderRoom = 1024;

  // `owner`: the UI command server whose attachment the web UI shares and
  // whose access rule the listener applies.
  explicit WebServer(_uihandler& owner, const WebServerOptions& options = WebServerOptions());
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Listens on 0.0.0.0 `port` (0: a free port); a port that cannot be
  // opened is reported with one console line and the server goes on
  // without a listener.
  bool Listen(uint32_t port);
  // Makes the poll timer and starts accepting.
  void Start();
  // Closes the listener and every open connection, stops the web UI watch
  // and deletes the poll timer.
  void Stop();
  // The port listened on; 0 when not listening.
  uint16_t Port() const;

  // Takes an accepted socket: a new connection, started, in a free place or
  // in the place ChoosePlace gives up (that connection is closed). The
  // socket is closed at once when no place can be had, or when kAddressLimit
  // connections come from its address that is not loopback.
  void Accept(boost::asio::ip::tcp::socket peer);
  // The place of a new connection (from loopback or not) among those open:
  // a free place while the holders from elsewhere, with the loopback ones
  // beyond their kLoopbackPlaces, hold fewer than kConnectionLimit (a
  // loopback one: while fewer than kConnectionLimit + kLoopbackPlaces are
  // open). Otherwise the place of the holder that is not busy and whose
  // last served request is the oldest (never served before any served;
  // between equals, the one accepted first), among those whose going frees a
  // place the new one may take (for one from elsewhere, loopback holders
  // only while they hold more than their own places); none when all of
  // those are busy.
  static WebPlace ChoosePlace(const std::vector<WebPlaceHolder>& holders, bool loopback);
  // Closes every open connection.
  void CloseAll();
  std::size_t OpenCount() const;
  // Called by a connection as it closes or ends.
  void Forget(WebConnection* connection);

  // Appends an event line for the web UI, in UTF-8 (within the bounds), and
  // releases a waiting poll.
  void QueueLine(std::string line);
  // The timer a waiting poll waits on, from Start to Stop (null otherwise):
  // a queued line, or room for the queued lines, cancels it.
  boost::asio::steady_timer* PollTimer() const { return pollTimer.get(); }
  // Takes the oldest queued lines, in order, as long as the most bytes
  // their answer can take (PollBody::MostBytes) fit in the room that
  // answers not yet written leave; none when the first does not fit.
  std::deque<std::string> TakeQueuedLines();
  // Lines are queued and the first of them fits in that room.
  bool QueuedLinesFit() const;

  // The bytes of answers not yet written, over all connections: each
  // connection adds what it is about to write and removes what the peer
  // took or what its close dropped. A removal that makes room for the
  // queued lines releases the poll that waits.
  std::size_t Unwritten() const { return unwritten; }
  void AddUnwritten(std::size_t bytes);
  void RemoveUnwritten(std::size_t bytes);

  // (Re)starts the web UI watch for `session`: when options.webUiTimeout
  // passes with no poll of that session waiting, that web UI is detached.
  void WatchWebUi(uint32_t session);

  // Takes each accepted connection (after the access rule): by default
  // Accept; tests replace it.
  std::function<void(boost::asio::ip::tcp::socket)> connectionHook;
  // The event lines waiting for the web UI's next poll.
  WebEventQueue queue;
  // The timeouts of the polls, the web UI and the connections (each takes
  // a copy when it is accepted), and the end of a saved settings form. Tests
  // change them before they connect.
  WebServerOptions options;

 private:
  void StartAccept();
  void OnPeer(boost::asio::ip::tcp::socket peer);
  void OnWebUiWatch(const boost::system::error_code& error);

  _uihandler& owner;
  TcpListener listener;
  // The open connections, for the limits and for CloseAll.
  std::map<WebConnection*, std::weak_ptr<WebConnection>> connections;
  std::unique_ptr<boost::asio::steady_timer> pollTimer;
  boost::asio::steady_timer watchTimer;
  uint32_t watchSession;
  std::size_t unwritten;
  // Connections accepted so far: the order of each.
  uint64_t acceptCount;
  AliveGuard<WebServer> alive;
};
