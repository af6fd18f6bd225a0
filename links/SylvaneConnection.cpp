#include "links/SylvaneConnection.h"

#include "app/CZuvApp.h"
#include "app/SylvaneServer.h"
#include "app/UserConfig.h"
#include "base/Console.h"
#include "base/TextHelpers.h"
#include "base/ThreadCheck.h"
#include "engine/CZuvEngine.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

SylvaneConnection* g_sylvane = nullptr;
std::map<std::string, SylvaneHandler> g_sylvaneHandlers;

namespace {

bool Utf8Mode() { return g_config && g_config->utf8; }

}  // namespace

SylvaneConnection::SylvaneConnection()
    : socket(g_ioService),
      loginTimer(g_ioService),
      connected(false),
      loginAnswered(false),
      synced(false),
      readBuffer(),
      queuedBytes(0),
      writing(false),
      writeFailed(false),
      readPaused(false),
      alive(this) {
  // Insert-if-absent: the first connection fills the table, later ones
  // leave it as it is.
  static const std::pair<const char*, SylvaneHandler> kHandlers[] = {
      {"r", &SylvaneConnection::OnAdminPrivileges},
      {"]", &SylvaneConnection::OnAppSpecific},
      {"?", &SylvaneConnection::OnAuthFailed},
      {"#", &SylvaneConnection::OnLoginData},
      {"&", &SylvaneConnection::OnAvatar},
      {"G", &SylvaneConnection::OnVectorEntered},
      {"!", &SylvaneConnection::OnAuthChallenge},
      {"A", &SylvaneConnection::OnChat},
      {"/", &SylvaneConnection::OnContactAdded},
      {"|", &SylvaneConnection::OnContactRemoved},
      {"~", &SylvaneConnection::OnContactList},
      {"8", &SylvaneConnection::OnContactOffline},
      {"6", &SylvaneConnection::OnContactOnline},
      {"7", &SylvaneConnection::OnContactReply},
      {"k", &SylvaneConnection::OnKeepAlive},
      {"l", &SylvaneConnection::OnModeratorPrivileges},
      {"o", &SylvaneConnection::OnSynced},
      {"K", &SylvaneConnection::OnSpecificCount},
      {"D", &SylvaneConnection::OnSubVector},
      {"9", &SylvaneConnection::OnRemoveSubVector},
      {"+", &SylvaneConnection::OnSubVectorUpdate},
      {"B", &SylvaneConnection::OnJoinsChat},
      {"E", &SylvaneConnection::OnJoinsVector},
      {"C", &SylvaneConnection::OnLeavesChat},
      {"F", &SylvaneConnection::OnLeavesVector},
      {"=", &SylvaneConnection::OnUserProfile},
      {")", &SylvaneConnection::OnVectorPasswordWrong},
      {"H", &SylvaneConnection::OnVectorDisallowed},
      {"(", &SylvaneConnection::OnVectorFull},
      {"SYL_PM", &SylvaneConnection::OnPrivateMessage},
      {"SYL_INVITE", &SylvaneConnection::OnInvite},
      {"SYL_FRIEND_REQ_SENT", &SylvaneConnection::OnFriendReqSent},
      {"SYL_FRIEND_REQ_ACCEPTED", &SylvaneConnection::OnFriendReqAccepted},
      {"SYL_FRIEND_REQ_CANCELLED", &SylvaneConnection::OnFriendReqCancelled},
      {"SYL_FRIEND_REQ_IGNORED", &SylvaneConnection::OnFriendReqIgnored},
      {"SYL_FRIEND_REMOVED", &SylvaneConnection::OnFriendRemoved},
      {"SYL_PENDING_FRIEND_REQ_LIST", &SylvaneConnection::OnPendingFriendReqList},
      {"SYL_IGNORED_FRIEND_REQ_LIST", &SylvaneConnection::OnIgnoredFriendReqList},
      {"SYL_USER_BLOCKED", &SylvaneConnection::OnUserBlocked},
      {"SYL_USER_UNBLOCKED", &SylvaneConnection::OnUserUnblocked},
      {"SYL_BLOCKED_USER_LIST", &SylvaneConnection::OnBlockedUserList},
  };
  for (const auto& entry : kHandlers) g_sylvaneHandlers.emplace(entry.first, entry.second);
}

