#include "ui/web/WebServer.h"

#include "app/CZuvApp.h"
#include "base/TextHelpers.h"
#include "base/ThreadCheck.h"
#include "base/Utf8Units.h"
#include "ui/_uihandler.h"
#include "ui/web/PollBody.h"
#include "ui/web/WebConnection.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

WebEventQueue* g_webQueue = nullptr;
asio::steady_timer* g_webPollTimer = nullptr;

std::wstring WebEventQueue::Decode::operator()(const std::string& line) const {
  std::wstring units;
  Utf8ToUnits(line, units);
  return units;
}

void WebEventQueue::push_back(std::string line) {
  byteCount += line.size();
  lines.push_back(std::move(line));
}

void WebEventQueue::pop_front() {
  byteCount -= lines.front().size();
  lines.pop_front();
}

std::string WebEventQueue::take_front() {
  std::string line = std::move(lines.front());
  pop_front();
  return line;
}

void WebEventQueue::clear() {
  lines.clear();
  byteCount = 0;
}

WebServer::WebServer(_uihandler& owner, const WebServerOptions& options)
    : options(options),
      owner(owner),
      listener(g_ioService),
      watchTimer(g_ioService),
      watchSession(0),
      unwritten(0),
      acceptCount(0),
      alive(this) {
  if (!g_webQueue) g_webQueue = &queue;
}

WebServer::~WebServer() {
  alive.Revoke();
  Stop();
  if (g_webQueue == &queue) g_webQueue = nullptr;
}

bool WebServer::Listen(uint32_t port) { return listener.Listen(port); }

void WebServer::Start() {
  if (!pollTimer) pollTimer = std::make_unique<asio::steady_timer>(g_ioService);
  if (!g_webPollTimer) g_webPollTimer = pollTimer.get();
  connectionHook = [this](tcp::socket socket) { Accept(std::move(socket)); };
  StartAccept();
}

void WebServer::Stop() {
  CloseAll();
  watchTimer.cancel();
  if (pollTimer) {
    if (g_webPollTimer == pollTimer.get()) g_webPollTimer = nullptr;
    pollTimer.reset();
  }
  listener.Close();
}

uint16_t WebServer::Port() const { return listener.Port(); }

// ---------------------------------------------------------------------------
// The listener and the connections

void WebServer::StartAccept() {
  listener.Accept([this](tcp::socket peer) { OnPeer(std::move(peer)); });
}

void WebServer::OnPeer(tcp::socket peer) {
  error_code ec;
  tcp::endpoint remote = peer.remote_endpoint(ec);
  if (ec || !_uihandler::peer_allowed(remote.address()) || !connectionHook) {
    peer.close(ec);
  } else {
    connectionHook(std::move(peer));
  }
  StartAccept();
}

void WebServer::Accept(tcp::socket peer) {
  ZUV_CHECK_IO_THREAD();
  error_code ec;
  const tcp::endpoint remote = peer.remote_endpoint(ec);
  const bool loopback = !ec && _uihandler::is_loopback(remote.address());
  std::vector<WebPlaceHolder> holders;
  std::vector<WebConnection*> held;
  std::size_t same = 0;
  for (const auto& entry : connections) {
    WebConnection* other = entry.first;
    if (!other->open) continue;
    holders.push_back(
        {_uihandler::is_loopback(other->peerAddress), other->Busy(), other->lastServed, other->acceptOrder});
    held.push_back(other);
    if (other->peerAddress == remote.address()) ++same;
  }
  // One computer of the network may not hold every connection and keep the
  // user's own browser out.
  WebPlace place{false, std::nullopt};
  if (!ec && (loopback || same < kAddressLimit)) place = ChoosePlace(holders, loopback);
  if (!place.admitted) {
    error_code ignored;
    peer.close(ignored);
    return;
  }
  if (place.displaced) {
    WebConnection* displaced = held[*place.displaced];
    if (auto victim = connections[displaced].lock()) {
      victim->Close();
    } else {
      connections.erase(displaced);
    }
  }
  auto connection = std::make_shared<WebConnection>(options);
  connection->peerAddress = remote.address();
  connection->acceptOrder = ++acceptCount;
  connection->socket = std::move(peer);
  connection->OnAccepted(error_code());
  connection->server = this;
  connections[connection.get()] = connection;
  connection->Start();
}

