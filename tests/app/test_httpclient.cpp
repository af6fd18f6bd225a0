// httpclient against a scripted HTTP server on loopback: the request bytes,
// the framing of answers, the client's own statuses, downloads into a file
// and the lifetime of the client.

#include "app/UserConfig.h"
#include "app/httpclient.h"
#include "base/ThreadCheck.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string kVersion = "7.4.33";

// Asks for port 0 so the kernel picks a free loopback port, then reads the chosen port back with
// getsockname into port. Returns the listening descriptor, or -1 if socket, bind or listen fails;
// port is left unchanged in that case.
int ListenLoopback(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// A port on loopback where nobody listens: bound once, then released.
uint16_t RefusingPort() {
  // Binding to port 0 makes the kernel choose a free port. After the close nothing listens there,
  // so a connect to it is answered with a refusal instead of waiting.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// One accepted connection as the script sees it.
class Conn {
 public:
  // Conn does not own fd_: ScriptedServer::run closes it once the script returns. stop_ refers to
  // the server's own flag, so every loop below ends within about 50 ms of the server's destructor.
  Conn(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}

  // Loops because one send may write only part of the bytes. EINTR is retried. Any other error or
  // a zero write returns false, which scripts read as the client having given up. MSG_NOSIGNAL
  // makes a write to a closed peer fail with an error instead of raising SIGPIPE, which would end
  // the whole test process.
  bool send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }

  // Waits until the client closes its end (or the server stops).
  void wait_close() {
    // Anything the client still sends is read and thrown away. recv returns 0 when the client
    // closes and less than 0 on an error, and both end the wait.
    char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Polls in 50 ms slices, so stop_ is checked again even if the client never sends or closes.
      int r = poll(&p, 1, 50);
      if (r < 0 && errno != EINTR) return;
      if (r <= 0) continue;
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return;
    }
  }

  // Only sleeps the server thread. Scripts use it to spread their bytes over time while the
  // client's I/O goes on.
  void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

  // Reads one request: the header through its empty line, then as many body
  // bytes as its Content-Length says.
  bool read_request(std::string& request) {
    char buf[4096];
    // need stays npos until the blank line is seen. Then it becomes header length plus body
    // length. For example, with the blank line at index 100 and "Content-Length: 11", need = 100 +
    // 4 + 11 = 115.
    size_t need = std::string::npos;
    while (!stop_) {
      size_t end = request.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        need = end + 4;
        // The search covers only the exact spelling with one space. The cl < end check ignores a
        // match that lies in the body. The 18 skipped bytes are the length of "\r\nContent-Length:
        // ".
        size_t cl = request.find("\r\nContent-Length: ");
        if (cl != std::string::npos && cl < end) need += std::strtoul(request.c_str() + cl + 18, nullptr, 10);
      }
      if (need != std::string::npos && request.size() >= need) return true;
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, 50);
      // A poll timeout or error just loops, which rechecks stop_. A client that closes early makes
      // recv return 0, and the partial request is reported with false.
      if (r <= 0) continue;
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      request.append(buf, size_t(n));
    }
    return false;
  }

 private:
  int fd_;
  const std::atomic<bool>& stop_;
};

// A loopback HTTP server that accepts connections on a thread, records each
// request and answers it as the test's script says.
class ScriptedServer {
 public:
  using Script = std::function<void(Conn&, const std::string& request)>;

  // port_ and listen_fd_ are set before the thread starts, so run() sees them. If listening
  // failed, ok() is false and the thread only idles until the destructor.
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listen_fd_ = ListenLoopback(port_);
    thread_ = std::thread([this] { run(); });
  }

  ~ScriptedServer() {
    // Setting stop_ first lets run() and any Conn loop return, so join cannot wait on an idle
    // client. The listening socket is closed only after the thread is done with it.
    stop_ = true;
    thread_.join();
    close(listen_fd_);
  }

  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  // Counted on the server thread and read on the test thread, hence atomic. Tests use it to show
  // the client connected exactly once.
  int accepted() const { return accepted_; }

  // Returns a copy taken under the mutex, since the server thread may be appending at the same
  // time.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Serves one connection at a time: accept, read the request, record it, run the script, close.
  // Closing after the script is what ends the body for scripts that do not hold, because the
  // client then sees end of stream. A second connection waits until the first script returns.
  void run() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      int one = 1;
      // Turns off Nagle's algorithm so small sends, such as the one-byte trickle, leave at once
      // instead of being merged.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Conn conn(fd, stop_);
      std::string request;
      // The request is recorded even if reading failed, so a test can still see what partial bytes
      // arrived.
      conn.read_request(request);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      script_(conn, request);
      close(fd);
    }
  }

  Script script_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// After the send the script returns and run() closes the connection, so an answer without
// Content-Length ends at that close.
ScriptedServer::Script Answer(const std::string& bytes) {
  return [bytes](Conn& c, const std::string&) { c.send(bytes); };
}