SylvaneConnection::~SylvaneConnection() {
  Stop();
  if (g_sylvane == this) g_sylvane = nullptr;
}

void SylvaneConnection::Stop() {
  alive.Revoke();
  loginTimer.cancel();
  boost::system::error_code ignored;
  socket.close(ignored);
  connected = false;
  writeQueue.clear();
  queuedBytes = 0;
}

// ---------------------------------------------------------------------------
// Connect and read

void SylvaneConnection::Connect(SylvaneServer* server) {
  if (connected || !server) return;
  socket.async_connect(server->tcpEndpoint, alive.Bind<&SylvaneConnection::OnConnect>());
}

void SylvaneConnection::OnConnect(const boost::system::error_code& ec) {
  if (ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    // Nothing is printed. A socket whose connect failed fails the next one
    // at once: close it, so the next attach opens a new one. The engine lets
    // the next registration answer attach again.
    boost::system::error_code ignored;
    socket.close(ignored);
    if (g_engine) g_engine->OnSylvaneConnectFailed();
    return;
  }
  connected = true;
  loginAnswered = false;
  synced = false;
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  // Unacknowledged data fails the connection after this long, so a dead
  // path shows as a read error at the next line sent.
  unsigned int userTimeoutMs = unsigned(std::chrono::milliseconds(kUserTimeout).count());
  setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
  StartLoginDeadline();
  const AliveGuard<SylvaneConnection>::Handle handle = alive.GetHandle();
  if (g_engine) g_engine->OnSylvaneConnected();
  if (handle.Expired()) return;
  StartRead();
}

void SylvaneConnection::StartLoginDeadline() {
  if (!connected || synced) return;
  loginAnswered = false;
  loginTimer.expires_after(loginDeadline);
  loginTimer.async_wait(alive.Bind<&SylvaneConnection::OnLoginDeadline>());
}

void SylvaneConnection::OnLoginAnswered(bool synchronised) {
  loginAnswered = true;
  if (synchronised) synced = true;
  loginTimer.cancel();
}

void SylvaneConnection::OnLoginDeadline(const boost::system::error_code& ec) {
  // A cancelled wait, or one that a new wait replaced.
  if (ec || !LoginPending() || loginTimer.expiry() > std::chrono::steady_clock::now()) return;
  ConsoleLine(std::string("Error: the Sylvane server did not finish the login in time"));
  // As a failed connect: the engine registers again and attaches the next
  // server that answers.
  Abandon();
  if (g_engine) g_engine->OnSylvaneConnectFailed();
}

void SylvaneConnection::Abandon() {
  // Completions of the old socket hold the old handles and do nothing.
  alive.Renew();
  loginTimer.cancel();
  boost::system::error_code ignored;
  socket.close(ignored);
  connected = false;
  loginAnswered = false;
  synced = false;
  framer = SylvaneFramer();
  writeQueue.clear();
  queuedBytes = 0;
  writing = false;
  writeFailed = false;
  readPaused = false;
}

void SylvaneConnection::StartRead() {
  socket.async_read_some(boost::asio::buffer(readBuffer), alive.Bind<&SylvaneConnection::OnRead>());
}

void SylvaneConnection::OnRead(const boost::system::error_code& ec, std::size_t n) {
  ZUV_CHECK_IO_THREAD();
  if (ec == boost::asio::error::operation_aborted && !writeFailed) return;
  if (ec) {
    ReportLoss(ec);
    return;
  }
  const AliveGuard<SylvaneConnection>::Handle handle = alive.GetHandle();
  bool goOn = framer.Feed(readBuffer.data(), n, [this, &handle](const std::string& message) {
    OnMessage(message);
    // A handler may have ended this session (and this object).
    return !handle.Expired();
  });
  if (!goOn) return;
  if (writeFailed) {
    ReportLoss(boost::asio::error::broken_pipe);
    return;
  }
  if (queuedBytes > kReadPauseBytes) {
    // The answers to what was read wait for the server: read more once
    // they are on their way (OnWrite).
    readPaused = true;
    return;
  }
  StartRead();
}

