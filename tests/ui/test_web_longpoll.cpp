// The long-poll bridge between a web page and the UI command server, on real
// sockets: attach and detach, polls answered by queued events, by a newer
// poll, by the timeout or refused for a stale session, commands, the detach
// of a page that stopped polling, a poll's connection held in order, the
// memory that clients that do not read may hold, and the I/O thread's time
// a large answer takes at once.

#include "WebTestKit.h"

#include "base/TextHelpers.h"
#include "base/Utf8Units.h"
#include "ui/DatabaseWorker.h"
#include "ui/UiCommand.h"
#include "ui/web/PollBody.h"

#include <time.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace {

using namespace webkit;

class WebLongPoll : public WebServerTest {
 protected:
  // Attaches and returns the new session id.
  uint32_t Attach(HttpClient& c) {
    HttpAnswer a = c.Request(Post("/connector/attach", ""));
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.Has("Content-type: text/html"));
    return uint32_t(std::stoul(a.body.empty() ? "0" : a.body));
  }
  static std::string Poll(uint32_t session) { return Get("/connector/poll?sessionid=" + std::to_string(session)); }
  static std::string Command(uint32_t session, const std::string& command) {
    return Post("/connector/command", "command=" + command + "&sessionid=" + std::to_string(session));
  }
};

TEST_F(WebLongPoll, AttachAndDetach) {
  HttpClient c;
  EXPECT_EQ(Attach(c), 2u);
  EXPECT_TRUE(server->is_web_attached());
  EXPECT_EQ(Attach(c), 3u);

  HttpAnswer detached = c.Request(Post("/connector/detach", ""));
  EXPECT_EQ(detached.status, 200);
  EXPECT_EQ(detached.body, "OK");
  EXPECT_EQ(server->attachment.attached, 0);
  // Web mode and the session stay; a second detach finds nothing attached.
  EXPECT_EQ(server->attachment.webMode, 1);
  EXPECT_EQ(server->attachment.sessionId, 3u);
  HttpAnswer again = c.Request(Post("/connector/detach", ""));
  EXPECT_EQ(again.raw,
            "HTTP/1.1 500 Internal Server Error\r\nServer: Mirel Zuv Engine/7.4.33\r\n"
            "Content-type: text/html\r\n" +
                Tail(12) + "Not attached");
  // A poll after the detach is refused and the connection goes on.
  HttpAnswer poll = c.Request(Poll(3));
  EXPECT_EQ(poll.status, 500);
  EXPECT_EQ(poll.body, "Not attached");
  EXPECT_EQ(c.Request(Get("/none")).status, 404);
}

TEST_F(WebLongPoll, AttachTakesTheEngineFromADatagramUi) {
  UdpProbe ui;
  server->attachment.attached = 1;
  server->attachment.webMode = 0;
  server->attachment.uiEndpoint = ui.Endpoint();

  HttpClient c;
  EXPECT_EQ(Attach(c), 2u);
  std::string got;
  ASSERT_TRUE(RunUntil([&] { return ui.Receive(got, 0); }));
  EXPECT_EQ(got, "ZUV_CLIENT_DETACH;");
  EXPECT_TRUE(server->is_web_attached());
}

TEST_F(WebLongPoll, QueuedLinesAnswerAPollAtOnce) {
  HttpClient c;
  uint32_t session = Attach(c);
  server->send_to_ui(L"ZUV_CLIENT_STATUS;a b=c/<x>%;");
  // UTF-16 units, as everywhere in the program: U+1F600 is a surrogate pair.
  server->send_to_ui(L"ZUV_CLIENT_CHAT;General Chat;\u00E9l\u00E8ve;\xD83D\xDE00;");
  const std::string body =
      "ZUV_CLIENT_STATUS;a%20b%3Dc%2F%3Cx%3E%25;\x01"
      "ZUV_CLIENT_CHAT;General%20Chat;\xC3\xA9l\xC3\xA8ve;\xF0\x9F\x98\x80;\x01";
  HttpAnswer a = c.Request(Poll(session), 1000);
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.raw, "HTTP/1.1 200 OK\r\nServer: Mirel Zuv Engine/7.4.33\r\nContent-type: text/plain\r\n" +
                       Tail(uint32_t(body.size())) + body);
  EXPECT_TRUE(g_webQueue->empty());
}

