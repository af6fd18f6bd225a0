// One connection of the local web server (TCP port UserConfig::webUiPort):
// the byte-by-byte HTTP/1.1 request parser, the dispatch of a complete
// request (update-in-progress answer, query and form decoding, Basic
// authentication, the same-origin rule, the route table g_webRoutes), the
// answers, keep-alive, and the routes themselves (the long-poll bridge to the
// UI command server in ui/web/ConnectorRoutes.cpp, static files and the web
// UI archive in ui/web/StaticFileRoute.cpp).
//
// A connection answers its requests one at a time, in order: after a request
// is complete the parser stops until that answer has been written (a waiting
// long poll holds the connection until it is answered), then goes on with the
// bytes that followed it. Every asynchronous completion holds shared
// ownership of the connection, so a completion that arrives after Close
// finds the object alive and does nothing.
//
// Bounds: the request line and every header line at most kLineLimit bytes, a
// body at most kBodyLimit bytes (a larger, negative or unreadable
// Content-Length closes the connection at once), at most kConnectionLimit
// open connections and at most kAddressLimit of them from one address other
// than loopback, a request head complete within headTimeout of its first
// byte, and a connection with no progress for idleTimeout is closed (a poll
// that waits for events is not idle).
//
// Who may be served: only a request whose Host names this engine (a numeric
// address, "localhost" or this machine's host name), so that a web site whose
// name was pointed at this machine (DNS rebinding) reaches nothing; and on
// the routes that act for the page, no request that the browser marks as
// sent by another site (Sec-Fetch-Site) or whose Origin is another host.
#pragma once

#include "ui/WebResponse.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>

class WebConnection;

// A route handler; true when the connection is to go on with the next
// request as soon as the answer is written, false when the handler keeps the
// connection (a waiting poll, a streamed file) and lets it go on itself.
using WebRouteHandler = bool (WebConnection::*)();

// The routes by key "NN: pattern", tried in ascending key order; the pattern
// (from the fifth character on) must match the whole request path under
// WildcardMatch.
extern std::map<std::string, WebRouteHandler> g_webRoutes;

// Fills g_webRoutes (an existing key stays) and g_httpStatusTexts. Called by
// the UI command server when it starts.
void InitRoutes();

// An HTTP date "Sun, 06 Nov 1994 08:49:37 GMT" into `out` (weekday, day,
// month, year, time; daylight flag 0; the zone is not read). False when the
// text has not exactly six space-separated pieces, the weekday or month name
// is not one of the English abbreviations (letter case included), or the time
// has not exactly three ':'-separated parts; fields set before the failure
// stay set.
bool ParseHttpDate(const std::wstring& text, std::tm& out);

// "Wed, 01 Mar 2000 12:00:00 GMT" of a UTC calendar time (English names
// whatever the locale).
std::string FormatHttpDate(const std::tm& time);

class WebConnection : public std::enable_shared_from_this<WebConnection> {
 public:
  enum ParseState {
    MethodStart,
    Method,
    Uri,
    VersionH,
    VersionT1,
    VersionT2,
    VersionP,
    VersionSlash,
    MajorStart,
    Major,
    MinorStart,
    Minor,
    RequestLineLf,
    HeaderLineStart,
    HeaderName,
    HeaderSpace,
    HeaderValue,
    HeaderLf,
    FinalLf,
    Content,
  };

  // Good: a request is complete (the state is back at MethodStart); Bad: a
  // byte the grammar does not allow, or a bound was passed (the connection
  // is to be closed); NeedMore: every byte given was taken and the request is
  // not complete yet.
  enum class ParseResult { Good, Bad, NeedMore };

  static constexpr std::size_t kReadBufferSize = 1600;
  static constexpr std::size_t kLineLimit = 8 * 1024;
  static constexpr int32_t kBodyLimit = 1024 * 1024;
  static constexpr std::size_t kConnectionLimit = 64;
  static constexpr std::size_t kAddressLimit = 16;

  // A connection with no progress (no byte received, no answer byte taken by
  // the peer) for this long is closed; tests shorten it.
  static std::chrono::steady_clock::duration idleTimeout;
  // A request head (request line and headers) not complete this long after
  // its first byte closes the connection; tests shorten it.
  static std::chrono::steady_clock::duration headTimeout;
  // How long a poll waits for events before it is answered empty.
  static std::chrono::steady_clock::duration pollTimeout;
  // An attached web UI that has had no poll waiting or answered for this
  // long is detached (a page that was closed).
  static std::chrono::steady_clock::duration webUiTimeout;

  // Takes an accepted socket: a new connection, started; the socket is
  // closed at once when kConnectionLimit connections are open, or
  // kAddressLimit from the same address that is not loopback.
  static void Accept(boost::asio::ip::tcp::socket peer);
  // Closes every open connection and stops the web UI watch (the UI command
  // server ends).
  static void CloseAll();
  static std::size_t OpenCount();