// Answers, then keeps the connection open until the client closes it.
ScriptedServer::Script AnswerAndHold(const std::string& bytes) {
  return [bytes](Conn& c, const std::string&) {
    c.send(bytes);
    c.wait_close();
  };
}

// Sends nothing at all, so the request can only end by the client's timeout or by the client
// closing.
ScriptedServer::Script Silent() {
  return [](Conn& c, const std::string&) { c.wait_close(); };
}

// calls counts completion calls; tests expect exactly one. client keeps the completed client alive
// for the checks, and lifetime tests reset it to watch it go.
struct Outcome {
  int calls = 0;
  std::shared_ptr<httpclient> client;
};

// Captures out by reference, so out must outlive the I/O run in which the completion fires.
httpclient::Completion Record(Outcome& out) {
  return [&out](std::shared_ptr<httpclient> c) {
    ++out.calls;
    out.client = c;
  };
}

// Reads the whole file as raw bytes with no newline translation. A file that cannot be opened
// yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Skips "." and "..". Entries come in readdir order, and a directory that cannot be opened gives
// an empty list. Tests compare against a one-name list to prove no temporary file was left behind.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // The global config is saved and cleared, so no proxy applies unless a test sets one. TearDown
  // puts the saved pointer back.
  void SetUp() override {
    saved_config_ = g_config;
    g_config = nullptr;
  }
  void TearDown() override { g_config = saved_config_; }

  // Runs the I/O service until every handler is done (bounded, so a broken
  // client fails the test instead of hanging it). Returns the time taken.
  std::chrono::steady_clock::duration Run() {
    auto start = std::chrono::steady_clock::now();
    // restart is needed because run_for from an earlier case left the context stopped once it ran
    // out of work. run_for returns when no handler is left or after 60 s.
    io_.restart();
    io_.run_for(60s);
    return std::chrono::steady_clock::now() - start;
  }

  std::shared_ptr<httpclient> Get(uint16_t port, const std::wstring& path, Outcome& out,
                                  const std::wstring& headers = L"") {
    // Empty post body and empty file path: a GET whose answer is kept in memory.
    return httpclient::create(L"127.0.0.1", port, path, L"", headers, L"", io_, Record(out));
  }

  // This thread runs the client's I/O service: it is the I/O thread
  // (base/ThreadCheck.h).
  ThreadRoleScope io_thread_{ThreadRole::kIo};
  boost::asio::io_context io_;
  UserConfig* saved_config_ = nullptr;
};

// --- Request bytes -----------------------------------------------------------

TEST_F(HttpClientTest, RequestBytesAreExact) {
  // Each case gets a fresh server, so the single recorded request is this client's alone.
  struct Case {
    const char* name;
    std::wstring path, post, headers;
    std::string expected;  // with %PORT% for the server port
  };
  // Must match the client's User-Agent byte for byte, because requests are compared whole.
  const std::string ua = "User-Agent: Mirel Zuv Engine " + kVersion + "\r\n";
  const Case cases[] = {
      {"get", L"/connector/locales/en.xml?tick=d022e7d520f8e938", L"", L"",
       "GET /connector/locales/en.xml?tick=d022e7d520f8e938 HTTP/1.0\r\nHost: 127.0.0.1:%PORT%\r\n" + ua +
           "Connection: close\r\n\r\n"},
      {"get with headers", L"/desc.xml", L"", L"Accept: text/xml\r\nX-Two: 2",
       "GET /desc.xml HTTP/1.0\r\nHost: 127.0.0.1:%PORT%\r\n" + ua +
           "Connection: close\r\nAccept: text/xml\r\nX-Two: 2\r\n\r\n"},
      {"post", L"/ctl", L"<s>body</s>", L"Content-Type: text/xml\r\nSOAPAction: \"urn:x#AddPortMapping\"",
       "POST /ctl HTTP/1.0\r\nHost: 127.0.0.1:%PORT%\r\n" + ua +
           "Connection: close\r\nContent-Length: 11\r\nContent-Type: text/xml\r\n"
           "SOAPAction: \"urn:x#AddPortMapping\"\r\n\r\n<s>body</s>"},
      {"post without headers", L"/p", L"a=1", L"",
       "POST /p HTTP/1.0\r\nHost: 127.0.0.1:%PORT%\r\n" + ua + "Connection: close\r\nContent-Length: 3\r\n\r\na=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Answer("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    ASSERT_TRUE(server.ok());
    Outcome out;
    // The returned pointer is dropped; the client's pending work keeps it alive, as
    // RequesterMayDropItsPointerAtOnce checks.
    httpclient::create(L"127.0.0.1", server.port(), c.path, c.post, c.headers, L"", io_, Record(out));
    auto took = Run();
    // The timer is cancelled with the completion: nothing waits for 30 s.
    EXPECT_LT(took, 20s);
    ASSERT_EQ(out.calls, 1);
    std::string expected = c.expected;
    // Each expected text holds %PORT% exactly once, and the 6 is its length.
    expected.replace(expected.find("%PORT%"), 6, std::to_string(server.port()));
    ASSERT_EQ(server.requests().size(), 1u);
    // The order checked is request line, Host with port, User-Agent, Connection: close, then for
    // POST a Content-Length counted from the body (11 for "<s>body</s>"), then the caller's
    // headers, the blank line and the body.
    EXPECT_EQ(server.requests()[0], expected);
    EXPECT_EQ(out.client->status_code(), 200);
    EXPECT_EQ(out.client->body(), L"ok");
    EXPECT_EQ(out.client->host(), L"127.0.0.1");
    EXPECT_EQ(out.client->port(), server.port());
    EXPECT_EQ(out.client->local_address(), L"127.0.0.1");
    EXPECT_EQ(out.client->request_host, L"127.0.0.1");
    EXPECT_EQ(out.client->request_path, c.path);
    EXPECT_FALSE(out.client->file_replaced());
  }
}

// With a proxy, the request line keeps the plain path and Host names the origin. host() and port()
// report the proxy that was connected to, while request_host keeps the origin name.
TEST_F(HttpClientTest, ProxyGetsThePathAndTheHostArguments) {
  ScriptedServer proxy(Answer("HTTP/1.0 200 OK\r\n\r\nvia proxy"));
  ASSERT_TRUE(proxy.ok());
  UserConfig config;
  config.proxyServer = L"127.0.0.1";
  config.proxyPort = proxy.port();
  // config is a local; TearDown restores the saved pointer before the next test.
  g_config = &config;

  // The host name is never resolved with a proxy: this one could not be.
  Outcome out;
  httpclient::create(L"vendor.zuvengine.invalid", 80, L"/binary/webui.zip?tick=a14e188c47308cfe", L"", L"", L"", io_,
                     Record(out));
  Run();
  ASSERT_EQ(out.calls, 1);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0],
            "GET /binary/webui.zip?tick=a14e188c47308cfe HTTP/1.0\r\nHost: vendor.zuvengine.invalid:80\r\n"
            "User-Agent: Mirel Zuv Engine " +
                kVersion + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.client->status_code(), 200);
  EXPECT_EQ(out.client->body(), L"via proxy");
  EXPECT_EQ(out.client->host(), L"127.0.0.1");
  EXPECT_EQ(out.client->port(), proxy.port());
  EXPECT_EQ(out.client->request_host, L"vendor.zuvengine.invalid");
}

