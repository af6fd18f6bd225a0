#include "ui/WebConnection.h"

#include "app/Base64.h"
#include "app/CZuvApp.h"
#include "app/TextHelpers.h"
#include "app/UserConfig.h"
#include "app/Utf8Units.h"
#include "ui/_uihandler.h"

#include <boost/asio/write.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::map<std::string, WebRouteHandler> g_webRoutes;

std::chrono::steady_clock::duration WebConnection::idleTimeout = std::chrono::seconds(120);
std::chrono::steady_clock::duration WebConnection::headTimeout = std::chrono::seconds(30);
std::chrono::steady_clock::duration WebConnection::pollTimeout = std::chrono::seconds(20);
std::chrono::steady_clock::duration WebConnection::webUiTimeout = std::chrono::seconds(120);

namespace {

const char kUnauthorizedBody[] = "<html><head><title>Error</title></head><body><h1>401 Unauthorized</h1></body>";
const char kAuthenticateHeader[] = "WWW-Authenticate: Basic realm=\"Zuv Sylvane\"\r\n";
// The origin that development mode's Access-Control-Allow-Origin names: a
// web UI served by a development server on that port.
const char kDevOrigin[] = "http://127.0.0.1:1337";

// The open connections, for the connection limit and for CloseAll.
std::map<WebConnection*, std::weak_ptr<WebConnection>>& Registry() {
  static std::map<WebConnection*, std::weak_ptr<WebConnection>> registry;
  return registry;
}

bool IsControl(unsigned char c) { return c < 32 || c == 127; }

bool IsSeparator(unsigned char c) {
  switch (c) {
    case '\t': case ' ': case '"': case '(': case ')': case ',': case '/': case ':': case ';': case '<':
    case '=': case '>': case '?': case '@': case '[': case '\\': case ']': case '{': case '}':
      return true;
    default:
      return false;
  }
}

bool IsToken(unsigned char c) { return c < 128 && !IsControl(c) && !IsSeparator(c); }

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Every piece between separators, empty ones kept.
template <typename String, typename Char>
std::vector<String> SplitAll(const String& text, Char separator) {
  std::vector<String> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    if (end == String::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool EqualsNoCase(const std::string& a, const char* b) {
  std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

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
  hostOut = Lower(hostOut);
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
  return Lower(name);
}

// The answer to a request whose Host names something else: the user opened
// the page by a name that is not this machine's, or a web site had its name
// pointed here.
std::string WrongHostBody() {
  const uint32_t port = g_config ? g_config->webUiPort : 34522;
  return "403 Forbidden: open the engine at its address, such as http://127.0.0.1:" + std::to_string(port) + "/";
}

asio::steady_timer* g_webUiWatch = nullptr;
uint32_t g_webUiWatchSession = 0;

}  // namespace

// ---------------------------------------------------------------------------
// Routes and dates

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

bool ParseHttpDate(const std::wstring& text, std::tm& out) {
  static const wchar_t* const kDays[] = {L"Sun,", L"Mon,", L"Tue,", L"Wed,", L"Thu,", L"Fri,", L"Sat,"};
  static const wchar_t* const kMonths[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                           L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
  std::vector<std::wstring> pieces = SplitAll(text, L' ');
  if (pieces.size() != 6) return false;
  out.tm_isdst = 0;
  int day = -1;
  for (int i = 0; i < 7; ++i) {
    if (pieces[0] == kDays[i]) day = i;
  }
  if (day < 0) return false;
  out.tm_wday = day;
  out.tm_mday = ToInt(pieces[1], 0);
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (pieces[2] == kMonths[i]) month = i;
  }
  if (month < 0) return false;
  out.tm_mon = month;
  out.tm_year = ToInt(pieces[3], 0) - 1900;
  std::vector<std::wstring> clock = SplitAll(pieces[4], L':');
  if (clock.size() != 3) return false;
  out.tm_hour = ToInt(clock[0], 0);
  out.tm_min = ToInt(clock[1], 0);
  out.tm_sec = ToInt(clock[2], 0);
  return true;
}

std::string FormatHttpDate(const std::tm& time) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d GMT", kDays[((time.tm_wday % 7) + 7) % 7],
                time.tm_mday, kMonths[((time.tm_mon % 12) + 12) % 12], time.tm_year + 1900, time.tm_hour,
                time.tm_min, time.tm_sec);
  return text;
}

// ---------------------------------------------------------------------------
// Life of a connection