void SylvaneConnection::OnMessage(const std::string& bytes) {
  auto command = std::make_shared<_sylcommand>(bytes, Utf8Mode());
  const std::wstring& code = command->fields[0];
  if (g_engine) {
    // The message and its terminator.
    uint32_t size = uint32_t(bytes.size() + 1);
    g_engine->CountSylvaneBytesIn(code, size);
  }
  auto it = g_sylvaneHandlers.find(ToNarrow(code));
  if (it == g_sylvaneHandlers.end() || !it->second) return;
  (this->*(it->second))(command);
}

void SylvaneConnection::ReportLoss(const boost::system::error_code& ec) {
  ConsoleLine(std::string("Error: Sylvane read error"));
  if (LoginPending()) {
    // The server ended the session before it answered the login (half a
    // challenge, then a close): no session was lost, the connect failed, as
    // when the login runs out of time. The engine registers again and
    // passes this server over once.
    Abandon();
    if (g_engine) g_engine->OnSylvaneConnectFailed();
    return;
  }
  OnDisconnect(ec);
}

void SylvaneConnection::OnDisconnect(const boost::system::error_code&) {
  if (g_engine) g_engine->OnSylvaneLost();
}

// ---------------------------------------------------------------------------
// Write

void SylvaneConnection::Send(const std::wstring& line) {
  ZUV_CHECK_IO_THREAD();
  Write(line);
}

void SylvaneConnection::Write(const std::wstring& line) {
  if (line.find(wchar_t(kSylvaneTerminator)) != std::wstring::npos) return;
  if (!connected || writeFailed) return;
  std::string bytes;
  // A line that cannot be encoded goes out as an empty message.
  EncodeSylvaneText(line, Utf8Mode(), bytes);
  bytes.push_back(kSylvaneTerminator);
  if (queuedBytes + bytes.size() > kWriteQueueLimit) {
    // The server has stopped reading: the session is as good as lost.
    FailWrites();
    return;
  }
  queuedBytes += bytes.size();
  writeQueue += bytes;
  if (!writing) StartWrite();
}

void SylvaneConnection::StartWrite() {
  if (writeQueue.empty()) return;
  writing = true;
  // Every line that waits goes in this one write: a read of the server's
  // requests may queue a thousand answers, and one write per line would
  // let the queue grow faster than it drains. The lines lie end to end in
  // one buffer: with a buffer per line, the kernel would be handed only a
  // few dozen of them per step of the write.
  auto bytes = std::make_shared<std::string>();
  bytes->swap(writeQueue);
  // The completion holds the bytes, which must live until the write ends
  // even when this object is gone by then.
  boost::asio::async_write(socket, boost::asio::buffer(*bytes),
                           alive.Wrap([bytes](SylvaneConnection& connection, const boost::system::error_code& ec,
                                              std::size_t) { connection.OnWrite(ec, bytes->size()); }));
}

void SylvaneConnection::OnWrite(const boost::system::error_code& ec, std::size_t bytes) {
  ZUV_CHECK_IO_THREAD();
  // A completion that was already due when the queue failed or the socket
  // closed (it may even report success): the lines it wrote are no longer
  // counted, and nothing more goes out.
  if (!writing || writeFailed || !socket.is_open()) return;
  writing = false;
  if (ec) {
    if (ec != boost::asio::error::operation_aborted) FailWrites();
    return;
  }
  queuedBytes -= bytes;
  StartWrite();
  if (readPaused && queuedBytes <= kReadPauseBytes) {
    readPaused = false;
    StartRead();
  }
}

void SylvaneConnection::FailWrites() {
  if (writeFailed) return;
  writeFailed = true;
  writeQueue.clear();
  queuedBytes = 0;
  boost::system::error_code ignored;
  socket.close(ignored);
  // The read side reports the loss; with reading paused, a read on the
  // closed socket ends at once and does.
  if (readPaused) {
    readPaused = false;
    StartRead();
  }
}
