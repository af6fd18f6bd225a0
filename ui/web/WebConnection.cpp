#include "ui/web/WebConnection.h"

#include "app/CZuvApp.h"
#include "app/UserConfig.h"
#include "base/TextHelpers.h"
#include "base/ThreadCheck.h"
#include "ui/web/WebRoutes.h"
#include "ui/web/WebServer.h"

#include <boost/asio/post.hpp>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

uint64_t WebConnection::pollArmings = 0;

namespace {

const char kUnauthorizedBody[] = "<html><head><title>Error</title></head><body><h1>401 Unauthorized</h1></body>";
const char kAuthenticateHeader[] = "WWW-Authenticate: Basic realm=\"Zuv Sylvane\"\r\n";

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

WebEngineFacts EngineFacts() {
  WebEngineFacts facts;
  facts.hostName = OwnHostName();
  if (g_config) {
    facts.password = g_config->httpPassword;
    facts.devCrossOrigin = g_config->devCrossOrigin != 0;
    facts.updateInProgress = g_config->webUiUpdateNeeded != 0;
  }
  return facts;
}

}  // namespace

// ---------------------------------------------------------------------------
// Routes

namespace {

// The table is built once, before the first connection, and only read: no
// route is added at run time.
WebRouteTable InitRoutes() {
  using P = WebRoutePolicy;
  const std::pair<const char*, WebRoute> rows[] = {
      {"01: /connector/attach", {P::Acts, &WebConnection::HandleAttach, false}},
      {"02: /connector/detach", {P::Acts, &WebConnection::HandleDetach, false}},
      {"03: /connector/poll", {P::Acts, &WebConnection::HandlePoll, false}},
      {"04: /connector/command", {P::Acts, &WebConnection::HandleCommand, false}},
      // A script that any page could run and read.
      {"04: /connector/getconfig", {P::Acts, &WebConnection::HandleGetConfig, false}},
      {"04: /connector/saveconfig", {P::Acts, &WebConnection::HandleSaveConfig, true}},
      // The rest of /connector/ is the engine's page's too, though only the
      // files of the archive answer there.
      {"05: /connector/*", {P::Acts, &WebConnection::HandleStaticFile, false}},
      {"10: /avatar", {P::Open, &WebConnection::HandleAvatar, false}},
      {"90: /scripts/locale.js", {P::Open, &WebConnection::HandleLocaleScript, false}},
      // The status API, a row for each of its paths: they come before the
      // patterns below that take the rest of /api/.
      {"94: /api/v1/isalive", {P::Reads, &WebConnection::HandleIsAlive, false}},
      {"94: /api/v1/getstatus", {P::Reads, &WebConnection::HandleGetStatus, false}},
      {"94: /api/v1/getvector", {P::Reads, &WebConnection::HandleGetVector, false}},
      // Every path below /api/ that holds /api/v1/setvector is a vector
      // request; this pattern covers them all (and a few paths that it
      // answers 404).
      {"95: /api/*setvector*", {P::Acts, &WebConnection::HandleSetVector, false}},
      {"95: /api/v1/*", {P::Reads, &WebConnection::HandleApiNotFound, false}},
      {"96: /api/*", {P::Open, &WebConnection::HandleApiNotFound, false}},
      {"97: /log.htm", {P::Open, &WebConnection::HandleLog, false}},
      {"99: /*", {P::Open, &WebConnection::HandleStaticFile, false}},
  };
  WebRouteTable routes;
  for (const auto& row : rows) routes.emplace(row.first, row.second);
  return routes;
}

}  // namespace

const WebRouteTable g_webRoutes = InitRoutes();

// ---------------------------------------------------------------------------
// Life of a connection

