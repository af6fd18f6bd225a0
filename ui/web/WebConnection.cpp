#include "ui/web/WebConnection.h"

#include "app/CZuvApp.h"
#include "app/UserConfig.h"
#include "base/Base64.h"
#include "base/TextHelpers.h"
#include "ui/web/WebRoutes.h"
#include "ui/web/WebServer.h"

#include <boost/asio/write.hpp>

#include <unistd.h>

#include <string>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::map<std::string, WebRouteHandler> g_webRoutes;

std::chrono::steady_clock::duration WebConnection::idleTimeout = std::chrono::seconds(120);
std::chrono::steady_clock::duration WebConnection::headTimeout = std::chrono::seconds(30);

namespace {

const char kUnauthorizedBody[] = "<html><head><title>Error</title></head><body><h1>401 Unauthorized</h1></body>";
const char kAuthenticateHeader[] = "WWW-Authenticate: Basic realm=\"Zuv Sylvane\"\r\n";
// The origin that development mode's Access-Control-Allow-Origin names: a
// web UI served by a development server on that port.
const char kDevOrigin[] = "http://127.0.0.1:1337";

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// "host[:port]" (host possibly a bracketed IPv6 address) into lower-case
// host and port; `defaultPort` when there is none. False when the port is
// not a number.
bool SplitAuthority(const std::string& authority, uint32_t defaultPort, std::string& hostOut, uint32_t& portOut) {
  std::size_t colon = authority.rfind(':');
  std::size_t bracket = authority.rfind(']');
  std::string port;
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    hostOut = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    hostOut = authority;
  }
  hostOut = AsciiLower(hostOut);
  if (hostOut.empty()) return false;
  if (port.empty()) {
    portOut = defaultPort;
    return true;
  }
  if (port.size() > 5) return false;
  for (char c : port) {
    if (!IsDigit(static_cast<unsigned char>(c))) return false;
  }
  portOut = static_cast<uint32_t>(std::stoul(port));
  return portOut <= 0xFFFF;
}

// A path pattern of the routes that act for the page: a cross-site request
// must not reach them.
bool NeedsSameOrigin(const std::string& path) {
  return WildcardMatch("/connector/*", path.c_str()) ||
         (WildcardMatch("/api/*", path.c_str()) && path.find("/api/v1/setvector") != std::string::npos);
}

// The paths a page of another site must not use at all, not even to read
// (the settings script, the status API).
bool RefusesOtherSites(const std::string& path) {
  return WildcardMatch("/connector/*", path.c_str()) || WildcardMatch("/api/v1/*", path.c_str());
}

// ":" and a port number, or nothing.
bool PortSuffix(const std::string& text) {
  if (text.empty()) return true;
  if (text[0] != ':' || text.size() < 2 || text.size() > 6) return false;
  uint32_t port = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (!IsDigit(static_cast<unsigned char>(text[i]))) return false;
    port = port * 10 + uint32_t(text[i] - '0');
  }
  return port <= 0xFFFF;
}

// This machine's host name in lower case; empty when it has none.
std::string OwnHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return AsciiLower(name);
}

// The answer to a request whose Host names something else: the user opened
// the page by a name that is not this machine's, or a web site had its name
// pointed here.
std::string WrongHostBody() {
  const uint32_t port = g_config ? g_config->webUiPort : 34522;
  return "403 Forbidden: open the engine at its address, such as http://127.0.0.1:" + std::to_string(port) + "/";
}

}  // namespace

// ---------------------------------------------------------------------------
// Routes

void InitRoutes() {
  g_webRoutes.emplace("01: /connector/attach", &WebConnection::HandleAttach);
  g_webRoutes.emplace("02: /connector/detach", &WebConnection::HandleDetach);
  g_webRoutes.emplace("03: /connector/poll", &WebConnection::HandlePoll);
  g_webRoutes.emplace("04: /connector/command", &WebConnection::HandleCommand);
  g_webRoutes.emplace("04: /connector/getconfig", &WebConnection::HandleGetConfig);
  g_webRoutes.emplace("04: /connector/saveconfig", &WebConnection::HandleSaveConfig);
  g_webRoutes.emplace("10: /avatar", &WebConnection::HandleAvatar);
  g_webRoutes.emplace("90: /scripts/locale.js", &WebConnection::HandleLocaleScript);
  g_webRoutes.emplace("96: /api/*", &WebConnection::HandleApi);
  g_webRoutes.emplace("97: /log.htm", &WebConnection::HandleLog);
  g_webRoutes.emplace("99: /*", &WebConnection::HandleStaticFile);
  InitStatusTexts();
}

// ---------------------------------------------------------------------------
// Life of a connection

