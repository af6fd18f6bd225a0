// Shared pieces of the web server tests: a network namespace of the test's
// own, a raw HTTP client on a non-blocking socket (the test thread runs the
// I/O service while it waits), the zip writer of ZipKit.h, and a fixture
// with a whole UI command server listening on its real ports.
#pragma once

#include "app/AppParts.h"
#include "base/Base64.h"
#include "base/EngineLog.h"
#include "base/ZipKit.h"
#include "engine/AdapterSet.h"
#include "engine/EngineFixture.h"
#include "engine/PacketPool.h"
#include "ui/UiCommand.h"
#include "ui/UiTestNetwork.h"
#include "ui/_uihandler.h"
#include "ui/web/WebConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

namespace webkit {

constexpr uint16_t kWebPort = 34580;

// The application's parts that the web tests use: the capture devices of the
// settings page, and the stop of the capture threads. The fixtures make the
// engine and the UI server themselves.
class WebTestParts : public AppParts {
 public:
  void CreateEngine() override {}
  void CreateUiHandler() override {}
  void ShutdownEngine() override {}
  void StopCaptureThreads() override { ::StopCaptureThreads(); }
  void FlushEngineFiles() override {}
  void DeleteEngine() override {}
  void DeleteUiHandler() override {}
  void ListCaptureDevices(std::vector<std::pair<std::wstring, std::wstring>>& out) override {
    ::ListCaptureDevices(out);
  }
};

// One answer as it came off the wire.
struct HttpAnswer {
  std::string raw;   // status line, headers, body
  std::string head;  // up to and including the empty line
  std::string body;
  int status = 0;
  bool complete = false;

  bool Has(const std::string& headerLine) const { return head.find("\r\n" + headerLine + "\r\n") != std::string::npos; }
};

class HttpClient {
 public:
  explicit HttpClient(uint16_t port = kWebPort, const char* address = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = Address(address, port);
    // Loopback connects complete from the listen backlog.
    connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~HttpClient() {
    if (fd >= 0) close(fd);
  }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  // Sends all of `bytes`, running the I/O service while the socket is full.
  bool Send(const std::string& bytes) {
    size_t done = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done < bytes.size()) {
      if (std::chrono::steady_clock::now() > end) return false;
      ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += size_t(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return false;
      } else {
        RunFor(2);
      }
    }
    return true;
  }

  // Takes what has arrived; notes an orderly close or a reset.
  void Pump() {
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        pending.append(buf, size_t(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) peerClosed = true;
      return;
    }
  }

  // One complete answer off the front of what arrived, if there is one.
  bool TakeAnswer(HttpAnswer& out) {
    Pump();
    size_t end = pending.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = pending.substr(0, end + 4);
    size_t length = 0;
    size_t at = head.find("\r\nContent-length: ");
    if (at != std::string::npos) length = std::stoul(head.substr(at + 18));
    if (pending.size() < head.size() + length) return false;
    out = HttpAnswer();
    out.head = head;
    out.body = pending.substr(head.size(), length);
    out.raw = head + out.body;
    out.status = std::atoi(head.c_str() + 9);
    out.complete = true;
    pending.erase(0, head.size() + length);
    return true;
  }

  // Runs the I/O service until an answer is complete (or `ms` passed: an
  // answer with complete == false).
  HttpAnswer Next(int ms = 5000) {
    HttpAnswer answer;
    RunUntil([&] { return TakeAnswer(answer); }, ms);
    return answer;
  }

  HttpAnswer Request(const std::string& raw, int ms = 5000) {
    Send(raw);
    return Next(ms);
  }

  // True once the server has closed the connection.
  bool WaitClosed(int ms = 5000) {
    return RunUntil(
        [&] {
          Pump();
          return peerClosed;
        },
        ms);
  }
  // Nothing arrives and the connection stays open for `ms`.
  bool Silent(int ms = 300) {
    RunFor(ms);
    Pump();
    return pending.empty() && !peerClosed;
  }

  int fd = -1;
  bool connected = false;
  bool peerClosed = false;
  std::string pending;
};

inline std::string Get(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kWebPort) + "\r\n" + headers + "\r\n";
}

inline std::string Post(const std::string& target, const std::string& form, const std::string& headers = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kWebPort) +
         "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n" + headers + "\r\n" + form;
}

// The lines every header ends with before its extra lines: no sniffing, no
// framing by other sites.
inline const std::string kGuardLines =
    "X-Content-Type-Options: nosniff\r\nX-Frame-Options: SAMEORIGIN\r\n"
    "Content-Security-Policy: frame-ancestors 'self'\r\n";

// The header lines every answer carries after the optional ones.
inline std::string Tail(uint32_t length, const std::string& extra = "") {
  return "Content-length: " + std::to_string(length) +
         "\r\nConnection: Keep-Alive\r\nCache-Control: no-cache, no-store, must-revalidate\r\n"
         "Pragma: no-cache\r\nExpires: 0\r\n" +
         kGuardLines + extra + "\r\n";
}

// The byte-order mark in front of the text bodies of the API.
inline const std::string kBom = "\xEF\xBB\xBF";

inline std::string Basic(const std::string& userAndPassword) {
  return "Authorization: Basic " + Base64Encode(userAndPassword) + "\r\n";
}

// ---- archives and files ------------------------------------------------------

using zipkit::DosDate;
using zipkit::DosTime;
using zipkit::Stored;
using zipkit::ZipBytes;
using zipkit::ZipEntry;

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- the fixture ----------------------------------------------------------------

// The statuses with which a saved settings form would have ended the process
// (the fixture's server records them instead, and goes on).
inline std::vector<int> g_endedWith;

// A UI command server in the test's own network namespace with its web
// server on kWebPort; the configuration directory is a fresh temporary
// directory holding the fixture web UI archive of the fake vendor host.
class WebServerTest : public UiProcessTest {
 protected:
  std::unique_ptr<AppParts> MakeParts() override { return std::make_unique<WebTestParts>(); }
  void SetUp() override {
    UiProcessTest::SetUp();
    if (HasFatalFailure()) return;
    char pattern[] = "/tmp/zuv-web-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    g_config->configDir = ToWide(dir + "/");
    g_config->configFile = ToWide(dir + "/zuvUserConfig.txt");
    g_endedWith.clear();
    std::filesystem::copy_file(std::string(ZUV_SOURCE_DIR) + "/tests/fakes/vendor/binary/webui.zip",
                               dir + "/webui.zip");
    g_uiCommandHandlers[L"TEST_RECORD"] = [this](_uihandler*, UiCommand& command) {
      recorded.push_back(command.fields);
    };
    g_uiCommandHandlers[L"TEST_EVENT"] = [](_uihandler* server, UiCommand& command) {
      for (size_t i = 1; i < command.fields.size(); ++i) server->send_to_ui(command.fields[i]);
    };
    UiServerOptions options;
    options.web.endProcess = [](int status) { g_endedWith.push_back(status); };
    server = new _uihandler(0, kWebPort, 0, options);
    g_uiHandler = server;
    ASSERT_EQ(server->web_port(), kWebPort);
  }

  void TearDown() override {
    delete server;
    server = nullptr;
    g_uiHandler = nullptr;
    g_uiCommandHandlers.erase(L"TEST_RECORD");
    g_uiCommandHandlers.erase(L"TEST_EVENT");
    // Completions of closed connections.
    RunFor(20);
    app.reset();
    g_strings.clear();
    g_guiStrings.clear();
    g_engineLog.clear();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  _uihandler* server = nullptr;
  std::string dir;
  std::vector<std::vector<std::wstring>> recorded;
};

}  // namespace webkit
