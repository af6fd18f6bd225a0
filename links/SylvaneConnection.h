// The engine's one TCP session with the Sylvane server it chose during the
// registration: the engine's SylvaneSession, owned by the engine (g_sylvane
// names the engine's current one). Messages in both directions are texts ended by
// the byte 0x01, their fields separated by ';' (links/sylvane/SylvaneText.h).
//
// Reading: one read of up to kReadBufferSize bytes at a time; the bytes are
// cut into messages by a SylvaneFramer, and each message is decoded, counted
// and handed, by its code (field 0), to the member handler that
// g_sylvaneHandlers names for it. Codes without a handler are dropped.
//
// Writing: Send encodes one line and queues it. One write is in flight at a
// time, and it takes every line queued when it starts, so the queue drains
// as fast as the socket takes it however many lines one read of the
// server's requests adds; while more than kReadPauseBytes wait, the session
// reads nothing more. Lines sent before the session is up are dropped. A
// failed write, or a server that leaves more than kWriteQueueLimit bytes
// unread, closes the socket; the read side then reports the loss, as it
// does when the server closes the session.
//
// The loss of the session (read error, end of stream, failed write) prints
// "Error: Sylvane read error" and calls CZuvEngine::OnSylvaneLost, which
// retires this object (SylvaneSession::Retire: it is deleted once the
// handler that runs has returned) and makes a new, unconnected one. Nothing
// reconnects until the user logs in again. The socket gives up on data the
// server leaves unacknowledged for kUserTimeout, so a path that dies without
// a close ends the session at the next line sent (the keepalive at the
// latest) instead of after the kernel's quarter of an hour of retries.
//
// A failed connect closes the socket (a socket whose connect failed cannot
// connect again) and tells the engine, which registers again. So does a
// server that takes the connection but has not finished the login (its
// "o") within kLoginDeadline, or closes it before it answered the login
// ("o" or "?"): the socket is closed, this object is unconnected again, and
// the next server that answers is attached.
#pragma once

#include "base/AliveGuard.h"
#include "engine/SylvaneSession.h"
#include "links/sylvane/SylvaneText.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

class SylvaneServer;
class SylvaneConnection;

// Message code (field 0, narrowed) -> handler. Every SylvaneConnection
// constructor inserts the engine's handlers; a code that is present already
// keeps the handler it has.
using SylvaneHandler = void (SylvaneConnection::*)(const std::shared_ptr<_sylcommand>& command);
extern std::map<std::string, SylvaneHandler> g_sylvaneHandlers;

class SylvaneConnection : public SylvaneSession {
 public:
  static constexpr std::size_t kReadBufferSize = 2000;
  // Encoded bytes that may wait for a server that does not read; a line
  // beyond this closes the session.
  static constexpr std::size_t kWriteQueueLimit = 1024 * 1024;
  // While more than this waits to be written, nothing more is read from the
  // server: the requests of a burst wait in the network until the answers
  // to those read before are on their way, so answering a burst never
  // fills the queue.
  static constexpr std::size_t kReadPauseBytes = kWriteQueueLimit / 2;
  // From the TCP connect to the server's "o".
  static constexpr std::chrono::seconds kLoginDeadline{30};
  // TCP_USER_TIMEOUT of the session socket.
  static constexpr std::chrono::seconds kUserTimeout{60};

  SylvaneConnection();
  ~SylvaneConnection() override;
  SylvaneConnection(const SylvaneConnection&) = delete;
  SylvaneConnection& operator=(const SylvaneConnection&) = delete;

  // Starts one asynchronous connect to the server's TCP endpoint, unless the
  // session is up already.
  void Connect(SylvaneServer* server) override;
  // Sends one message line (without its terminator). Dropped while the
  // session is not connected, and when a field holds the byte 0x01 (it would
  // cut the line in two on the server's side).
  void Send(const std::wstring& line) override;
  // For good: the socket closed, no completion does anything, nothing is
  // sent any more (the destructor, and a session being retired).
  void Stop() override;
  bool IsConnected() const { return connected; }
  // The server answered the login: with "o" (`synchronised`) or with "?"
  // (refused). Either way it is there and speaking: the login deadline ends.
  void OnLoginAnswered(bool synchronised);
  // Starts (again) the time the server has to answer the login: at the
  // connect, and when the UI logs in anew on a session that the server has
  // not synchronised. Nothing on a synchronised or unconnected session.
  void StartLoginDeadline();
  // The login deadline; tests shorten it.
  std::chrono::steady_clock::duration loginDeadline = kLoginDeadline;

  // One complete message, as the read loop hands it on: counted, decoded and
  // dispatched to its handler. Tests feed messages through it.
  void OnMessage(const std::string& bytes);

  // Incoming message handlers (the code each one takes is in the table that
  // the constructor fills).
  // The server's challenge: answered with the secure login.
  void OnAuthChallenge(const std::shared_ptr<_sylcommand>& command);