WebConnection::WebConnection()
    : open(1),
      socket(g_ioService),
      server(nullptr),
      readStart(0),
      readEnd(0),
      answering(false),
      writing(false),
      pollWaiting(false),
      idleTimer(g_ioService),
      headTimer(g_ioService),
      headTiming(false) {}

WebConnection::~WebConnection() {
  if (server) server->Forget(this);
}

tcp::socket& WebConnection::Socket() { return socket; }

void WebConnection::OnAccepted(const error_code&) {}

void WebConnection::Start() { StartRead(); }

void WebConnection::Close() {
  if (!open) return;
  open = 0;
  if (server) server->Forget(this);
  server = nullptr;
  idleTimer.cancel();
  headTimer.cancel();
  headTiming = false;
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  // A chunk write still under way uses fileChunk, not the file.
  response.CloseFile();
}

void WebConnection::StartRead() {
  if (!open) return;
  readStart = readEnd = 0;
  ArmIdleTimer();
  auto self = shared_from_this();
  socket.async_read_some(asio::buffer(readBuffer),
                         [self](const error_code& error, std::size_t count) { self->OnRead(error, count); });
}

void WebConnection::OnRead(const error_code& error, std::size_t count) {
  if (!open) return;
  if (error || count == 0) {
    Close();
    return;
  }
  readStart = 0;
  readEnd = count;
  ProcessBuffered();
}

void WebConnection::ProcessBuffered() {
  while (open && !answering && readStart < readEnd) {
    std::size_t used = 0;
    HttpRequestParser::ParseResult result = request.Parse(readBuffer.data() + readStart, readEnd - readStart, used);
    readStart += used;
    if (result == HttpRequestParser::ParseResult::Bad) {
      Close();
      return;
    }
    TrackHeadDeadline();
    if (result == HttpRequestParser::ParseResult::Good) {
      answering = true;
      bool goOn = Dispatch();
      if (!open) return;
      // A handler that went on at once without writing anything.
      if (goOn && !writing) answering = false;
    }
  }
  if (open && !answering) StartRead();
}

void WebConnection::FinishAnswer() {
  answering = false;
  if (response.closeConnection) {
    // Everything is written: the client reads to the end of the stream.
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    Close();
    return;
  }
  ProcessBuffered();
}

void WebConnection::TrackHeadDeadline() {
  const bool inHead = request.InHead();
  if (inHead == headTiming) return;
  headTiming = inHead;
  if (!inHead) {
    headTimer.cancel();
    return;
  }
  // A client that sends its head a little at a time must not hold the
  // connection for as long as it likes: the idle time starts again with
  // every byte, this deadline does not.
  headTimer.expires_after(headTimeout);
  std::weak_ptr<WebConnection> weak = shared_from_this();
  headTimer.async_wait([weak](const error_code& error) {
    if (auto self = weak.lock()) self->OnHeadDeadline(error);
  });
}

void WebConnection::OnHeadDeadline(const error_code& error) {
  if (error || !open || !headTiming) return;
  if (headTimer.expiry() > std::chrono::steady_clock::now()) return;
  Close();
}

void WebConnection::ArmIdleTimer() {
  idleTimer.expires_after(idleTimeout);
  std::weak_ptr<WebConnection> weak = shared_from_this();
  idleTimer.async_wait([weak](const error_code& error) {
    if (auto self = weak.lock()) self->OnIdle(error);
  });
}

void WebConnection::OnIdle(const error_code& error) {
  if (error || !open || pollWaiting) return;
  // Re-armed after this expiry was already on its way.
  if (idleTimer.expiry() > std::chrono::steady_clock::now()) return;
  Close();
}

// ---------------------------------------------------------------------------
// Dispatching