void WebConnection::Accept(tcp::socket peer) {
  error_code ec;
  const tcp::endpoint remote = peer.remote_endpoint(ec);
  bool refuse = ec || Registry().size() >= kConnectionLimit;
  // One computer of the network may not hold every connection and keep the
  // user's own browser out.
  if (!refuse && !_uihandler::is_loopback(remote.address())) {
    std::size_t same = 0;
    for (const auto& entry : Registry()) {
      if (entry.first->open && entry.first->peerAddress == remote.address()) ++same;
    }
    refuse = same >= kAddressLimit;
  }
  if (refuse) {
    error_code ignored;
    peer.close(ignored);
    return;
  }
  auto connection = std::make_shared<WebConnection>();
  connection->peerAddress = remote.address();
  connection->socket = std::move(peer);
  connection->OnAccepted(error_code());
  Registry()[connection.get()] = connection;
  connection->Start();
}

void WebConnection::CloseAll() {
  std::vector<std::shared_ptr<WebConnection>> open;
  for (auto& entry : Registry()) {
    if (auto connection = entry.second.lock()) open.push_back(connection);
  }
  for (auto& connection : open) connection->Close();
  Registry().clear();
  delete g_webUiWatch;
  g_webUiWatch = nullptr;
}

std::size_t WebConnection::OpenCount() { return Registry().size(); }

WebConnection::WebConnection()
    : state(MethodStart),
      ifModifiedSince(),
      contentLength(0),
      bodyReceived(0),
      open(1),
      socket(g_ioService),
      originSeen(false),
      hostHeaders(0),
      connectionClose(false),
      connectionKeepAlive(false),
      versionMajor(0),
      versionMinor(0),
      lineBytes(0),
      readStart(0),
      readEnd(0),
      answering(false),
      writing(false),
      pollWaiting(false),
      idleTimer(g_ioService),
      headTimer(g_ioService),
      headTiming(false) {}

WebConnection::~WebConnection() { Registry().erase(this); }

tcp::socket& WebConnection::Socket() { return socket; }

void WebConnection::OnAccepted(const error_code&) {}

void WebConnection::Start() { StartRead(); }