  // Session, privileges and profiles.
  void OnAdminPrivileges(const std::shared_ptr<_sylcommand>& command);
  void OnAppSpecific(const std::shared_ptr<_sylcommand>& command);
  void OnAuthFailed(const std::shared_ptr<_sylcommand>& command);
  void OnLoginData(const std::shared_ptr<_sylcommand>& command);
  void OnAvatar(const std::shared_ptr<_sylcommand>& command);
  void OnKeepAlive(const std::shared_ptr<_sylcommand>& command);
  void OnModeratorPrivileges(const std::shared_ptr<_sylcommand>& command);
  void OnSynced(const std::shared_ptr<_sylcommand>& command);
  void OnSpecificCount(const std::shared_ptr<_sylcommand>& command);
  void OnUserProfile(const std::shared_ptr<_sylcommand>& command);
  // Vectors and sub-vectors.
  void OnVectorEntered(const std::shared_ptr<_sylcommand>& command);
  void OnJoinsVector(const std::shared_ptr<_sylcommand>& command);
  void OnLeavesVector(const std::shared_ptr<_sylcommand>& command);
  void OnVectorPasswordWrong(const std::shared_ptr<_sylcommand>& command);
  void OnVectorDisallowed(const std::shared_ptr<_sylcommand>& command);
  void OnVectorFull(const std::shared_ptr<_sylcommand>& command);
  void OnSubVector(const std::shared_ptr<_sylcommand>& command);
  void OnRemoveSubVector(const std::shared_ptr<_sylcommand>& command);
  void OnSubVectorUpdate(const std::shared_ptr<_sylcommand>& command);
  // Chat.
  void OnChat(const std::shared_ptr<_sylcommand>& command);
  void OnJoinsChat(const std::shared_ptr<_sylcommand>& command);
  void OnLeavesChat(const std::shared_ptr<_sylcommand>& command);
  // Messenger: contacts, presence, friends, blocks, private messages and
  // invitations.
  void OnContactAdded(const std::shared_ptr<_sylcommand>& command);
  void OnContactRemoved(const std::shared_ptr<_sylcommand>& command);
  void OnContactList(const std::shared_ptr<_sylcommand>& command);
  void OnContactOffline(const std::shared_ptr<_sylcommand>& command);
  void OnContactOnline(const std::shared_ptr<_sylcommand>& command);
  void OnContactReply(const std::shared_ptr<_sylcommand>& command);
  void OnPrivateMessage(const std::shared_ptr<_sylcommand>& command);
  void OnInvite(const std::shared_ptr<_sylcommand>& command);
  void OnFriendReqSent(const std::shared_ptr<_sylcommand>& command);
  void OnFriendReqAccepted(const std::shared_ptr<_sylcommand>& command);
  void OnFriendReqCancelled(const std::shared_ptr<_sylcommand>& command);
  void OnFriendReqIgnored(const std::shared_ptr<_sylcommand>& command);
  void OnFriendRemoved(const std::shared_ptr<_sylcommand>& command);
  void OnPendingFriendReqList(const std::shared_ptr<_sylcommand>& command);
  void OnIgnoredFriendReqList(const std::shared_ptr<_sylcommand>& command);
  void OnUserBlocked(const std::shared_ptr<_sylcommand>& command);
  void OnUserUnblocked(const std::shared_ptr<_sylcommand>& command);
  void OnBlockedUserList(const std::shared_ptr<_sylcommand>& command);

 private:
  void OnConnect(const boost::system::error_code& ec);
  void StartRead();
  void OnRead(const boost::system::error_code& ec, std::size_t n);
  void OnDisconnect(const boost::system::error_code& ec);
  // The read side's end of the session: the console line, then the engine's
  // loss handling, which retires this object; or, while the login is
  // pending, the handling of a failed connect. The caller returns at once.
  void ReportLoss(const boost::system::error_code& ec);
  void Write(const std::wstring& line);
  void StartWrite();
  // The end of a write of `bytes` bytes (its lines left the queue when it
  // started).
  void OnWrite(const boost::system::error_code& ec, std::size_t bytes);
  // Closes the socket after a failed or stalled write; the pending read then
  // ends and reports the loss.
  void FailWrites();
  // The server did not answer the login in time.
  void OnLoginDeadline(const boost::system::error_code& ec);
  // Connected, and the server has answered the login neither with "o" nor
  // with "?": the login deadline runs.
  bool LoginPending() const { return connected && !synced && !loginAnswered; }
  // Back to unconnected on a fresh socket: the old one is closed and every
  // completion still pending for it does nothing.
  void Abandon();
  boost::asio::ip::tcp::socket socket;
  boost::asio::steady_timer loginTimer;
  bool connected;
  bool loginAnswered;
  bool synced;
  std::array<char, kReadBufferSize> readBuffer;
  SylvaneFramer framer;
  // The lines waiting for the next write, end to end; queuedBytes counts
  // them and the bytes of the write in flight.
  std::string writeQueue;
  std::size_t queuedBytes;
  bool writing;
  bool writeFailed;
  // No read is pending: the queue holds more than kReadPauseBytes.
  bool readPaused;
  // Completions do nothing once this is gone (or abandoned its socket).
  AliveGuard<SylvaneConnection> alive;
};

// The engine's current session, kept in step by its owner (NetworkLinks
// makes it, its destructor clears it); not owning. Null while there is none.
extern SylvaneConnection* g_sylvane;