WebPlace WebServer::ChoosePlace(const std::vector<WebPlaceHolder>& holders, bool loopback) {
  std::size_t loopbackHeld = 0;
  for (const WebPlaceHolder& holder : holders) loopbackHeld += holder.loopback ? 1 : 0;
  // Connections from this machine fill their own places first.
  const bool loopbackSpills = loopbackHeld > kLoopbackPlaces;
  const std::size_t commonHeld = holders.size() - loopbackHeld + (loopbackSpills ? loopbackHeld - kLoopbackPlaces : 0);
  if (loopback ? holders.size() < kConnectionLimit + kLoopbackPlaces : commonHeld < kConnectionLimit) {
    return {true, std::nullopt};
  }
  // A request refused (without the password, from another site) keeps no
  // place: the user's browser gets in even while another host of the
  // network holds every place that way.
  std::optional<std::size_t> stalest;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    const WebPlaceHolder& holder = holders[i];
    if (holder.busy || (!loopback && holder.loopback && !loopbackSpills)) continue;
    if (!stalest ||
        std::tie(holder.lastServed, holder.order) < std::tie(holders[*stalest].lastServed, holders[*stalest].order)) {
      stalest = i;
    }
  }
  return {stalest.has_value(), stalest};
}

void WebServer::CloseAll() {
  std::vector<std::shared_ptr<WebConnection>> open;
  for (auto& entry : connections) {
    if (auto connection = entry.second.lock()) open.push_back(connection);
  }
  for (auto& connection : open) connection->Close();
  connections.clear();
}

std::size_t WebServer::OpenCount() const { return connections.size(); }

void WebServer::Forget(WebConnection* connection) { connections.erase(connection); }

// ---------------------------------------------------------------------------
// The poll queue

void WebServer::QueueLine(std::string line) {
  // A page that does not poll must not make the engine keep its events
  // without bound.
  const std::size_t bytes = line.size();
  if (bytes > kWebQueueByteLimit) return;
  while (!queue.empty() && (queue.size() >= kWebQueueLimit || queue.bytes() + bytes > kWebQueueByteLimit)) {
    queue.pop_front();
  }
  queue.push_back(std::move(line));
  if (pollTimer) pollTimer->cancel();
}

std::deque<std::string> WebServer::TakeQueuedLines() {
  std::deque<std::string> taken;
  // A poll answer's bytes are counted at their most until the answer knows
  // its length (PollBody).
  std::size_t most = unwritten + kHeaderRoom;
  while (!queue.empty() && most + PollBody::MostBytes(queue.line(0)) <= kUnwrittenLimit) {
    most += PollBody::MostBytes(queue.line(0));
    taken.push_back(queue.take_front());
  }
  return taken;
}

bool WebServer::QueuedLinesFit() const {
  return !queue.empty() && unwritten + kHeaderRoom + PollBody::MostBytes(queue.line(0)) <= kUnwrittenLimit;
}

void WebServer::AddUnwritten(std::size_t bytes) { unwritten += bytes; }

void WebServer::RemoveUnwritten(std::size_t bytes) {
  unwritten -= std::min(bytes, unwritten);
  // A poll that waits while lines are queued waits for this room.
  if (pollTimer && QueuedLinesFit()) pollTimer->cancel();
}

// ---------------------------------------------------------------------------
// The web UI watch: a page that was closed polls no more; it is detached
// after options.webUiTimeout so the engine does not keep an attached UI that
// nobody reads.

void WebServer::WatchWebUi(uint32_t session) {
  watchSession = session;
  watchTimer.expires_after(options.webUiTimeout);
  watchTimer.async_wait(alive.Bind<&WebServer::OnWebUiWatch>());
}

void WebServer::OnWebUiWatch(const error_code& error) {
  if (error) return;
  UiAttachment& ui = owner.attachment;
  if (!ui.attached || !ui.webMode || ui.sessionId != watchSession) return;
  // A poll of this session that waits re-arms the watch when it is answered.
  for (auto& entry : connections) {
    auto connection = entry.second.lock();
    if (connection && connection->PollWaiting() && connection->request.QuerySession() == ui.sessionId) return;
  }
  ui.DetachSilently();
}