TEST_F(WebLongPoll, AnEventAnswersAWaitingPoll) {
  HttpClient page;
  uint32_t session = Attach(page);
  page.Send(Poll(session));
  EXPECT_TRUE(page.Silent(300));

  // A command from the same page on another connection queues an event.
  HttpClient commands;
  HttpAnswer ok = commands.Request(Command(session, "TEST_EVENT%09ZUV_CLIENT_STATUS;ready now;"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "OK");
  HttpAnswer a = page.Next(1000);
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.body, "ZUV_CLIENT_STATUS;ready%20now;\x01");

  // An engine event while the next poll waits.
  page.Send(Poll(session));
  EXPECT_TRUE(page.Silent(100));
  server->send_to_ui(L"ZUV_CLIENT_LOCAL_DEVICE;1A5A0A000001;");
  HttpAnswer b = page.Next(1000);
  ASSERT_TRUE(b.complete);
  EXPECT_EQ(b.body, "ZUV_CLIENT_LOCAL_DEVICE;1A5A0A000001;\x01");
}

TEST_F(WebLongPoll, APollTimesOutEmpty) {
  server->webServer.options.pollTimeout = std::chrono::milliseconds(400);
  // The idle limit does not apply while the poll waits.
  server->webServer.options.idleTimeout = std::chrono::milliseconds(150);
  HttpClient c;
  uint32_t session = Attach(c);
  auto start = std::chrono::steady_clock::now();
  c.Send(Poll(session));
  HttpAnswer a = c.Next(3000);
  ASSERT_TRUE(a.complete);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.Has("Content-type: text/plain"));
  EXPECT_TRUE(a.Has("Content-length: 0"));
  EXPECT_EQ(a.body, "");
  // The connection serves the next request.
  EXPECT_EQ(c.Request(Get("/none")).status, 404);
}

TEST_F(WebLongPoll, ANewerPollReleasesTheWaitingOne) {
  HttpClient first, second;
  uint32_t session = Attach(first);
  first.Send(Poll(session));
  EXPECT_TRUE(first.Silent(100));
  second.Send(Poll(session));
  HttpAnswer released = first.Next(1000);
  ASSERT_TRUE(released.complete);
  EXPECT_EQ(released.status, 200);
  EXPECT_EQ(released.body, "");
  // The second waits, and gets the next event.
  EXPECT_TRUE(second.Silent(200));
  server->send_to_ui(L"E;");
  EXPECT_EQ(second.Next(1000).body, "E;\x01");
}

TEST_F(WebLongPoll, ASecondAttachTurnsTheWaitingPollInto404) {
  server->webServer.options.pollTimeout = std::chrono::milliseconds(500);
  HttpClient oldPage, newPage;
  uint32_t oldSession = Attach(oldPage);
  oldPage.Send(Poll(oldSession));
  EXPECT_TRUE(oldPage.Silent(100));
  uint32_t newSession = Attach(newPage);
  EXPECT_EQ(newSession, oldSession + 1);

  // The new page's poll arms the timer: the old poll is answered at once and
  // learns that its session is gone.
  newPage.Send(Poll(newSession));
  HttpAnswer gone = oldPage.Next(1000);
  ASSERT_TRUE(gone.complete);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "404 Page Not Found");
  EXPECT_TRUE(newPage.Silent(100));
  server->send_to_ui(L"ZUV_CLIENT_STATUS;for the new page;");
  HttpAnswer mine = newPage.Next(1000);
  EXPECT_EQ(mine.body, "ZUV_CLIENT_STATUS;for%20the%20new%20page;\x01");

  // The old page's next poll is refused at once (a stale session).
  HttpAnswer stale = oldPage.Request(Poll(oldSession), 1000);
  EXPECT_EQ(stale.status, 500);
  EXPECT_EQ(stale.body, "Not attached");
  // And so are its commands.
  HttpAnswer command = oldPage.Request(Command(oldSession, "TEST_RECORD"), 1000);
  EXPECT_EQ(command.status, 500);
  EXPECT_EQ(command.body, "Not attached");
  EXPECT_TRUE(recorded.empty());

  // Without a newer poll, the old page's wait ends with 404 at its timeout.
  oldSession = Attach(oldPage);
  oldPage.Send(Poll(oldSession));
  EXPECT_TRUE(oldPage.Silent(100));
  Attach(newPage);
  HttpAnswer late = oldPage.Next(2000);
  ASSERT_TRUE(late.complete);
  EXPECT_EQ(late.status, 404);
}

