// One connection of the local web server (ui/web/WebServer): it feeds the
// bytes it reads to its request parser (ui/web/HttpRequestParser), has each
// complete request screened (ui/web/WebScreening: the framing, host,
// update-in-progress, form, authentication and route policy rules, against
// the route table g_webRoutes) and hands it to its route (the routes
// themselves are functions from a request to an answer, ui/web/WebRoutes.h),
// writes the answers, and keeps the connection alive or closes it.
//
// A connection answers its requests one at a time, in order: after a request
// is complete the parser stops until that answer has been written (a waiting
// long poll holds the connection until it is answered), then goes on with the
// bytes that followed it. Every asynchronous completion holds shared
// ownership of the connection, so a completion that arrives after Close
// finds the object alive and does nothing.
//
// Bounds: those of the parser (line and body lengths) and of the web server
// (connections in all and per address, and the bytes of answers not yet
// written, which each connection adds to and removes from as it writes); a
// whole request, body included, within requestTimeout of its first byte, and
// a connection with no progress for idleTimeout is closed (a poll that waits
// for events is not idle), one whose answer makes no progress for
// writeTimeout too: a peer that does not read holds that answer's memory
// (the server's WebServerOptions give the three).
//
// An answer is written a piece at a time (what the socket takes at once), so
// each piece the peer takes is progress; a poll's body is made a slice at a
// time between them (ui/web/PollBody.h), so no answer holds the I/O thread
// for long, however large.
#pragma once

#include "base/EngineClock.h"
#include "ui/web/HttpRequestParser.h"
#include "ui/web/WebResponse.h"
#include "ui/web/WebScreening.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class WebConnection;
class WebServer;
struct WebAnswer;
struct WebServerOptions;

// The routes of the web server, each with its policy and handler
// (ui/web/WebScreening.h).
extern const WebRouteTable g_webRoutes;

class WebConnection : public std::enable_shared_from_this<WebConnection> {
 public:
  static constexpr std::size_t kReadBufferSize = 1600;

  // The timeouts and the end of a saved settings form are those of
  // `options` (the accepting server's).
  explicit WebConnection(const WebServerOptions& options);
  ~WebConnection();
  WebConnection(const WebConnection&) = delete;
  WebConnection& operator=(const WebConnection&) = delete;

  boost::asio::ip::tcp::socket& Socket();
  void OnAccepted(const boost::system::error_code& error);
  // Starts the first read.
  void Start();
  void OnRead(const boost::system::error_code& error, std::size_t count);

  // Answers one complete request as its screening says; the result is the
  // route handler's, or true for the answers given here.
  bool Dispatch();
  void Close();
  void SendNotFound();
  void SendUpdating();
  void OnWriteDone(const boost::system::error_code& error);

  // Writes the response: the body already set in `response` (or its data),
  // the header built from the arguments.
  void Answer(uint16_t status, const std::string& contentType, const std::string& extra = std::string(),
              const char* lastModified = nullptr);
  // Writes a route's answer; false when the connection streams a file and
  // goes on by itself once it is written, true otherwise.
  bool Reply(WebAnswer answer);

  // Routes (ui/web/): each hands the request to its function of
  // ui/web/WebRoutes.h and writes the answer.
  bool HandleAttach();
  bool HandleDetach();
  bool HandlePoll();
  bool HandleCommand();
  bool HandleGetConfig();
  bool HandleSaveConfig();
  bool HandleAvatar();
  bool HandleLocaleScript();
  bool HandleIsAlive();
  bool HandleGetStatus();
  bool HandleGetVector();
  bool HandleSetVector();
  bool HandleApiNotFound();
  bool HandleLog();
  bool HandleStaticFile();

  // Answers this connection's waiting poll (the poll timer's completion, or
  // called at once when events are already queued).
  void AnswerPoll(const boost::system::error_code& error);
  void OnFileChunkWritten(const boost::system::error_code& error);
  // This connection's poll waits on its server's poll timer.
  bool PollWaiting() const { return pollWaiting; }
  // An answer is being made or written, or a poll waits: the web server
  // does not give its place to a new connection.
  bool Busy() const { return writing || pollWaiting; }

  // The request being read or answered, with the state of its parse (the
  // parser's public members).
  HttpRequestParser request;
  WebResponse response;
  uint8_t open;
  std::array<char, kReadBufferSize> readBuffer;
  boost::asio::ip::tcp::socket socket;

  // The address the connection comes from.
  boost::asio::ip::address peerAddress;
  // When screening last let one of its requests through to its route (the
  // password and the other-site rules passed); none until then. A full
  // table gives up the connection whose last one is the oldest.
  SteadyStamp lastServed;
  // Its place in the order in which the web server accepted connections.
  uint64_t acceptOrder;

 private:
  friend class WebServer;

  void StartRead();
  // Parses and dispatches the bytes left in the read buffer, one request at
  // a time; starts the next read when they are used up.
  void ProcessBuffered();
  // The current answer is written: go on with the next request.
  void FinishAnswer();
  // Writes what the socket takes of the response from writeOffset on;
  // OnWritten goes on with the rest, the poll body's next slice, or ends
  // the answer.
  void Write();
  void OnWritten(const boost::system::error_code& error, std::size_t count);
  // Counts the poll body's length a slice at a time, each slice a handler of
  // its own; then writes the answer.
  void CountPollBody(uint16_t status, const std::string& contentType);
  // Arms the poll timer for this connection's poll until pollDeadline.
  void WaitForEvents();
  // This connection's share of the server's bytes of answers not yet
  // written.
  void HoldUnwritten(std::size_t bytes);
  void ReleaseUnwritten(std::size_t bytes);
  void ArmIdleTimer();
  void OnIdle(const boost::system::error_code& error);
  // Writes the header of a development-root file; the file follows in
  // pieces (OnFileChunkWritten).
  void StreamFile(WebAnswer& answer);
  // Starts or stops the request deadline as the parser enters or leaves a
  // request.
  void TrackRequestDeadline();
  void OnRequestDeadline(const boost::system::error_code& error);

  // The web server that accepted the connection, until it closes; null for
  // one made without a server.
  WebServer* server;
  // WebServerOptions: no progress, an incomplete request, a write that
  // makes no progress.
  const std::chrono::steady_clock::duration idleTimeout;
  const std::chrono::steady_clock::duration requestTimeout;
  const std::chrono::steady_clock::duration writeTimeout;
  void (*const endProcess)(int status);
  // The unparsed bytes of the last read: readBuffer[readStart, readEnd).
  std::size_t readStart;
  std::size_t readEnd;
  // A request is being answered; the parser waits.
  bool answering;
  // An answer is being made or written.
  bool writing;
  // The bytes of the response's header and body (or data) written so far.
  std::size_t writeOffset;
  // The bytes this connection counts in the server's bytes not yet written.
  std::size_t unwrittenHeld;
  // This connection's poll waits on its server's poll timer.
  bool pollWaiting;
  // When the waiting poll is answered empty, and the arming of the poll
  // timer it waits on: a newer poll (of any connection) arms it again and
  // releases this one.
  std::chrono::steady_clock::time_point pollDeadline;
  uint64_t pollArming;
  static uint64_t pollArmings;
  boost::asio::steady_timer idleTimer;
  // Runs from the first byte of a request until it is complete.
  boost::asio::steady_timer requestTimer;
  bool requestTiming;
  // Pieces of a streamed file (the read buffer may still hold the bytes of
  // the next request).
  std::array<char, kReadBufferSize> fileChunk;
};