namespace {

bool Authorised(const HttpRequestParser& request) {
  if (!g_config || g_config->httpPassword.empty()) return true;
  if (request.credentials.empty()) return false;
  std::string decoded = Base64Decode(request.credentials);
  if (decoded.empty()) return false;
  // The password is everything after the first ':', so it may hold ':'.
  std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  return ToWide(decoded.substr(colon + 1)) == g_config->httpPassword;
}

bool SameOrigin(const HttpRequestParser& request) {
  const std::string& origin = request.origin;
  if (!request.originSeen) return true;
  if (g_config && g_config->devCrossOrigin && origin == kDevOrigin) return true;
  // "scheme://host[:port]"; "null" and anything else name no host.
  std::size_t sep = origin.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = AsciiLower(origin.substr(0, sep));
  uint32_t defaultPort;
  if (scheme == "http") {
    defaultPort = 80;
  } else if (scheme == "https") {
    defaultPort = 443;
  } else {
    return false;
  }
  std::string authority = origin.substr(sep + 3);
  if (authority.find('/') != std::string::npos || authority.find('@') != std::string::npos) return false;
  std::string originHost, requestHost;
  uint32_t originPort = 0, requestPort = 0;
  if (!SplitAuthority(authority, defaultPort, originHost, originPort)) return false;
  if (!SplitAuthority(request.host, 80, requestHost, requestPort)) return false;
  return originHost == requestHost && originPort == requestPort;
}

bool HostNamesEngine(const HttpRequestParser& request) {
  const std::string& host = request.host;
  if (request.hostHeaders != 1 || host.empty()) return false;
  std::string name;
  error_code ec;
  if (host[0] == '[') {
    std::size_t close = host.find(']');
    if (close == std::string::npos || !PortSuffix(host.substr(close + 1))) return false;
    asio::ip::make_address_v6(host.substr(1, close - 1), ec);
    return !ec;
  }
  std::size_t colon = host.find(':');
  name = host.substr(0, colon);
  if (colon != std::string::npos && !PortSuffix(host.substr(colon))) return false;
  asio::ip::make_address_v4(name, ec);
  if (!ec) return true;
  name = AsciiLower(name);
  if (name == "localhost") return true;
  const std::string own = OwnHostName();
  return !own.empty() && (name == own || name == own + ".local");
}

bool FetchSiteAllowed(const HttpRequestParser& request) {
  if (!EqualsNoCase(request.fetchSite, "cross-site") && !EqualsNoCase(request.fetchSite, "same-site")) return true;
  // The development server's page on its own port is another origin of the
  // same site.
  return g_config && g_config->devCrossOrigin && request.originSeen && request.origin == kDevOrigin;
}

}  // namespace

bool WebConnection::Dispatch() {
  response.closeConnection = request.WantsClose();

  // A name that is not this machine's may be a web site's own name pointed
  // at this machine: its pages would pass for the engine's. Nothing is done.
  if (!HostNamesEngine(request)) return Reply(webroutes::Html(403, WrongHostBody()));

  if (g_config && g_config->webUiUpdateNeeded) {
    SendUpdating();
    return true;
  }

  request.DecodeQuery();

  // A form value that is not UTF-8 after decoding has no text to pass on.
  if (!request.body.empty() && !request.DecodeForm()) return Reply(webroutes::Html(400, "400 Bad Request"));

  if (!Authorised(request)) {
    WebAnswer refusal = webroutes::Html(401, kUnauthorizedBody);
    refusal.extra = kAuthenticateHeader;
    return Reply(std::move(refusal));
  }

  // Another site's page may make the browser send requests here; only the
  // engine's own pages may drive the UI and the engine.
  const std::string& uri = request.uri;
  if ((NeedsSameOrigin(uri) && !SameOrigin(request)) || (RefusesOtherSites(uri) && !FetchSiteAllowed(request))) {
    return Reply(webroutes::Html(403, "403 Forbidden"));
  }
  if (uri == "/connector/saveconfig" && request.method != "POST") {
    WebAnswer refusal = webroutes::Html(405, "405 Method Not Allowed");
    refusal.extra = "Allow: POST\r\n";
    return Reply(std::move(refusal));
  }

  for (const auto& route : g_webRoutes) {
    if (route.first.size() < 4) continue;
    if (WildcardMatch(route.first.c_str() + 4, uri.c_str())) return (this->*route.second)();
  }
  SendNotFound();
  return true;
}

// ---------------------------------------------------------------------------
// Answering

void WebConnection::Answer(uint16_t status, const std::string& contentType, const std::string& extra,
                           const char* lastModified) {
  if (!open) return;
  uint32_t length = uint32_t(response.body.size());
  if (response.body.empty() && response.data) length = response.dataLength;
  response.BuildHeader(status, length, contentType, extra, lastModified);
  Write();
}

bool WebConnection::Reply(WebAnswer answer) {
  if (answer.file) {
    StreamFile(answer);
    return false;
  }
  response.body = std::move(answer.body);
  if (answer.data) {
    response.data = std::move(answer.data);
    response.dataLength = answer.dataLength;
  }
  Answer(answer.status, answer.contentType, answer.extra,
         answer.lastModified.empty() ? nullptr : answer.lastModified.c_str());
  return true;
}

void WebConnection::Write() {
  writing = true;
  ArmIdleTimer();
  auto self = shared_from_this();
  asio::async_write(socket, response.ToBuffers(),
                    [self](const error_code& error, std::size_t) { self->OnWriteDone(error); });
}

void WebConnection::OnWriteDone(const error_code& error) {
  writing = false;
  response.Clear();
  if (!open) return;
  if (error) {
    Close();
    return;
  }
  FinishAnswer();
}

void WebConnection::SendNotFound() { Reply(webroutes::NotFound()); }

void WebConnection::SendUpdating() { Reply(webroutes::Html(200, "Please wait, updating...")); }