TEST_F(HttpClientTest, ProxyThatIsNoAddressCompletesWith502) {
  // The proxy name is not an IP literal, and the test expects a 502 delivered through the I/O
  // service, not during create.
  UserConfig config;
  config.proxyServer = L"proxy.example.invalid";
  config.proxyPort = 3128;
  g_config = &config;
  Outcome out;
  httpclient::create(L"vendor.zuvengine.invalid", 80, L"/", L"", L"", L"", io_, Record(out));
  EXPECT_EQ(out.calls, 0);  // never inline
  Run();
  ASSERT_EQ(out.calls, 1);
  EXPECT_EQ(out.client->status_code(), 502);
  EXPECT_EQ(out.client->body(), L"");
}

// --- Framing of answers --------------------------------------------------------

TEST_F(HttpClientTest, AnswerFraming) {
  // hold is true only where Content-Length can end the body. Those cases prove the client stops at
  // the length and does not wait for the close.
  struct Case {
    const char* name;
    std::string answer;
    bool hold;  // keep the connection open after the answer
    int status;
    std::wstring body;
  };
  // In the binary case the 22 is the 19 header bytes plus 3 body bytes. An explicit length is
  // needed because the body holds a NUL, and the same goes for the wide string's 3.
  const Case cases[] = {
      {"content length", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, 200, L"hello"},
      {"no content length: until close", "HTTP/1.0 200 OK\r\n\r\nto the end", false, 200, L"to the end"},
      {"content length 0 reads until close", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\nabc", false, 200, L"abc"},
      {"lower-case content-length is not recognised", "HTTP/1.0 200 OK\r\ncontent-length: 2\r\n\r\nabcdef", false, 200,
       L"abcdef"},
      {"more bytes than content length: all, at close", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", false,
       200, L"abcdef"},
      {"four-part status line", "HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", true, 404, L"gone"},
      {"runs of spaces in the status line", "HTTP/1.1   301   Moved  Permanently\r\n\r\n", false, 301, L""},
      {"two-part status line gives 0", "HTTP/1.0 200\r\n\r\nxyz", false, 0, L"xyz"},
      {"status that is no number gives 0", "HTTP/1.0 2OO OK\r\n\r\nxyz", false, 0, L"xyz"},
      {"content length without space skips its first digit", "HTTP/1.0 200 OK\r\nContent-Length:12\r\n\r\n12345", false,
       200, L"12345"},
      {"LF-only line ends", "HTTP/1.0 200 OK\nX-Bare: lf\r\n\r\nhi", false, 200, L"hi"},
      {"header ends at its first empty line", "HTTP/1.0 200 OK\nContent-Length: 4\n\r\n\r\nhi", false, 200, L"\r\nhi"},
      {"body cut short of content length gives 0", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, 0, L""},
      {"closed before the empty line gives 0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n", false, 0, L""},
      {"closed without a byte gives 0", "", false, 0, L""},
      {"binary body bytes widen one to one", std::string("HTTP/1.0 200 OK\r\n\r\n\xff\x00\x80", 22), false, 200,
       std::wstring(L"\xff\x00\x80", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.hold ? AnswerAndHold(c.answer) : Answer(c.answer));
    ASSERT_TRUE(server.ok());
    Outcome out;
    Get(server.port(), L"/x", out);
    auto took = Run();
    // A client that waited for its timeout instead of ending on the length or the close would run
    // past this bound.
    EXPECT_LT(took, 20s);
    ASSERT_EQ(out.calls, 1);
    EXPECT_EQ(out.client->status_code(), c.status);
    EXPECT_EQ(out.client->body(), c.body);
  }
}

// With TCP_NODELAY on the server socket, each byte goes out alone 1 ms apart. Reads therefore
// split everywhere, including inside the blank line. The connection is held, so only
// Content-Length 6 can end the body.
TEST_F(HttpClientTest, AnswerTricklingInByteByByte) {
  const std::string answer = "HTTP/1.0 200 OK\r\nServer: t\r\nContent-Length: 6\r\n\r\nsplit!";
  ScriptedServer server([answer](Conn& c, const std::string&) {
    for (char ch : answer) {
      c.send(std::string(1, ch));
      c.pause(1ms);
    }
    c.wait_close();
  });
  Outcome out;
  Get(server.port(), L"/", out);
  Run();
  ASSERT_EQ(out.calls, 1);
  EXPECT_EQ(out.client->status_code(), 200);
  EXPECT_EQ(out.client->body(), L"split!");
}

// --- The client's own statuses -----------------------------------------------

TEST_F(HttpClientTest, RefusedConnectionGives502Once) {
  // local_address stays empty because no connection was ever made. The zero call count right after
  // create shows the 502 is not reported inline.
  Outcome out;
  const uint16_t port = RefusingPort();
  httpclient::create(L"127.0.0.1", port, L"/", L"", L"", L"", io_, Record(out));
  EXPECT_EQ(out.calls, 0);
  Run();
  ASSERT_EQ(out.calls, 1);
  EXPECT_EQ(out.client->status_code(), 502);
  EXPECT_EQ(out.client->body(), L"");
  EXPECT_EQ(out.client->host(), L"127.0.0.1");
  EXPECT_EQ(out.client->port(), port);
  EXPECT_EQ(out.client->local_address(), L"");
}

TEST_F(HttpClientTest, SilentServerGives408Once) {
  ScriptedServer server(Silent());
  Outcome out;
  // The argument after the completion is the validator (none here), followed by the 300 ms
  // timeout.
  httpclient::create(L"127.0.0.1", server.port(), L"/", L"", L"", L"", io_, Record(out), nullptr, 300ms);
  auto took = Run();
  ASSERT_EQ(out.calls, 1);
  EXPECT_EQ(out.client->status_code(), 408);
  EXPECT_GE(took, 300ms);
  // A single accept shows the client did not reconnect after the timeout.
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(HttpClientTest, TimeoutIsNotExtendedWhileDataArrives) {
  // A byte every 30 ms never finishes the body; the limit counts from the
  // connection, not from the last byte.
  ScriptedServer server([](Conn& c, const std::string&) {
    c.send("HTTP/1.0 200 OK\r\n\r\n");
    // Unchecked, this would send up to 200 bytes at 30 ms each, about 6 s. A failed send ends the
    // loop once the client closes, so finishing under 5 s shows the 500 ms limit was not restarted
    // by each byte.
    for (int i = 0; i < 200 && c.send("x"); ++i) c.pause(30ms);
  });
  Outcome out;
  httpclient::create(L"127.0.0.1", server.port(), L"/", L"", L"", L"", io_, Record(out), nullptr, 500ms);
  auto took = Run();
  ASSERT_EQ(out.calls, 1);
  EXPECT_EQ(out.client->status_code(), 408);
  EXPECT_LT(took, 5s);
}

TEST_F(HttpClientTest, UnresolvableHostGives502InsteadOfThrowing) {
  // A label longer than 63 bytes can never resolve, and the resolver refuses
  // it before asking any name server, so the test sends nothing anywhere.
  Outcome out;
  std::shared_ptr<httpclient> client;
  // 64 'a' characters make the first label one byte longer than the 63-byte limit.
  const std::wstring host = std::wstring(64, L'a') + L".invalid";
  EXPECT_NO_THROW(client = httpclient::create(host, 80, L"/", L"", L"", L"", io_, Record(out)));
  EXPECT_EQ(out.calls, 0);
  Run();
  ASSERT_EQ(out.calls, 1);
  EXPECT_EQ(out.client->status_code(), 502);
  // An empty host() means no address was ever resolved.
  EXPECT_EQ(out.client->host(), L"");
}

// Moves this process into network and mount namespaces of its own in which
// /etc/resolv.conf names one name server, on loopback, that never answers:
// the returned socket (-1 without the rights to) takes its queries. A name
// that /etc/hosts lacks then takes the resolver its time (1 s) and fails.
int EnterSilentNameServer(const std::string& dir) {
  // Needs the rights to unshare. The new network namespace starts with loopback down, which the ip
  // command brings up. Making / recursively private keeps the bind mount of resolv.conf inside the
  // new mount namespace. The move is never undone, so later tests in this process also run inside
  // these namespaces.
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      std::system("ip link set lo up && ip addr add 198.18.7.1/32 dev lo") != 0) {
    return -1;
  }
  const std::string conf = dir + "/resolv.conf";
  // Lets the resolver make one attempt with a 1 s timeout, so the failed lookup takes about one
  // second.
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  if (mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return -1;
  // The socket is bound to port 53 but never read, so queries arrive and go unanswered.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(53);
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A name server that is slow to answer holds up nothing else: the request
// returns at once, other handlers run while the name is looked up, and the
// failed lookup completes the request with 502.
TEST_F(HttpClientTest, ANameServerThatDoesNotAnswerHoldsNothingUp) {
  // mkdtemp replaces the X's in place, so pattern then holds the created directory's name.
  char pattern[] = "/tmp/zuv-resolver-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const int nameServer = EnterSilentNameServer(dir);
  // GTEST_FAIL returns from the test, so nothing below runs without the namespaces.
  if (nameServer < 0) GTEST_FAIL() << "needs root to make namespaces";

  Outcome out;
  std::chrono::steady_clock::duration completedAfter{};
  auto start = std::chrono::steady_clock::now();
  httpclient::create(L"slow.zuv.test", 80, L"/", L"", L"", L"", io_, [&](std::shared_ptr<httpclient> c) {
    completedAfter = std::chrono::steady_clock::now() - start;
    Record(out)(c);
  });
  // create must return at once, which shows the lookup does not block the caller.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  std::chrono::steady_clock::duration tickedAfter{};
  // This timer is due at 50 ms, long before the 1 s lookup fails. Firing under 500 ms shows the
  // I/O thread kept running other handlers during the lookup.
  boost::asio::steady_timer tick(io_, 50ms);
  tick.async_wait([&](const boost::system::error_code&) { tickedAfter = std::chrono::steady_clock::now() - start; });
  Run();
  // The name server socket is closed only after Run, so it takes the queries for the whole lookup.
  close(nameServer);
  std::filesystem::remove_all(dir);

  ASSERT_EQ(out.calls, 1);
  EXPECT_EQ(out.client->status_code(), 502);
  // The lookup did ask, and waited for the answer that never came.
  EXPECT_GE(completedAfter, 900ms);
  EXPECT_LT(tickedAfter, 500ms);
}

TEST_F(HttpClientTest, HeaderSizeLimit) {
  struct Case {
    const char* name;
    size_t padding;
    int status;
  };
  const Case cases[] = {
      {"header under 64 KiB", 60 * 1024, 200},
      {"header over 64 KiB", 70 * 1024, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each padding line is 11 + 100 + 2 = 113 bytes, added until the answer reaches the padding
    // size. This puts the two headers just past 60 KiB and 70 KiB, on either side of the 64 KiB
    // bound.
    std::string answer = "HTTP/1.0 200 OK\r\n";
    while (answer.size() < c.padding) answer += "X-Padding: " + std::string(100, 'p') + "\r\n";
    answer += "Content-Length: 4\r\n\r\nbody";
    // The connection is held, so the case under the bound must complete on Content-Length 4.
    ScriptedServer server(AnswerAndHold(answer));
    Outcome out;
    Get(server.port(), L"/", out);
    Run();
    ASSERT_EQ(out.calls, 1);
    EXPECT_EQ(out.client->status_code(), c.status);
    EXPECT_EQ(out.client->body(), c.status ? L"body" : L"");
  }
}

TEST_F(HttpClientTest, MemoryBodySizeLimit) {
  const size_t limit = httpclient::kMaxBodyBytes;
  struct Case {
    const char* name;
    std::string header;
    size_t bytes;
    int status;
    size_t body;
  };
  // 9437184 is 9 × 1024 × 1024. The bound counts error pages too, so an oversized 500 answer also
  // ends with status 0 and an empty body.
  const Case cases[] = {
      {"exactly 8 MiB until close", "HTTP/1.0 200 OK\r\n\r\n", limit, 200, limit},
      {"one byte over 8 MiB until close", "HTTP/1.0 200 OK\r\n\r\n", limit + 1, 0, 0},
      {"content length over 8 MiB", "HTTP/1.0 200 OK\r\nContent-Length: 9437184\r\n\r\n", 9437184, 0, 0},
      {"error page over 8 MiB", "HTTP/1.0 500 Oops\r\n\r\n", limit + 4096, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // c is captured by reference. That is sound because the server, and its thread, is destroyed
    // at the end of each iteration.
    ScriptedServer server([&c](Conn& conn, const std::string&) {
      conn.send(c.header);
      const std::string block(64 * 1024, 'b');
      size_t sent = 0;
      while (sent < c.bytes) {
        // Sends in blocks of at most 64 KiB, the last one trimmed so exactly c.bytes body bytes go
        // out.
        size_t n = std::min(block.size(), c.bytes - sent);
        if (!conn.send(block.substr(0, n))) return;  // the client gave up
        sent += n;
      }
    });
    Outcome out;
    Get(server.port(), L"/", out);
    Run();
    ASSERT_EQ(out.calls, 1);
    EXPECT_EQ(out.client->status_code(), c.status);
    EXPECT_EQ(out.client->body().size(), c.body);
  }
}

TEST_F(HttpClientTest, LineBreaksInRequestTextsAreNeverSent) {
  uint16_t port = 0;
  // The listener never accepts. The poll at the end shows that no connection is waiting on it.
  int listener = ListenLoopback(port);
  ASSERT_GE(listener, 0);
  struct Case {
    const char* name;
    std::wstring host, path, headers;
  };
  // L"\x010A" is U+010A, and its low byte 0x0A is LF. The literal is split so the hex escape
  // cannot also swallow the 'b'.
  const Case cases[] = {
      {"CR LF in path", L"127.0.0.1", L"/a HTTP/1.0\r\nX-Injected: 1\r\n\r\nGET /b", L""},
      {"LF in path", L"127.0.0.1", L"/a\nb", L""},
      {"NUL in path", L"127.0.0.1", std::wstring(L"/a\0b", 4), L""},
      {"character that narrows to LF", L"127.0.0.1",
       L"/a\x010A"
       L"b",
       L""},
      {"CR in host", L"127.0.0.1\r", L"/", L""},
      {"LF inside one header line", L"127.0.0.1", L"/", L"A: 1\nB: 2"},
      {"empty line between headers", L"127.0.0.1", L"/", L"A: 1\r\n\r\nB: 2"},
      {"final CR LF after headers", L"127.0.0.1", L"/", L"A: 1\r\n"},
      {"NUL in header", L"127.0.0.1", L"/", std::wstring(L"A: \0", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out;
    httpclient::create(c.host, port, c.path, L"", c.headers, L"", io_, Record(out));
    // Zero calls here shows that even a rejected request is reported through the I/O service.
    EXPECT_EQ(out.calls, 0);
    Run();
    ASSERT_EQ(out.calls, 1);
    // Status 0 with an empty host() means the text was refused before any lookup or connect.
    EXPECT_EQ(out.client->status_code(), 0);
    EXPECT_EQ(out.client->host(), L"");
  }
  // Nothing ever connected.
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0);
  close(listener);
}

// --- Lifetime ------------------------------------------------------------------

TEST_F(HttpClientTest, RequesterMayDropItsPointerAtOnce) {
  // The 100 ms pause keeps the answer away until well after the test drops its pointer.
  ScriptedServer server([](Conn& c, const std::string&) {
    c.pause(100ms);
    c.send("HTTP/1.0 200 OK\r\n\r\nstill here");
  });
  Outcome out;
  {
    auto client = Get(server.port(), L"/", out);
    std::weak_ptr<httpclient> watch = client;
    client.reset();
    EXPECT_FALSE(watch.expired());  // the pending connect holds it
  }
  Run();
  ASSERT_EQ(out.calls, 1);
  EXPECT_EQ(out.client->status_code(), 200);
  EXPECT_EQ(out.client->body(), L"still here");
  // Once the completion drops it, the client is gone: no handler kept it.
  std::weak_ptr<httpclient> watch = out.client;
  out.client.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(HttpClientTest, ClientIsFreedWhenTheServiceGoesAwayUnrun) {
  std::weak_ptr<httpclient> watch;
  Outcome out;
  {
    // The io_context is never run. Its destructor destroys the pending handlers, and with them the
    // last references to the client, so the completion never runs.
    boost::asio::io_context io;
    ScriptedServer server(Silent());
    watch = httpclient::create(L"127.0.0.1", server.port(), L"/", L"", L"", L"", io, Record(out));
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(out.calls, 0);
}

// The completion does not keep c. Once it returns, no timer or socket handler may still hold the
// client, which watch.expired() checks.
TEST_F(HttpClientTest, TimedOutClientIsFreedAfterItsCompletion) {
  ScriptedServer server(Silent());
  std::weak_ptr<httpclient> watch;
  int calls = 0;
  int status = -1;
  watch = httpclient::create(
      L"127.0.0.1", server.port(), L"/", L"", L"", L"", io_,
      [&](std::shared_ptr<httpclient> c) {
        ++calls;
        status = c->status_code();
      },
      nullptr, 200ms);
  Run();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(status, 408);
  EXPECT_TRUE(watch.expired());
}

// --- Downloads into a file -----------------------------------------------------

class HttpDownloadTest : public HttpClientTest {
 protected:
  // Each test gets its own directory whose target file holds the old archive bytes. TearDown
  // unlinks every entry before removing the directory, so temporary files left by a failing client
  // do not pile up.
  void SetUp() override {
    HttpClientTest::SetUp();
    char tmpl[] = "/tmp/zuv-httpclient-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    target_ = dir_ + "/webui.zip";
    std::ofstream(target_, std::ios::binary) << old_;
  }
  void TearDown() override {
    for (const auto& n : DirEntries(dir_)) unlink((dir_ + "/" + n).c_str());
    rmdir(dir_.c_str());
    HttpClientTest::TearDown();
  }

  // The target path is widened byte by byte, which keeps an ASCII path such as this one unchanged.
  std::shared_ptr<httpclient> Download(uint16_t port, Outcome& out, httpclient::Validator validator = nullptr,
                                       std::chrono::milliseconds timeout = 20000ms) {
    return httpclient::create(L"127.0.0.1", port, L"/binary/webui.zip?tick=1", L"", L"",
                              std::wstring(target_.begin(), target_.end()), io_, Record(out), std::move(validator),
                              timeout);
  }

  std::string dir_, target_;
  static constexpr char kOld[] = "PK\x03\x04 the old archive \x00\xff";
  // kOld contains a NUL, so its size is taken from sizeof, minus the terminating NUL. Building the
  // string from the bare pointer would stop at the embedded NUL.
  const std::string old_ = std::string(kOld, sizeof kOld - 1);
};

TEST_F(HttpDownloadTest, CompleteDownloadsReplaceTheFile) {
  struct Case {
    const char* name;
    std::string answer;
    bool hold;
    std::string file;
  };
  const std::string big(100000, 'z');
  const Case cases[] = {
      {"ends at content length without waiting for close", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", true,
       "hello"},
      {"no content length: until close", "HTTP/1.0 200 OK\r\n\r\n" + big, false, big},
      {"larger body", "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n" + big, true, big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewrites the old archive before each case, so every case starts from the same file.
    std::ofstream(target_, std::ios::binary | std::ios::trunc) << old_;
    ScriptedServer server(c.hold ? AnswerAndHold(c.answer) : Answer(c.answer));
    Outcome out;
    Download(server.port(), out);
    auto took = Run();
    EXPECT_LT(took, 15s);
    ASSERT_EQ(out.calls, 1);
    EXPECT_EQ(out.client->status_code(), 200);
    EXPECT_TRUE(out.client->file_replaced());
    // A download goes to the file, so body() stays empty.
    EXPECT_EQ(out.client->body(), L"");
    EXPECT_EQ(ReadFile(target_), c.file);
    EXPECT_EQ(DirEntries(dir_), std::vector<std::string>{"webui.zip"});
  }
}

TEST_F(HttpDownloadTest, FailedDownloadsLeaveTheOldFile) {
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    bool refuse;  // validator says no
    int status;
    std::wstring body;
  };
  const Case cases[] = {
      {"not found", Answer("HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"), false, 404, L"gone"},
      {"server error", Answer("HTTP/1.0 500 Oops\r\n\r\n"), false, 500, L""},
      {"cut short of content length", Answer("HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\nPK\x03\x04 partial"),
       false, 0, L""},
      {"validator refuses", Answer("HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\nnot zip"), true, 200, L""},
      {"timeout midway",
       [](Conn& c, const std::string&) {
         c.send("HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\nPK\x03\x04 partial");
         c.wait_close();
       },
       false, 408, L""},
      {"no status line", Answer("garbage\r\n\r\n"), false, 0, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    Outcome out;
    int validated = 0;
    std::string seen;
    httpclient::Validator validator;
    if (c.refuse) {
      // Set only for the refusing case. Every other case runs without a validator.
      validator = [&](const std::string& temp) {
        ++validated;
        seen = ReadFile(temp);
        // rfind with position 0 matches only at the start, so this checks that the temporary
        // file's name begins with the target name plus ".tmp".
        EXPECT_EQ(temp.rfind(target_ + ".tmp", 0), 0u) << temp;
        return false;
      };
    }
    // The 1000 ms timeout is what ends the "timeout midway" case with 408.
    Download(server.port(), out, validator, 1000ms);
    Run();
    ASSERT_EQ(out.calls, 1);
    EXPECT_EQ(out.client->status_code(), c.status);
    // A failed answer's body is still kept in memory, as the 404 case's "gone" shows.
    EXPECT_EQ(out.client->body(), c.body);
    EXPECT_FALSE(out.client->file_replaced());
    EXPECT_EQ(ReadFile(target_), old_);
    EXPECT_EQ(DirEntries(dir_), std::vector<std::string>{"webui.zip"});
    if (c.refuse) {
      EXPECT_EQ(validated, 1);
      EXPECT_EQ(seen, "not zip");
    }
  }
}

// A download stops at kMaxFileBytes: an archive host that sends without end
// (no length, or chunks, which this HTTP/1.0 client does not decode) or
// announces more gets a failed download (status 0) instead of a full disk;
// the temporary file goes and the old archive stays. The hostile servers
// stop at four times the bound and then hold the connection, so a client
// without the bound ends by its timeout (408) instead.
TEST_F(HttpDownloadTest, DownloadsStopAtTheFileBound) {
  const uint64_t limit = httpclient::kMaxFileBytes;
  // Hostile servers stop at four times the bound, far past what a client that enforces the bound
  // would read.
  const uint64_t cap = 4 * limit;
  const std::string block(64 * 1024, 'z');
  // "10000" is hex for 65536, the block's size, so every piece is a well-formed chunk.
  const std::string chunk = "10000\r\n" + block + "\r\n";
  struct Case {
    const char* name;
    std::string header;
    std::string piece;  // sent again and again
    uint64_t bytes;     // body bytes the server offers
    int status;
  };
  const Case cases[] = {
      {"endless body without a length", "HTTP/1.0 200 OK\r\n\r\n", block, cap, 0},
      {"endless chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, cap, 0},
      {"length over the bound", "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n", block,
       0, 0},
      {"exactly the bound, with its length", "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(limit) + "\r\n\r\n",
       block, limit, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(target_, std::ios::binary | std::ios::trunc) << old_;
    // Atomic because the server thread adds to it while the test thread reads it after Run.
    std::atomic<uint64_t> sent{0};
    ScriptedServer server([&c, &sent](Conn& conn, const std::string&) {
      conn.send(c.header);
      // With bytes 0, the length-over-bound case sends only the header and then holds, so the
      // client must refuse on the announced length alone.
      while (sent < c.bytes) {
        if (!conn.send(c.piece)) return;  // the client gave up
        sent += c.piece.size();
      }
      conn.wait_close();
    });
    Outcome out;
    Download(server.port(), out, nullptr, 30000ms);
    Run();
    ASSERT_EQ(out.calls, 1);
    EXPECT_EQ(out.client->status_code(), c.status);
    EXPECT_EQ(out.client->file_replaced(), c.status == 200);
    if (c.status == 200) {
      // With the exact bound and its length, the client must finish on the length and keep every
      // byte.
      EXPECT_EQ(ReadFile(target_).size(), limit);
    } else {
      EXPECT_EQ(ReadFile(target_), old_);
      // The client hung up soon after the bound: the rest was never sent.
      EXPECT_LT(sent.load(), cap);
    }
    EXPECT_EQ(DirEntries(dir_), std::vector<std::string>{"webui.zip"});
  }
}

TEST_F(HttpDownloadTest, ValidatorSeesTheWholeFileBeforeItIsRenamed) {
  ScriptedServer server(Answer("HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\nnew file"));
  Outcome out;
  std::string seen, targetThen;
  // Reading the target from inside the validator shows the rename happens only after the validator
  // returns true.
  Download(server.port(), out, [&](const std::string& temp) {
    seen = ReadFile(temp);
    targetThen = ReadFile(target_);
    return true;
  });
  Run();
  ASSERT_EQ(out.calls, 1);
  EXPECT_EQ(seen, "new file");
  // At validation time the target still holds the old archive.
  EXPECT_EQ(targetThen, old_);
  EXPECT_TRUE(out.client->file_replaced());
  EXPECT_EQ(ReadFile(target_), "new file");
  EXPECT_EQ(DirEntries(dir_), std::vector<std::string>{"webui.zip"});
}

TEST_F(HttpDownloadTest, UnwritableTargetGives0) {
  ScriptedServer server(Answer("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
  Outcome out;
  // The parent directory does not exist, so no temporary file can be created next to this target.
  const std::string missing = dir_ + "/no-such-dir/webui.zip";
  httpclient::create(L"127.0.0.1", server.port(), L"/", L"", L"", std::wstring(missing.begin(), missing.end()), io_,
                     Record(out));
  Run();
  ASSERT_EQ(out.calls, 1);
  EXPECT_EQ(out.client->status_code(), 0);
  EXPECT_FALSE(out.client->file_replaced());
  // The fixture's own target is never touched by this request.
  EXPECT_EQ(ReadFile(target_), old_);
}

TEST_F(HttpDownloadTest, DroppedDownloadStillEndsCleanly) {
  ScriptedServer server([](Conn& c, const std::string&) {
    c.send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n01234");
    c.pause(100ms);
    c.send("56789");
    c.wait_close();
  });
  Outcome out;
  // The pointer is dropped right away. The body arrives in two parts 100 ms apart, and pending
  // work alone must carry the download through to the rename.
  Download(server.port(), out).reset();
  Run();
  ASSERT_EQ(out.calls, 1);
  EXPECT_EQ(out.client->status_code(), 200);
  EXPECT_EQ(ReadFile(target_), "0123456789");
  EXPECT_EQ(DirEntries(dir_), std::vector<std::string>{"webui.zip"});
}

}  // namespace