  WebConnection();
  ~WebConnection();
  WebConnection(const WebConnection&) = delete;
  WebConnection& operator=(const WebConnection&) = delete;

  boost::asio::ip::tcp::socket& Socket();
  void OnAccepted(const boost::system::error_code& error);
  // Starts the first read.
  void Start();
  void OnRead(const boost::system::error_code& error, std::size_t count);

  // Feeds bytes to the parser. Stops after the byte that completes a request
  // (Good) or at the first byte refused (Bad); `used` is the count of bytes
  // taken. Any split of the same bytes gives the same requests.
  ParseResult Parse(const char* data, std::size_t length, std::size_t& used);

  // The complete request asks for the connection to be closed after its
  // answer ("Connection: close", or HTTP/1.0 without "keep-alive").
  bool WantsClose() const;

  // Answers one complete request (see the header comment); the result is
  // the route handler's, or true for the answers given here.
  bool Dispatch();
  void Close();
  void SendNotFound();
  void SendUpdating();
  void OnWriteDone(const boost::system::error_code& error);

  // Writes the response: the body already set in `response` (or its data),
  // the header built from the arguments.
  void Answer(uint16_t status, const std::string& contentType, const std::string& extra = std::string(),
              const char* lastModified = nullptr);

  // Routes (ui/web/).
  bool HandleAttach();
  bool HandleDetach();
  bool HandlePoll();
  bool HandleCommand();
  bool HandleGetConfig();
  bool HandleSaveConfig();
  bool HandleAvatar();
  bool HandleLocaleScript();
  bool HandleApi();
  bool HandleLog();
  bool HandleStaticFile();

  // Answers this connection's waiting poll (the poll timer's completion, or
  // called at once when events are already queued).
  void AnswerPoll(const boost::system::error_code& error);
  void OnFileChunkWritten(const boost::system::error_code& error);

  ParseState state;
  std::string method;
  std::string uri;
  std::string headerName;
  std::string headerValue;
  std::string body;
  std::string credentials;
  std::tm ifModifiedSince;
  int32_t contentLength;
  int32_t bodyReceived;
  WebResponse response;
  uint8_t open;
  std::map<std::wstring, std::wstring> query;
  std::map<std::wstring, std::wstring> form;
  std::array<char, kReadBufferSize> readBuffer;
  boost::asio::ip::tcp::socket socket;

  // The Origin and Host headers of the request, for the same-origin and
  // host rules; `originSeen` false when there was no Origin, `hostHeaders`
  // the count of Host lines.
  std::string origin;
  bool originSeen;
  std::string host;
  int hostHeaders;
  // The Sec-Fetch-Site header ("" when absent).
  std::string fetchSite;
  // The Connection header named "close" / "keep-alive"; the request line's
  // version numbers (held at 999).
  bool connectionClose;
  bool connectionKeepAlive;
  int versionMajor;
  int versionMinor;
  // The address the connection comes from.
  boost::asio::ip::address peerAddress;

 private:
  void ResetRequest();
  void StoreHeader();
  void StartRead();
  // Parses and dispatches the bytes left in the read buffer, one request at
  // a time; starts the next read when they are used up.
  void ProcessBuffered();
  // The current answer is written: go on with the next request.
  void FinishAnswer();
  void Write();
  void ArmIdleTimer();
  void OnIdle(const boost::system::error_code& error);
  bool Authorised() const;
  bool SameOrigin() const;
  bool HostNamesEngine() const;
  bool FetchSiteAllowed() const;
  // Starts or stops the head deadline as the parser enters or leaves a head.
  void TrackHeadDeadline();
  void OnHeadDeadline(const boost::system::error_code& error);
  bool DecodeForm();
  uint32_t QuerySession() const;
  static void WatchWebUi(uint32_t session);
  static void OnWebUiWatch(const boost::system::error_code& error);

  // Bytes of the current request line or header line (and of the bytes
  // skipped before the final LF).
  std::size_t lineBytes;
  // The unparsed bytes of the last read: readBuffer[readStart, readEnd).
  std::size_t readStart;
  std::size_t readEnd;
  // A request is being answered; the parser waits.
  bool answering;
  bool writing;
  // This connection's poll waits on g_webPollTimer.
  bool pollWaiting;
  boost::asio::steady_timer idleTimer;
  // Runs from the first byte of a request until its head is complete.
  boost::asio::steady_timer headTimer;
  bool headTiming;
  // Pieces of a streamed file (the read buffer may still hold the bytes of
  // the next request).
  std::array<char, kReadBufferSize> fileChunk;
};
