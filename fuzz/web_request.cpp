// The web server (ui/web/WebServer, ui/web/WebConnection and the routes of
// ui/web/) on any bytes a browser could send: the request parser, the
// dispatch of every complete request (the host rule, update notice, query
// and form decoding, Basic authentication, the same-origin and other-site
// rules, the route table, Connection: close) and the routes behind it
// (attach, detach, poll, commands into the UI command table, the locale
// script, the log page, static files from the web UI archive and from the
// development root). The bytes reach a real connection through one end of a socket pair,
// in pieces, with the I/O service run between them; the answers are read
// from the other end and checked.
//
// A settings save that is taken ends the process in the engine; here it only
// counts, and its connection closes without an answer.
//
// Input: one byte of set-up, then the bytes the client sends.
//   bit 0     an HTTP password is set ("pw")
//   bit 1     development mode (files of ./htdocs, streamed)
//   bit 2     the development cross-origin switch
//   bits 3-4  before the request: no UI attached; the web UI attached with
//             session 7; a datagram UI attached; a web UI update running
//   bits 5-6  the size of each piece written: everything at once, or 1, 13
//             or 600 bytes
//   bit 7     two clients, each with a connection of its own, the pieces
//             going to them in turn
#include "FuzzSupport.h"
#include "base/EngineLog.h"
#include "ui/_uihandler.h"
#include "ui/web/HttpRequestParser.h"
#include "ui/web/WebConnection.h"

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <string>
#include <vector>

#ifndef ZUV_SOURCE_DIR
#error "ZUV_SOURCE_DIR names the source tree (the web UI archive of the fake vendor host)"
#endif

namespace {

// The text of a file outside the development root; no answer may hold it.
const char kOutside[] = "outside-0f7c2e";

// Settings saves taken so far.
int g_saves = 0;

struct Web {
  std::string dir;
  // The process's own working directory, given back after every input (the
  // fuzzer's paths may be relative to it).
  int home = -1;
  fuzz::FixedClock clock;
  fuzz::QuietHost host;
  NetworkLinks links;
  CZuvEngine* engine = nullptr;
  _uihandler* ui = nullptr;
};

Web& Setup() {
  static Web* w = [] {
    fuzz::EnterPrivateNetwork();
    fuzz::App();
    namespace fs = std::filesystem;
    auto* web = new Web();
    const std::string dir = ToNarrow(g_config->configDir);
    fs::copy_file(std::string(ZUV_SOURCE_DIR) + "/tests/fakes/vendor/binary/webui.zip", dir + "webui.zip");
    // The development root, one file outside it and a link that leads there.
    fs::create_directories(dir + "htdocs/js");
    fuzz::WriteScratchFile(dir + "htdocs/client.htm", reinterpret_cast<const uint8_t*>("<html>dev</html>"), 16);
    fuzz::WriteScratchFile(dir + "htdocs/js/zuvUI.js", reinterpret_cast<const uint8_t*>("var a = 1;"), 10);
    fuzz::WriteScratchFile(dir + "outside.txt", reinterpret_cast<const uint8_t*>(kOutside), std::strlen(kOutside));
    fs::create_symlink(dir + "outside.txt", dir + "htdocs/link.htm");
    web->dir = dir;
    web->home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (web->home < 0) std::abort();
    g_config->uiClose = 0;
    g_config->acceptRemote = 0;
    g_strings["ID_ENGINE_LOG_TITLE"] = L"Engine log";
    g_guiStrings["ID_TEXT"] = L"a \"quoted\"\r\ntext";
    g_engineLog.push_back(L"started <b>");
    web->engine = new CZuvEngine(&web->host, &web->clock, &web->links);
    g_engine = web->engine;
    UiServerOptions options;
    // A taken settings save only counts.
    options.web.endProcess = [](int) { ++g_saves; };
    // A waiting poll is answered as soon as the I/O service runs.
    options.web.pollTimeout = std::chrono::steady_clock::duration::zero();
    web->ui = new _uihandler(0, 0, 0, options);
    g_uiHandler = web->ui;
    fuzz::DetachOnLogout();
    return web;
  }();
  return *w;
}

// One answer the client received.
struct Received {
  int status;
  bool close;  // it said "Connection: close"
};

// What the client received: every answer whole, each with its length.
// False when the bytes are not a sequence of whole answers.
bool ReadAnswers(const std::string& bytes, std::vector<Received>& answers) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = bytes.find("\r\n\r\n", at);
    if (end == std::string::npos || bytes.compare(at, 9, "HTTP/1.1 ") != 0) return false;
    const std::string head = bytes.substr(at, end + 4 - at);
    const int status = std::atoi(head.c_str() + 9);
    const std::size_t field = head.find("\r\nContent-length: ");
    if (status < 100 || status > 599 || field == std::string::npos) return false;
    const std::size_t length = std::strtoul(head.c_str() + field + 18, nullptr, 10);
    if (bytes.size() - (end + 4) < length) return false;
    answers.push_back({status, head.find("\r\nConnection: close\r\n") != std::string::npos});
    at = end + 4 + length;
  }
  return true;
}