TEST_F(WebLongPoll, Commands) {
  HttpClient c;
  // Before any attach, with no session or session 0.
  EXPECT_EQ(c.Request(Command(0, "TEST_RECORD")).body, "Not attached");
  EXPECT_EQ(c.Request(Post("/connector/command", "command=TEST_RECORD")).body, "Not attached");
  uint32_t session = Attach(c);
  // A missing command field.
  EXPECT_EQ(c.Request(Post("/connector/command", "sessionid=" + std::to_string(session))).body, "Not attached");
  // Fields split at TAB, URL- and UTF-8-decoded, empty fields kept.
  HttpAnswer ok = c.Request(Command(session, "TEST_RECORD%09hello+world%09%09%C3%A9%3B"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "OK");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0], (std::vector<std::wstring>{L"TEST_RECORD", L"hello world", L"", L"\u00E9;"}));
  // A command nobody knows is dropped; the answer is still OK.
  EXPECT_EQ(c.Request(Command(session, "ZUV_NO_SUCH_COMMAND")).body, "OK");
  // The session field of the query does not count.
  EXPECT_EQ(c.Request(Post("/connector/command?sessionid=" + std::to_string(session), "command=TEST_RECORD")).body,
            "Not attached");
  EXPECT_EQ(recorded.size(), 1u);
}

TEST_F(WebLongPoll, RequestsBehindAWaitingPollWaitForItsAnswer) {
  HttpClient c;
  uint32_t session = Attach(c);
  c.Send(Poll(session) + Get("/none") + Post("/connector/detach", ""));
  EXPECT_TRUE(c.Silent(300));
  EXPECT_EQ(server->attachment.attached, 1);
  server->send_to_ui(L"first;");
  HttpAnswer poll = c.Next(1000);
  EXPECT_EQ(poll.body, "first;\x01");
  EXPECT_EQ(c.Next(1000).status, 404);
  EXPECT_EQ(c.Next(1000).body, "OK");
  EXPECT_EQ(server->attachment.attached, 0);
}

TEST_F(WebLongPoll, APageThatStopsPollingIsDetached) {
  server->webServer.options.webUiTimeout = std::chrono::milliseconds(400);
  server->webServer.options.pollTimeout = std::chrono::milliseconds(700);
  HttpClient c;
  uint32_t session = Attach(c);
  // A poll that waits longer than the limit keeps the page attached.
  c.Send(Poll(session));
  RunFor(600);
  EXPECT_TRUE(server->is_web_attached());
  HttpAnswer a = c.Next(1000);
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.status, 200);
  // Polls that follow each other keep it too.
  for (int i = 0; i < 3; ++i) {
    RunFor(250);
    server->send_to_ui(L"tick;");
    EXPECT_EQ(c.Request(Poll(session), 1000).body, "tick;\x01");
  }
  EXPECT_TRUE(server->is_web_attached());
  // No poll any more: detached.
  auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunUntil([&] { return server->attachment.attached == 0; }, 3000));
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(300));
  EXPECT_EQ(c.Request(Poll(session)).body, "Not attached");

  // An attached page that never polls is detached as well; a UI of another
  // kind that took over is left alone.
  Attach(c);
  ASSERT_TRUE(RunUntil([&] { return server->attachment.attached == 0; }, 3000));
  Attach(c);
  server->attachment.webMode = 0;  // as a stream UI's connect does
  RunFor(700);
  EXPECT_EQ(server->attachment.attached, 1);
}