void WebConnection::Close() {
  if (!open) return;
  open = 0;
  Registry().erase(this);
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
    ParseResult result = Parse(readBuffer.data() + readStart, readEnd - readStart, used);
    readStart += used;
    if (result == ParseResult::Bad) {
      Close();
      return;
    }
    TrackHeadDeadline();
    if (result == ParseResult::Good) {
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
  const bool inHead = state != MethodStart && state != Content;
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
// Parsing

void WebConnection::ResetRequest() {
  method.clear();
  uri.clear();
  headerName.clear();
  headerValue.clear();
  body.clear();
  credentials.clear();
  std::memset(&ifModifiedSince, 0, sizeof ifModifiedSince);
  contentLength = 0;
  bodyReceived = 0;
  query.clear();
  form.clear();
  origin.clear();
  originSeen = false;
  host.clear();
  hostHeaders = 0;
  fetchSite.clear();
  connectionClose = false;
  connectionKeepAlive = false;
  versionMajor = 0;
  versionMinor = 0;
}

// Header names are compared without regard to letter case, as HTTP has it: a
// proxy in front may write them in any case, and a length that went unread
// would make the body a second request.
void WebConnection::StoreHeader() {
  if (EqualsNoCase(headerName, "If-Modified-Since")) {
    if (!ParseHttpDate(ToWide(headerValue), ifModifiedSince)) std::memset(&ifModifiedSince, 0, sizeof ifModifiedSince);
  } else if (EqualsNoCase(headerName, "Content-Length")) {
    contentLength = ToInt(headerValue, -1);
  } else if (EqualsNoCase(headerName, "Authorization")) {
    if (headerValue.compare(0, 5, "Basic") == 0) {
      credentials = headerValue.size() >= 7 ? headerValue.substr(6) : std::string();
    } else {
      credentials.clear();
    }
  } else if (EqualsNoCase(headerName, "Origin")) {
    origin = headerValue;
    originSeen = true;
  } else if (EqualsNoCase(headerName, "Host")) {
    host = headerValue;
    ++hostHeaders;
  } else if (EqualsNoCase(headerName, "Sec-Fetch-Site")) {
    fetchSite = headerValue;
  } else if (EqualsNoCase(headerName, "Connection")) {
    // A list of options: "close", "keep-alive", others.
    for (std::string option : SplitAll(headerValue, ',')) {
      std::size_t first = option.find_first_not_of(' ');
      std::size_t last = option.find_last_not_of(' ');
      option = first == std::string::npos ? std::string() : option.substr(first, last - first + 1);
      if (EqualsNoCase(option, "close")) connectionClose = true;
      if (EqualsNoCase(option, "keep-alive")) connectionKeepAlive = true;
    }
  }
}

WebConnection::ParseResult WebConnection::Parse(const char* data, std::size_t length, std::size_t& used) {
  used = 0;
  while (used < length) {
    const unsigned char c = static_cast<unsigned char>(data[used]);
    ++used;
    if (state != Content && ++lineBytes > kLineLimit) return ParseResult::Bad;
    switch (state) {
      case MethodStart:
        if (!IsToken(c)) return ParseResult::Bad;
        ResetRequest();
        method.push_back(char(c));
        state = Method;
        break;
      case Method:
        if (c == ' ') {
          state = Uri;
        } else if (IsToken(c)) {
          method.push_back(char(c));
        } else {
          return ParseResult::Bad;
        }
        break;
      case Uri:
        if (c == ' ') {
          state = VersionH;
        } else if (IsControl(c)) {
          return ParseResult::Bad;
        } else {
          uri.push_back(char(c));
        }
        break;
      case VersionH:
        if (c != 'H') return ParseResult::Bad;
        state = VersionT1;
        break;
      case VersionT1:
        if (c != 'T') return ParseResult::Bad;
        state = VersionT2;
        break;
      case VersionT2:
        if (c != 'T') return ParseResult::Bad;
        state = VersionP;
        break;
      case VersionP:
        if (c != 'P') return ParseResult::Bad;
        state = VersionSlash;
        break;
      case VersionSlash:
        if (c != '/') return ParseResult::Bad;
        state = MajorStart;
        break;
      case MajorStart:
        if (!IsDigit(c)) return ParseResult::Bad;
        versionMajor = c - '0';
        state = Major;
        break;
      case Major:
        if (c == '.') {
          state = MinorStart;
        } else if (IsDigit(c)) {
          versionMajor = std::min(versionMajor * 10 + (c - '0'), 999);
        } else {
          return ParseResult::Bad;
        }
        break;
      case MinorStart:
        if (!IsDigit(c)) return ParseResult::Bad;
        versionMinor = c - '0';
        state = Minor;
        break;
      case Minor:
        if (c == '\r') {
          state = RequestLineLf;
        } else if (IsDigit(c)) {
          versionMinor = std::min(versionMinor * 10 + (c - '0'), 999);
        } else {
          return ParseResult::Bad;
        }
        break;
      case RequestLineLf:
        if (c != '\n') return ParseResult::Bad;
        state = HeaderLineStart;
        lineBytes = 0;
        break;
      case HeaderLineStart:
        if (c == '\r') {
          state = FinalLf;
        } else if (IsToken(c)) {
          headerName.push_back(char(c));
          state = HeaderName;
        } else {
          return ParseResult::Bad;
        }
        break;
      case HeaderName:
        if (c == ':') {
          state = HeaderSpace;
        } else if (IsToken(c)) {
          headerName.push_back(char(c));
        } else {
          return ParseResult::Bad;
        }
        break;
      case HeaderSpace:
        if (c != ' ') return ParseResult::Bad;
        state = HeaderValue;
        break;
      case HeaderValue:
        if (c == '\r') {
          StoreHeader();
          headerName.clear();
          headerValue.clear();
          state = HeaderLf;
        } else if (IsControl(c)) {
          return ParseResult::Bad;
        } else {
          headerValue.push_back(char(c));
        }
        break;
      case HeaderLf:
        if (c != '\n') return ParseResult::Bad;
        state = HeaderLineStart;
        lineBytes = 0;
        break;
      case FinalLf:
        // Anything between the final CR and its LF is skipped.
        if (c != '\n') break;
        lineBytes = 0;
        if (method == "GET" || contentLength == 0) {
          state = MethodStart;
          return ParseResult::Good;
        }
        // A body that is announced too large, or whose length is negative
        // or not a number, would never be taken whole.
        if (contentLength < 0 || contentLength > kBodyLimit) return ParseResult::Bad;
        state = Content;
        break;
      case Content: {
        // The rest of the body in one piece, as far as it is here.
        std::size_t want = std::size_t(contentLength - bodyReceived) - 1;
        std::size_t take = std::min(want, length - used);
        body.push_back(char(c));
        body.append(data + used, take);
        used += take;
        bodyReceived += int32_t(take + 1);
        if (bodyReceived == contentLength) {
          state = MethodStart;
          return ParseResult::Good;
        }
        break;
      }
    }
  }
  return ParseResult::NeedMore;
}

// ---------------------------------------------------------------------------
// Dispatching

bool WebConnection::DecodeForm() {
  for (const std::string& piece : SplitAll(body, '&')) {
    std::vector<std::string> parts = SplitAll(piece, '=');
    if (parts.size() < 2) continue;
    std::wstring value;
    if (!Utf8ToUnits(UrlDecode(parts[1]), value)) return false;
    form.emplace(ToWide(parts[0]), value);
  }
  return true;
}

bool WebConnection::Authorised() const {
  if (!g_config || g_config->httpPassword.empty()) return true;
  if (credentials.empty()) return false;
  std::string decoded = Base64Decode(credentials);
  if (decoded.empty()) return false;
  // The password is everything after the first ':', so it may hold ':'.
  std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  return ToWide(decoded.substr(colon + 1)) == g_config->httpPassword;
}

bool WebConnection::SameOrigin() const {
  if (!originSeen) return true;
  if (g_config && g_config->devCrossOrigin && origin == kDevOrigin) return true;
  // "scheme://host[:port]"; "null" and anything else name no host.
  std::size_t sep = origin.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = Lower(origin.substr(0, sep));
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
  if (!SplitAuthority(host, 80, requestHost, requestPort)) return false;
  return originHost == requestHost && originPort == requestPort;
}

bool WebConnection::HostNamesEngine() const {
  if (hostHeaders != 1 || host.empty()) return false;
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
  name = Lower(name);
  if (name == "localhost") return true;
  const std::string own = OwnHostName();
  return !own.empty() && (name == own || name == own + ".local");
}

bool WebConnection::FetchSiteAllowed() const {
  if (!EqualsNoCase(fetchSite, "cross-site") && !EqualsNoCase(fetchSite, "same-site")) return true;
  // The development server's page on its own port is another origin of the
  // same site.
  return g_config && g_config->devCrossOrigin && originSeen && origin == kDevOrigin;
}

bool WebConnection::WantsClose() const {
  if (connectionClose) return true;
  // Before HTTP/1.1 a connection closes unless the client asks to keep it.
  const bool before11 = versionMajor < 1 || (versionMajor == 1 && versionMinor == 0);
  return before11 && !connectionKeepAlive;
}

bool WebConnection::Dispatch() {
  response.closeConnection = WantsClose();

  // A name that is not this machine's may be a web site's own name pointed
  // at this machine: its pages would pass for the engine's. Nothing is done.
  if (!HostNamesEngine()) {
    response.body = WrongHostBody();
    Answer(403, "text/html");
    return true;
  }

  if (g_config && g_config->webUiUpdateNeeded) {
    SendUpdating();
    return true;
  }

  std::size_t mark = uri.find('?');
  if (mark != std::string::npos && mark > 0) {
    for (const std::string& piece : SplitAll(uri.substr(mark + 1), '&')) {
      std::vector<std::string> parts = SplitAll(piece, '=');
      if (parts.size() >= 2) query.emplace(ToWide(parts[0]), ToWide(parts[1]));
    }
    uri.resize(mark);
  }

  // A form value that is not UTF-8 after decoding has no text to pass on.
  if (!body.empty() && !DecodeForm()) {
    response.body = "400 Bad Request";
    Answer(400, "text/html");
    return true;
  }

  if (!Authorised()) {
    response.body = kUnauthorizedBody;
    Answer(401, "text/html", kAuthenticateHeader);
    return true;
  }

  // Another site's page may make the browser send requests here; only the
  // engine's own pages may drive the UI and the engine.
  if ((NeedsSameOrigin(uri) && !SameOrigin()) || (RefusesOtherSites(uri) && !FetchSiteAllowed())) {
    response.body = "403 Forbidden";
    Answer(403, "text/html");
    return true;
  }
  if (uri == "/connector/saveconfig" && method != "POST") {
    response.body = "405 Method Not Allowed";
    Answer(405, "text/html", "Allow: POST\r\n");
    return true;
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

void WebConnection::SendNotFound() {
  response.body = "404 Page Not Found";
  Answer(404, "text/html");
}

void WebConnection::SendUpdating() {
  response.body = "Please wait, updating...";
  Answer(200, "text/html");
}

uint32_t WebConnection::QuerySession() const {
  auto it = query.find(L"sessionid");
  return it == query.end() ? 0 : uint32_t(ToInt(it->second, 0));
}

// ---------------------------------------------------------------------------
// The web UI watch: a page that was closed polls no more; it is detached
// after webUiTimeout so the engine does not keep an attached UI that nobody
// reads.

void WebConnection::WatchWebUi(uint32_t session) {
  if (!g_webUiWatch) g_webUiWatch = new asio::steady_timer(g_ioService);
  g_webUiWatchSession = session;
  g_webUiWatch->expires_after(webUiTimeout);
  g_webUiWatch->async_wait(&WebConnection::OnWebUiWatch);
}

void WebConnection::OnWebUiWatch(const error_code& error) {
  if (error) return;
  _uihandler* ui = _uihandler::current();
  if (!ui || !ui->attached || !ui->webMode || ui->sessionId != g_webUiWatchSession) return;
  // A poll of this session that waits re-arms the watch when it is answered.
  for (auto& entry : Registry()) {
    auto connection = entry.second.lock();
    if (connection && connection->pollWaiting && connection->QuerySession() == ui->sessionId) return;
  }
  ui->attached = 0;
  g_webQueue.clear();
}