// What the connection owes the bytes one client sent: an answer to every
// complete request up to the first the framing rules refuse, which is
// answered by its refusal and a close (a body whose end is unknown hides
// where the next request starts), or up to the first that asks to close the
// connection. A byte the parser refuses (an over-long line or head, a
// body over the limit, a byte the grammar does not allow) closes the
// connection with no answer to the request it was part of. The parser alone,
// without a socket, is the oracle of what the connection answers.
struct Owed {
  int requests = 0;
  // The status of the last request's refusal (400 for more than one
  // Content-Length or one that is not all digits, 501 for a
  // Transfer-Encoding); 0 when its framing is sound.
  int refusal = 0;
};

Owed OwedAnswers(const uint8_t* data, size_t size) {
  HttpRequestParser parser;
  Owed owed;
  std::size_t at = 0;
  while (at < size) {
    std::size_t used = 0;
    HttpRequestParser::ParseResult result = parser.Parse(reinterpret_cast<const char*>(data) + at, size - at, used);
    at += used;
    if (result == HttpRequestParser::ParseResult::Bad) break;
    if (result == HttpRequestParser::ParseResult::Good) {
      ++owed.requests;
      if (parser.framing == HttpRequestParser::Framing::TransferEncoding) owed.refusal = 501;
      if (parser.framing == HttpRequestParser::Framing::BadLength) owed.refusal = 400;
      if (parser.WantsClose() || owed.refusal != 0) break;
    }
  }
  return owed;
}