// Database answers for a page that never polls: the queue keeps the newest
// within 8 MiB, and a detach (by the page or for not polling) empties it.
TEST_F(WebLongPoll, APageThatNeverPollsMakesTheEngineKeepAtMost8MiB) {
  // Time enough for the commands before the page counts as gone, also on
  // a busy machine; the time bound of the statements is not under test.
  server->webServer.options.webUiTimeout = std::chrono::seconds(10);
  server->dbTimeLimit = std::chrono::milliseconds(60000);
  ASSERT_EQ(OpenEngineDatabase(dir + "/zuv.dat"), DatabaseOpenResult::Sound);
  auto queuedBytes = [] {
    std::size_t bytes = 0;
    for (const std::wstring& line : *g_webQueue) bytes += UnitsToUtf8(line).size();
    return bytes;
  };
  // Each answer is a line of 1,000,063 bytes.
  const std::string query = "ZUV_CLIENT_DB%09q%09select+printf('%25.1000000c','x')+as+s";
  for (const bool byTheWatch : {false, true}) {
    SCOPED_TRACE(byTheWatch ? "detached for not polling" : "detached by the page");
    HttpClient c;
    uint32_t session = Attach(c);
    for (int i = 0; i < 12; ++i) {
      ASSERT_EQ(c.Request(Command(session, query)).body, "OK");
      // The statement runs on a thread of its own; the next one waits for
      // its answer.
      ASSERT_TRUE(RunUntil([this] { return !server->databaseWorker.Running(); }, 60000));
      g_ioService.restart();
      g_ioService.poll();
    }
    EXPECT_EQ(g_webQueue->size(), 8u);
    EXPECT_EQ(queuedBytes(), 8u * 1000063);
    EXPECT_LE(queuedBytes(), 8u * 1024 * 1024);
    if (byTheWatch) {
      ASSERT_TRUE(RunUntil([&] { return server->attachment.attached == 0; }, 20000));
    } else {
      EXPECT_EQ(c.Request(Post("/connector/detach", "")).body, "OK");
    }
    EXPECT_TRUE(g_webQueue->empty());
  }
  CloseEngineDatabase();
}

TEST_F(WebLongPoll, ClosedConnectionsAndAServerThatEndsWhileAPollWaits) {
  HttpClient page;
  uint32_t session = Attach(page);
  page.Send(Poll(session));
  EXPECT_TRUE(page.Silent(100));
  // The page goes away while its poll waits; the event that answers it finds
  // a closed peer.
  page.Close();
  server->send_to_ui(L"nobody reads this;");
  RunFor(200);
  EXPECT_TRUE(RunUntil([&] { return server->webServer.OpenCount() == 0; }));

  // A poll still waits when the server is deleted (the fixture's TearDown).
  HttpClient other;
  session = Attach(other);
  other.Send(Poll(session));
  EXPECT_TRUE(other.Silent(100));
  EXPECT_EQ(server->webServer.OpenCount(), 1u);
}