WebConnection::WebConnection(const WebServerOptions& options)
    : open(1),
      socket(g_ioService),
      acceptOrder(0),
      server(nullptr),
      idleTimeout(options.idleTimeout),
      requestTimeout(options.requestTimeout),
      writeTimeout(options.writeTimeout),
      endProcess(options.endProcess),
      readStart(0),
      readEnd(0),
      answering(false),
      writing(false),
      writeOffset(0),
      unwrittenHeld(0),
      pollWaiting(false),
      pollArming(0),
      idleTimer(g_ioService),
      requestTimer(g_ioService),
      requestTiming(false) {}

WebConnection::~WebConnection() {
  if (server) server->Forget(this);
}

tcp::socket& WebConnection::Socket() { return socket; }

void WebConnection::OnAccepted(const error_code&) {}

void WebConnection::Start() { StartRead(); }

void WebConnection::Close() {
  if (!open) return;
  open = 0;
  // What is not written now never will be; a poll's lines go with it.
  ReleaseUnwritten(unwrittenHeld);
  response.poll.reset();
  if (server) server->Forget(this);
  server = nullptr;
  idleTimer.cancel();
  requestTimer.cancel();
  requestTiming = false;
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
  ZUV_CHECK_IO_THREAD();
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
    TrackRequestDeadline();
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

void WebConnection::TrackRequestDeadline() {
  const bool inRequest = request.InRequest();
  if (inRequest == requestTiming) return;
  requestTiming = inRequest;
  if (!inRequest) {
    requestTimer.cancel();
    return;
  }
  // A client that sends its request a little at a time must not hold the
  // connection for as long as it likes: the idle time starts again with
  // every byte, this deadline does not.
  requestTimer.expires_after(requestTimeout);
  std::weak_ptr<WebConnection> weak = shared_from_this();
  requestTimer.async_wait([weak](const error_code& error) {
    ZUV_CHECK_IO_THREAD();
    if (auto self = weak.lock()) self->OnRequestDeadline(error);
  });
}

void WebConnection::OnRequestDeadline(const error_code& error) {
  if (error || !open || !requestTiming) return;
  if (requestTimer.expiry() > std::chrono::steady_clock::now()) return;
  Close();
}

void WebConnection::ArmIdleTimer() {
  // An answer that the peer does not take holds its memory meanwhile.
  idleTimer.expires_after(writing ? std::min(idleTimeout, writeTimeout) : idleTimeout);
  std::weak_ptr<WebConnection> weak = shared_from_this();
  idleTimer.async_wait([weak](const error_code& error) {
    ZUV_CHECK_IO_THREAD();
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

bool WebConnection::Dispatch() {
  ZUV_CHECK_IO_THREAD();
  // After a request whose body's end is unknown, the next request's start
  // is unknown too.
  response.closeConnection = request.WantsClose() || request.framing != HttpRequestParser::Framing::Sound;
  request.DecodeQuery();
  if (!request.body.empty()) request.DecodeForm();

  const WebScreening screening = ScreenRequest(request, EngineFacts(), g_webRoutes);
  switch (screening.verdict) {
    case WebVerdict::Serve:
      // The password and the other-site rules passed: a full table keeps
      // this connection before those that had nothing served for longer.
      lastServed = std::chrono::steady_clock::now();
      return (this->*screening.route->handler)();
    case WebVerdict::Updating: SendUpdating(); return true;
    case WebVerdict::NotFound: SendNotFound(); return true;
    case WebVerdict::BadRequest: return Reply(webroutes::Html(400, "400 Bad Request"));
    case WebVerdict::Unauthorized: {
      WebAnswer refusal = webroutes::Html(401, kUnauthorizedBody);
      refusal.extra = kAuthenticateHeader;
      return Reply(std::move(refusal));
    }
    case WebVerdict::WrongHost: return Reply(webroutes::Html(403, WrongHostBody()));
    case WebVerdict::Forbidden: return Reply(webroutes::Html(403, "403 Forbidden"));
    case WebVerdict::MethodNotAllowed: {
      WebAnswer refusal = webroutes::Html(405, "405 Method Not Allowed");
      refusal.extra = "Allow: POST\r\n";
      return Reply(std::move(refusal));
    }
    case WebVerdict::NotImplemented: return Reply(webroutes::Html(501, "501 Not Implemented"));
  }
  SendNotFound();
  return true;
}

// ---------------------------------------------------------------------------
// Answering

void WebConnection::Answer(uint16_t status, const std::string& contentType, const std::string& extra,
                           const char* lastModified) {
  if (!open) return;
  std::size_t length = response.body.size();
  if (response.poll) {
    // Held at its length already; its first slice goes with the header.
    length = response.poll->Length();
    response.poll->NextSlice(response.body);
  } else {
    if (response.body.empty() && response.data) length = response.dataLength;
    HoldUnwritten(length);
  }
  response.BuildHeader(status, uint32_t(length), contentType, extra, lastModified);
  HoldUnwritten(response.header.size());
  writeOffset = 0;
  Write();
}

void WebConnection::CountPollBody(uint16_t status, const std::string& contentType) {
  ZUV_CHECK_IO_THREAD();
  if (!open || !response.poll) return;
  if (!response.poll->Count()) {
    auto self = shared_from_this();
    asio::post(socket.get_executor(), [self, status, contentType] { self->CountPollBody(status, contentType); });
    return;
  }
  // Held at its most so far.
  ReleaseUnwritten(response.poll->MostLength() - response.poll->Length());
  Answer(status, contentType);
}

void WebConnection::HoldUnwritten(std::size_t bytes) {
  if (!server) return;
  server->AddUnwritten(bytes);
  unwrittenHeld += bytes;
}

void WebConnection::ReleaseUnwritten(std::size_t bytes) {
  bytes = std::min(bytes, unwrittenHeld);
  unwrittenHeld -= bytes;
  if (server && bytes > 0) server->RemoveUnwritten(bytes);
}

bool WebConnection::Reply(WebAnswer answer) {
  // The status API's refusals (a wrong host, the update notice, the
  // password) are plain text as well as its own answers.
  if (webroutes::IsApiPath(request.uri) && !answer.contentType.empty()) {
    answer.contentType = webroutes::kPlainText;
  }
  if (answer.file) {
    StreamFile(answer);
    return false;
  }
  response.body = std::move(answer.body);
  if (answer.data) {
    response.data = std::move(answer.data);
    response.dataLength = answer.dataLength;
  }
  if (answer.poll) {
    // The lines count at their most until their length is known.
    HoldUnwritten(answer.poll->MostLength());
    response.poll = std::move(answer.poll);
    writing = true;
    CountPollBody(answer.status, answer.contentType);
    return true;
  }
  Answer(answer.status, answer.contentType, answer.extra,
         answer.lastModified.empty() ? nullptr : answer.lastModified.c_str());
  return true;
}

void WebConnection::Write() {
  writing = true;
  ArmIdleTimer();
  std::vector<asio::const_buffer> rest;
  std::size_t skip = writeOffset;
  for (const asio::const_buffer& buffer : response.ToBuffers()) {
    if (skip >= buffer.size()) {
      skip -= buffer.size();
      continue;
    }
    rest.push_back(buffer + skip);
    skip = 0;
  }
  auto self = shared_from_this();
  socket.async_write_some(rest, [self](const error_code& error, std::size_t count) { self->OnWritten(error, count); });
}

void WebConnection::OnWritten(const error_code& error, std::size_t count) {
  ZUV_CHECK_IO_THREAD();
  if (!open || error) {
    OnWriteDone(error ? error : asio::error::operation_aborted);
    return;
  }
  ReleaseUnwritten(count);
  writeOffset += count;
  std::size_t total = 0;
  for (const asio::const_buffer& buffer : response.ToBuffers()) total += buffer.size();
  if (writeOffset < total) {
    Write();
    return;
  }
  if (response.poll && response.poll->NextSlice(response.body)) {
    response.header.clear();
    writeOffset = 0;
    Write();
    return;
  }
  OnWriteDone(error_code());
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