// Whether the answers are what the bytes were owed. A settings save that
// was taken closes its connection without an answer, so fewer answers are
// all right then. Without credentials nothing but refusals (a Host that
// names another machine, and a form that can't be read, are looked at
// first; a refused framing before everything) may come back.
bool AnswersOwed(const std::vector<Received>& answers, const Owed& owed, bool saved, bool onlyRefusals) {
  const int count = int(answers.size());
  if (count > owed.requests || (count != owed.requests && !saved)) return false;
  for (int i = 0; i < count; ++i) {
    const int status = answers[i].status;
    const bool framingRefusal = owed.refusal != 0 && i == owed.requests - 1;
    if (framingRefusal && (status != owed.refusal || !answers[i].close)) return false;
    if (onlyRefusals && !framingRefusal && status != 401 && status != 400 && status != 403) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Web& web = Setup();
  // The development root is ./htdocs: the scratch directory holds it.
  if (chdir(web.dir.c_str()) != 0) std::abort();
  const uint8_t flags = data[0];
  ++data;
  --size;

  static const size_t kChunks[] = {0, 1, 13, 600};
  const size_t chunk = kChunks[(flags >> 5) & 3] == 0 ? size + 1 : kChunks[(flags >> 5) & 3];
  const bool password = flags & 1;
  g_config->httpPassword = password ? L"pw" : L"";
  g_config->devMode = (flags >> 1) & 1;
  g_config->devCrossOrigin = (flags >> 2) & 1;
  const int before = (flags >> 3) & 3;
  g_config->webUiUpdateNeeded = before == 3;
  // A saved form may have changed it.
  g_config->uiClose = 0;
  const int savesBefore = g_saves;
  _uihandler& ui = *web.ui;
  ui.attachment.attached = before == 1 || before == 2;
  ui.attachment.webMode = before == 1;
  ui.attachment.datagramUi = before == 2;
  ui.attachment.streamMode = 0;
  ui.attachment.sessionId = 7;
  ui.attachment.uiEndpoint = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 9);
  g_webQueue->clear();
  if (before == 1) g_webQueue->push_back("ZUV_CLIENT_STATUS;waiting;");

  // The clients: one, or two whose pieces of the input alternate.
  const int clients = 1 + (flags >> 7);
  struct Client {
    int fd = -1;
    std::string bytes;     // what this client sends
    std::string received;  // what came back
    size_t sent = 0;
    bool sendingDone = false, closed = false;
  } client[2];
  for (size_t at = 0, piece = 0; at < size; at += chunk, ++piece) {
    client[piece % clients].bytes.append(reinterpret_cast<const char*>(data) + at, std::min(chunk, size - at));
  }
  for (int i = 0; i < clients; ++i) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);
    client[i].fd = pair[1];
    boost::asio::ip::tcp::socket server(g_ioService);
    boost::system::error_code ec;
    server.assign(boost::asio::ip::tcp::v4(), pair[0], ec);
    if (ec) std::abort();
    ui.webServer.Accept(std::move(server));
  }

  // Each client sends its bytes a piece at a time and takes the answers,
  // until the server closes its connection (it does at the first refused
  // byte, or once the client has sent everything and every answer is
  // written).
  auto lastProgress = std::chrono::steady_clock::now();
  for (;;) {
    bool progress = false, open = false;
    for (int i = 0; i < clients; ++i) {
      Client& c = client[i];
      if (c.closed) continue;
      open = true;
      if (!c.sendingDone && c.sent < c.bytes.size()) {
        const ssize_t n = send(c.fd, c.bytes.data() + c.sent, std::min(chunk, c.bytes.size() - c.sent), MSG_NOSIGNAL);
        if (n > 0) {
          c.sent += size_t(n);
          progress = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
          c.sendingDone = true;
        }
      }
      if (!c.sendingDone && c.sent == c.bytes.size()) {
        shutdown(c.fd, SHUT_WR);
        c.sendingDone = true;
      }
    }
    if (!open) break;
    g_ioService.restart();
    if (g_ioService.poll() > 0) progress = true;
    for (int i = 0; i < clients; ++i) {
      Client& c = client[i];
      char buffer[65536];
      while (!c.closed) {
        const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          c.received.append(buffer, size_t(n));
          progress = true;
          continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) c.closed = true;
        break;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (progress) {
      lastProgress = now;
    } else if (now - lastProgress > std::chrono::seconds(5)) {
      std::fprintf(stderr, "a connection neither answers nor closes\n");
      std::abort();
    }
  }

  // Every request got what it was owed, in whole. Nothing outside the
  // development root is served (unless the client itself sent the text,
  // which a poll may echo).
  const bool onlyRefusals = password && before != 3 && !memmem(data, size, "Authorization: Basic", 20);
  for (int i = 0; i < clients; ++i) {
    Client& c = client[i];
    close(c.fd);
    std::vector<Received> answers;
    const Owed owed = OwedAnswers(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    if (!ReadAnswers(c.received, answers) || !AnswersOwed(answers, owed, g_saves != savesBefore, onlyRefusals)) {
      std::fprintf(stderr, "%zu answers to %d requests (refusal owed: %d):\n%s\n", answers.size(), owed.requests,
                   owed.refusal, c.received.c_str());
      std::abort();
    }
    if (c.received.find(kOutside) != std::string::npos && !memmem(data, size, kOutside, std::strlen(kOutside))) {
      std::fprintf(stderr, "a file outside the development root was served\n");
      std::abort();
    }
    if (std::getenv("ZUV_FUZZ_VERBOSE")) std::fprintf(stderr, "%zu answers:\n%s\n", answers.size(), c.received.c_str());
  }
  if (ui.webServer.OpenCount() != 0 || g_webQueue->size() > WebServer::kWebQueueLimit) std::abort();
  fuzz::RunReady();
  if (fchdir(web.home) != 0) std::abort();
  return 0;
}