// A poll's body made a slice at a time is the body made whole: lines that
// end at, before and after a slice's end, empty ones, and none.
TEST(PollBody, SlicesMakeTheWholeBody) {
  const std::size_t slice = PollBody::kSliceBytes;
  const std::string mixed = "a b/c<d>e=f%g;\xC3\xA9";
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"", "", ""},
      {std::string(slice, 'x')},
      {std::string(slice - 1, '/'), "z", std::string(slice + 1, ' ')},
      {std::string(3 * slice + 7, '='), "", mixed},
      {mixed, std::string(slice, '<'), mixed},
  };
  for (const std::vector<std::string>& lines : cases) {
    std::string whole;
    std::size_t most = 0;
    for (const std::string& line : lines) {
      AppendUrlEncoded(whole, line);
      whole.push_back('\x01');
      most += 3 * line.size() + 1;
    }
    PollBody body(std::deque<std::string>(lines.begin(), lines.end()));
    EXPECT_EQ(body.MostLength(), most);
    int counts = 1;
    while (!body.Count()) ++counts;
    EXPECT_EQ(body.Length(), whole.size());
    std::string made, piece;
    int slices = 0;
    while (body.NextSlice(piece)) {
      EXPECT_LE(piece.size(), 3 * slice + lines.size());
      made += piece;
      ++slices;
    }
    EXPECT_EQ(made, whole);
    // No call looks at more than one slice of the lines.
    std::size_t bytes = 0;
    for (const std::string& line : lines) bytes += line.size();
    EXPECT_LE(std::size_t(counts), bytes / slice + 1);
    EXPECT_GE(std::size_t(slices), bytes / slice);
  }
}

// Resident memory, in MiB: the peak since the last reset, and now.
long MemoryMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field)) / 1024;
  }
  return -1;
}

// Clients of one LAN address that poll and never read what they asked for,
// each after a database answer of 7 MB was queued: every poll's answer was
// built whole (21 MB here, each byte encoded) and held until its write
// ended, 16 of them 344 MiB. Now the answers not yet written stay within
// 64 MiB: a poll that finds no room takes no lines (they stay queued for a
// later poll), and a write that makes no progress closes its connection,
// after which the page that reads gets the lines.
TEST_F(WebLongPoll, PollsThatAreNeverReadHoldAtMost64MiB) {
  // Long enough for all the polls to come before the first stalled write is
  // given up, also under a sanitizer on a busy machine.
  server->webServer.options.writeTimeout = std::chrono::seconds(8);
  g_config->acceptRemote = 1;
  HttpClient page;
  const uint32_t session = Attach(page);
  // Every byte of it is sent as three.
  const std::size_t lineBytes = 7000000;
  auto bigLine = [&](int i) { return "ZUV_CLIENT_DBRESULT;" + std::to_string(i) + ";" + std::string(lineBytes, '/'); };
  const long before = MemoryMiB("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";

  std::size_t mostUnwritten = 0;
  std::vector<std::unique_ptr<HttpClient>> stalled;
  for (int i = 0; i < 16; ++i) {
    server->send_utf8_to_ui(bigLine(i));
    stalled.push_back(std::make_unique<HttpClient>(kWebPort, "198.18.7.1"));
    int small = 4096;
    setsockopt(stalled.back()->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    stalled.back()->Send(Poll(session));
    // Taken, or left waiting for room.
    RunUntil([] { return g_webQueue->empty(); }, 150);
    mostUnwritten = std::max(mostUnwritten, server->webServer.Unwritten());
  }
  const long peak = MemoryMiB("VmHWM:");
  std::printf(
      "16 polls that are never read: %.1f MiB of answers not yet written at most, resident memory %ld MiB "
      "before, %ld MiB at its peak\n",
      mostUnwritten / 1048576.0, before, peak);
  // AddressSanitizer keeps freed memory resident for a while (its
  // quarantine), and ThreadSanitizer keeps shadow memory of four times each
  // allocation: either would be measured here too.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak - before, 128);
#endif
  // The first polls took their lines; then the room was taken, and the last
  // line waits in the queue.
  EXPECT_LE(mostUnwritten, ::WebServer::kUnwrittenLimit);
  ASSERT_EQ(g_webQueue->size(), 1u);
  EXPECT_EQ(g_webQueue->line(0), bigLine(15));

  // The page polls: it waits for room, which the stalled writes give back
  // when they are closed.
  page.Send(Poll(session));
  HttpAnswer lines = page.Next(20000);
  ASSERT_TRUE(lines.complete);
  EXPECT_EQ(lines.body.size(), bigLine(15).size() + 2 * lineBytes + 1);
  EXPECT_EQ(lines.body.substr(0, 26), "ZUV_CLIENT_DBRESULT;15;%2F");
  EXPECT_TRUE(g_webQueue->empty());
  EXPECT_TRUE(RunUntil([&] { return server->webServer.Unwritten() == 0; }));
}

// The I/O thread's time, measured on its own clock (CPU time, which another
// process on the machine does not add to), between two turns of a handler
// that posts itself again and again: how long the I/O thread was held at
// once. An 8 MB answer to a poll was encoded whole in one handler (the
// tunnel's frames waited meanwhile); now no handler takes more than a small
// share of that.
TEST_F(WebLongPoll, AnAnswerOf8MBHoldsTheIoThreadASliceAtATime) {
  HttpClient page;
  const uint32_t session = Attach(page);
  // Much like a database answer: quotes, commas and blanks.
  std::string line = "ZUV_CLIENT_DBRESULT;big;OK;{ \"rows\": 1, \"row\": [ ";
  while (line.size() < 8000000) line += "{\"name\": \"a b/c<d>=e%f\", \"value\": \"some text\", },";
  auto threadCpu = [] {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  // The work of the old answer alone: the line encoded at once.
  auto start = threadCpu();
  std::string whole;
  AppendUrlEncoded(whole, line);
  const auto encodeWhole = threadCpu() - start;
  const std::size_t expected = whole.size() + 1;
  std::string().swap(whole);

  // The page reads on a thread of its own, so that the I/O thread's time is
  // the engine's only.
  std::atomic<bool> read{false};
  std::size_t got = 0;
  std::thread reader([&] {
    fcntl(page.fd, F_SETFL, fcntl(page.fd, F_GETFL) & ~O_NONBLOCK);
    std::string head;
    char buffer[65536];
    std::size_t length = SIZE_MAX;
    while (got < length) {
      const ssize_t n = recv(page.fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (length == SIZE_MAX) {
        head.append(buffer, std::size_t(n));
        const std::size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        length = std::stoul(head.substr(head.find("Content-length: ") + 16));
        got = head.size() - end - 4;
      } else {
        got += std::size_t(n);
      }
    }
    read = true;
  });

  std::chrono::nanoseconds longest{0};
  std::chrono::steady_clock::duration longestWall{0};
  std::chrono::nanoseconds last{0};
  std::chrono::steady_clock::time_point lastWall;
  int turns = 0;
  bool ticking = true;
  std::function<void()> tick = [&] {
    const auto now = threadCpu();
    const auto wall = std::chrono::steady_clock::now();
    longest = std::max<std::chrono::nanoseconds>(longest, now - last);
    longestWall = std::max(longestWall, wall - lastWall);
    last = now;
    lastWall = wall;
    ++turns;
    if (ticking) boost::asio::post(g_ioService, tick);
  };
  // As the database answer comes to the I/O thread (ui/DatabaseWorker.h).
  boost::asio::post(g_ioService, [&] { server->send_utf8_to_ui(std::move(line)); });
  page.Send(Poll(session));
  last = threadCpu();
  lastWall = std::chrono::steady_clock::now();
  boost::asio::post(g_ioService, tick);
  const bool done = RunUntil([&] { return read.load(); }, 60000);
  ticking = false;
  RunFor(10);
  page.Close();
  reader.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(got, expected);
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf(
      "an 8 MB poll answer: the I/O thread held %.2f ms at most (%.2f ms of wall time), in %d turns; "
      "encoding it whole takes %.1f ms\n",
      ms(longest), ms(longestWall), turns, ms(encodeWhole));
  EXPECT_LT(longest, encodeWhole / 4);
}

}  // namespace
