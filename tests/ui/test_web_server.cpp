// The web server on real sockets: exact answer bytes, keep-alive and
// pipelined requests answered in order, refusals that close the connection,
// the bounds (idle time, head deadline, connection places in all, per
// address and for loopback, and whose place a new connection takes when they
// are all held), Connection: close, Basic authentication, the host,
// same-origin and other-site rules, static files from the archive and the
// development root, and the pages the engine builds itself.
//
// Each test moves its process into a network namespace of its own, so the
// server listens on its real port and nothing reaches the machine's network
// (the place rule's table alone needs no socket).

#include "WebTestKit.h"

#include "app/LocalisedTexts.h"
#include "base/Base64.h"
#include "base/EngineLog.h"

#include <utime.h>

namespace {

using namespace webkit;

const std::string kSource = std::string(ZUV_SOURCE_DIR) + "/tests/fakes/vendor/webui-src/";
// The entry time of every file of the fixture archive.
const char kFixtureTime[] = "Tue, 02 Jan 2024 03:04:06 GMT";

using WebServer = WebServerTest;

TEST_F(WebServer, GoldenAnswers) {
  const std::string page = ReadBytes(kSource + "client.htm");
  const std::string status = "HTTP/1.1 200 OK\r\nServer: Mirel Zuv Engine/7.4.33\r\n";
  HttpClient c;

  // 200 from the archive, with its entry time.
  HttpAnswer ok = c.Request(Get("/client.htm"));
  EXPECT_EQ(ok.raw, status + "Content-type: text/html\r\nLast-Modified: " + kFixtureTime + "\r\n" +
                        Tail(uint32_t(page.size())) + page);

  // 304 for the time of the first answer; on the same connection.
  HttpAnswer same = c.Request(Get("/client.htm", std::string("If-Modified-Since: ") + kFixtureTime + "\r\n"));
  EXPECT_EQ(same.raw, "HTTP/1.1 304 Not Modified\r\nServer: Mirel Zuv Engine/7.4.33\r\n" + Tail(0));

  // 404 for a path nothing serves.
  HttpAnswer missing = c.Request(Get("/nothing.htm"));
  EXPECT_EQ(missing.raw, "HTTP/1.1 404 Not Found\r\nServer: Mirel Zuv Engine/7.4.33\r\nContent-type: text/html\r\n" +
                             Tail(18) + "404 Page Not Found");

  // 401 once a password is set.
  g_config->httpPassword = L"secret";
  HttpAnswer denied = c.Request(Get("/client.htm"));
  const std::string body401 = "<html><head><title>Error</title></head><body><h1>401 Unauthorized</h1></body>";
  ASSERT_EQ(body401.size(), 77u);
  EXPECT_EQ(denied.raw, "HTTP/1.1 401 Unauthorized\r\nServer: Mirel Zuv Engine/7.4.33\r\nContent-type: text/html\r\n" +
                            Tail(77, "WWW-Authenticate: Basic realm=\"Zuv Sylvane\"\r\n") + body401);

  // The connection answered them all and stays open.
  EXPECT_TRUE(c.Silent(100));

  // With the development origin flag every answer names that origin.
  g_config->httpPassword.clear();
  g_config->devCrossOrigin = 1;
  HttpAnswer dev = c.Request(Get("/nothing.htm"));
  EXPECT_EQ(dev.raw,
            "HTTP/1.1 404 Not Found\r\nServer: Mirel Zuv Engine/7.4.33\r\nContent-type: text/html\r\n"
            "Content-length: 18\r\nConnection: Keep-Alive\r\n"
            "Access-Control-Allow-Origin: http://127.0.0.1:1337\r\n"
            "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n" +
                kGuardLines + "\r\n404 Page Not Found");
}

TEST_F(WebServer, PipelinedRequestsAreAnsweredInOrder) {
  const std::string page = ReadBytes(kSource + "client.htm");
  const std::string script = ReadBytes(kSource + "js/zuvUI.js");
  const std::string css = ReadBytes(kSource + "css/zuv.css");
  const std::string all = Get("/client.htm") + Get("/none") + Post("/connector/attach", "a=1") + Get("/js/zuvUI.js") +
                          "HEAD /css/zuv.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + Post("/connector/detach", "");
  // Whole, and cut at a few awkward places (inside a line, inside a body).
  for (std::size_t cut : {std::size_t(0), std::size_t(5), std::size_t(64), all.find("a=1") + 1, all.size() - 3}) {
    SCOPED_TRACE(cut);
    HttpClient c;
    if (cut == 0) {
      c.Send(all);
    } else {
      c.Send(all.substr(0, cut));
      RunFor(30);
      c.Send(all.substr(cut));
    }
    std::vector<HttpAnswer> got;
    for (int i = 0; i < 6; ++i) got.push_back(c.Next());
    ASSERT_TRUE(got[5].complete);
    EXPECT_EQ(got[0].body, page);
    EXPECT_EQ(got[1].status, 404);
    EXPECT_EQ(got[2].status, 200);
    EXPECT_EQ(got[2].body, std::to_string(server->attachment.sessionId));
    EXPECT_EQ(got[3].body, script);
    EXPECT_TRUE(got[3].Has("Content-type: text/javascript"));
    // HEAD is answered like GET, body included.
    EXPECT_EQ(got[4].body, css);
    EXPECT_EQ(got[5].body, "OK");
    EXPECT_TRUE(c.Silent(50));
  }
}

TEST_F(WebServer, MalformedOrOversizedRequestsCloseWithoutAnswer) {
  const std::vector<std::string> requests = {
      "GET / HTTP/1.1\n\r\n",
      "GET / HTTP/1.1\r\nX-A: b\r\n folded\r\n\r\n",
      "GET / HTTP/1.1\r\nX-A: b\tc\r\n\r\n",
      "GET /" + std::string(HttpRequestParser::kLineLimit, 'a') + " HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nX-A: " + std::string(HttpRequestParser::kLineLimit, 'v') + "\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(HttpRequestParser::kBodyLimit + 1) + "\r\n\r\n",
  };
  for (const std::string& r : requests) {
    SCOPED_TRACE(r.substr(0, 40));
    HttpClient c;
    c.Send(r);
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(c.pending, "");
  }
  // A good request before a bad one is answered; the bad one closes.
  HttpClient c;
  c.Send(Get("/none") + "BAD\x01");
  EXPECT_EQ(c.Next().status, 404);
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(server->webServer.OpenCount(), 0u);
}

TEST_F(WebServer, TargetsNoRouteServes) {
  HttpClient c;
  for (std::string target : {"?x=1", "", "/avatar", "/avatar?id=abc", "/api/v1/GetStatus", "/api/v2/isalive",
                             "/scripts/locale.js.map", "/a%20b.htm", "/client.htm/"}) {
    SCOPED_TRACE(target);
    HttpAnswer a = c.Request("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 Page Not Found");
  }
  // The settings save takes POST only.
  EXPECT_EQ(c.Request(Get("/connector/saveconfig")).raw,
            "HTTP/1.1 405 Method Not Allowed\r\nServer: Mirel Zuv Engine/7.4.33\r\nContent-type: text/html\r\n" +
                Tail(22, "Allow: POST\r\n") + "405 Method Not Allowed");
  // A POST saves (here a form without settings) and ends the process: no
  // answer, the connection closes.
  c.Send(Post("/connector/saveconfig", "x=1"));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(c.pending, "");
  EXPECT_EQ(g_endedWith, std::vector<int>{0});
}

TEST_F(WebServer, UpdateInProgressAnswersEveryRequest) {
  g_config->webUiUpdateNeeded = 1;
  g_config->httpPassword = L"secret";
  HttpClient c;
  for (std::string target : {"/", "/connector/attach", "/nothing", "?"}) {
    HttpAnswer a = c.Request(Get(target, "Origin: http://elsewhere.example\r\n"));
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.Has("Content-type: text/html"));
    EXPECT_EQ(a.body, "Please wait, updating...");
  }
  EXPECT_EQ(server->attachment.attached, 0);
}

TEST_F(WebServer, IdleConnectionsAreClosed) {
  server->webServer.options.idleTimeout = std::chrono::milliseconds(300);
  HttpClient silent;
  HttpClient half;
  half.Send("GET /client.htm HTTP/1.1\r\nHo");
  HttpClient served;
  EXPECT_EQ(served.Request(Get("/client.htm")).status, 200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.WaitClosed(3000));
  EXPECT_TRUE(half.WaitClosed(3000));
  EXPECT_TRUE(served.WaitClosed(3000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(half.pending, "");

  // A connection in use is not idle: requests every 100 ms keep it.
  HttpClient busy;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(busy.Request(Get("/none")).status, 404) << i;
    RunFor(100);
  }
}

TEST_F(WebServer, APeerThatStopsReadingAnAnswerIsClosed) {
  server->webServer.options.idleTimeout = std::chrono::milliseconds(400);
  // An answer far larger than what the socket buffers hold.
  WriteBytes(dir + "/webui.zip", ZipBytes({Stored("big.htm", std::string(24 * 1024 * 1024, 'x'))}));
  HttpClient reader;
  int small = 4096;
  setsockopt(reader.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  reader.Send(Get("/big.htm"));
  ASSERT_TRUE(RunUntil([&] { return server->webServer.OpenCount() == 1; }));
  EXPECT_TRUE(RunUntil([&] { return server->webServer.OpenCount() == 0; }, 5000));
  // The server goes on serving others.
  HttpClient other;
  EXPECT_EQ(other.Request(Get("/none")).status, 404);
}

// The clients whose connection the server has closed (a displaced one reads
// to the end of its stream).
std::size_t ClosedCount(const std::vector<std::unique_ptr<HttpClient>>& clients) {
  std::size_t closed = 0;
  for (const auto& client : clients) {
    client->Pump();
    closed += client->peerClosed ? 1 : 0;
  }
  return closed;
}

TEST_F(WebServer, ConnectionLimit) {
  // This machine has the common places and its own beyond them.
  const std::size_t places = ::WebServer::kConnectionLimit + ::WebServer::kLoopbackPlaces;
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (std::size_t i = 0; i < places; ++i) {
    clients.push_back(std::make_unique<HttpClient>());
    ASSERT_EQ(clients.back()->Request(Get("/none")).status, 404) << i;
  }
  EXPECT_EQ(server->webServer.OpenCount(), places);
  // The table is full: the next connection takes the place of the one whose
  // last served request is the oldest.
  HttpClient extra;
  EXPECT_EQ(extra.Request(Get("/none")).status, 404);
  EXPECT_TRUE(clients.front()->WaitClosed());
  EXPECT_EQ(clients.front()->pending, "");
  EXPECT_EQ(server->webServer.OpenCount(), places);

  // Once one closes, a new connection is served and takes nobody's place.
  clients.back()->Close();
  ASSERT_TRUE(RunUntil([&] { return server->webServer.OpenCount() < places; }));
  HttpClient next;
  EXPECT_EQ(next.Request(Get("/none")).status, 404);
  // The displaced one and the one that closed.
  EXPECT_EQ(ClosedCount(clients), 2u);
  // Every other connection still works.
  EXPECT_EQ(clients[1]->Request(Get("/none")).status, 404);
  EXPECT_EQ(clients[places - 2]->Request(Get("/none")).status, 404);
}

// A connection that gives up its place in the middle of a request still has
// its read and its request deadline pending: when they complete, after the
// close, they find it closed and touch no other connection's place.
TEST_F(WebServer, ADisplacedConnectionsPendingCompletionsFindItClosed) {
  server->webServer.options.requestTimeout = std::chrono::milliseconds(1000);
  const std::size_t places = ::WebServer::kConnectionLimit + ::WebServer::kLoopbackPlaces;
  std::vector<std::unique_ptr<HttpClient>> served;
  while (served.size() + 1 < places) {
    served.push_back(std::make_unique<HttpClient>());
    ASSERT_EQ(served.back()->Request(Get("/none")).status, 404) << served.size();
  }
  // The only connection never served: half a request head.
  HttpClient half;
  half.Send("GET /none HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  ASSERT_TRUE(RunUntil([&] { return server->webServer.OpenCount() == places; }));

  HttpClient newcomer;
  EXPECT_EQ(newcomer.Request(Get("/none")).status, 404);
  EXPECT_TRUE(half.WaitClosed(2000));
  EXPECT_EQ(half.pending, "");
  // Past the request deadline the displaced connection had.
  RunFor(1500);
  EXPECT_EQ(server->webServer.OpenCount(), places);
  EXPECT_EQ(ClosedCount(served), 0u);
  EXPECT_EQ(newcomer.Request(Get("/none")).status, 404);
  EXPECT_EQ(served.front()->Request(Get("/none")).status, 404);
}

TEST_F(WebServer, AFullTableGivesUpTheConnectionLongestWithoutAServedRequest) {
  const std::size_t places = ::WebServer::kConnectionLimit + ::WebServer::kLoopbackPlaces;
  // An answer far larger than what the socket buffers hold.
  WriteBytes(dir + "/webui.zip", ZipBytes({Stored("big.htm", std::string(24 * 1024 * 1024, 'x'))}));
  // The two oldest requests: a poll that waits for events and an answer
  // that its reader does not take.
  HttpClient polling;
  ASSERT_EQ(polling.Request(Post("/connector/attach", "")).body, "2");
  polling.Send(Get("/connector/poll?sessionid=2"));
  HttpClient writing;
  int small = 4096;
  setsockopt(writing.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  writing.Send(Get("/big.htm"));
  ASSERT_TRUE(RunUntil([&] {
    writing.Pump();
    return !writing.pending.empty();
  }));
  // Then connections served in turn, and the newest three with no request.
  const std::size_t unserved = 3;
  std::vector<std::unique_ptr<HttpClient>> served;
  while (served.size() + unserved + 2 < places) {
    served.push_back(std::make_unique<HttpClient>());
    ASSERT_EQ(served.back()->Request(Get("/none")).status, 404) << served.size();
  }
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (std::size_t i = 0; i < unserved; ++i) {
    idle.push_back(std::make_unique<HttpClient>());
    ASSERT_TRUE(RunUntil([&] { return server->webServer.OpenCount() == places - unserved + i + 1; }));
  }

  // Those that never had a request served go first, oldest first; then the
  // one whose last served request is the oldest, passing over the poll and
  // the answer being written.
  std::vector<std::unique_ptr<HttpClient>> newcomers;
  for (std::size_t i = 0; i < unserved + 2; ++i) {
    SCOPED_TRACE(i);
    newcomers.push_back(std::make_unique<HttpClient>());
    EXPECT_EQ(newcomers.back()->Request(Get("/none")).status, 404);
    HttpClient& displaced = i < unserved ? *idle[i] : *served[i - unserved];
    EXPECT_TRUE(displaced.WaitClosed(2000));
    EXPECT_EQ(ClosedCount(idle) + ClosedCount(served), i + 1);
  }
  EXPECT_EQ(server->webServer.OpenCount(), places);
  EXPECT_TRUE(polling.Silent(100));
  writing.Pump();
  EXPECT_FALSE(writing.peerClosed);
  // The poll is still there to be answered.
  server->send_to_ui(L"ZUV_CLIENT_EVENT;");
  HttpAnswer event = polling.Next();
  EXPECT_EQ(event.status, 200);
  EXPECT_EQ(event.body, "ZUV_CLIENT_EVENT;\x01");
}

TEST_F(WebServer, AHostWithFourAddressesCannotKeepTheOwnerOut) {
  // One computer of the network with four addresses holds every common
  // place, each connection kept by requests that the password refuses.
  g_config->acceptRemote = 1;
  g_config->httpPassword = L"secret";
  const std::vector<const char*> attacker = {"198.18.7.1", "198.18.7.2", "198.18.7.3", "198.18.7.4"};
  ASSERT_EQ(std::system("ip addr add 198.18.7.2/32 dev lo && ip addr add 198.18.7.3/32 dev lo && "
                        "ip addr add 198.18.7.4/32 dev lo && ip addr add 198.18.7.5/32 dev lo"),
            0);
  std::vector<std::unique_ptr<HttpClient>> held;
  for (const char* address : attacker) {
    for (std::size_t i = 0; i < ::WebServer::kAddressLimit; ++i) {
      held.push_back(std::make_unique<HttpClient>(kWebPort, address));
      ASSERT_EQ(held.back()->Request(Get("/api/v1/isalive")).status, 401) << address << " " << i;
    }
  }
  ASSERT_EQ(server->webServer.OpenCount(), ::WebServer::kConnectionLimit);
  for (auto& client : held) ASSERT_EQ(client->Request(Get("/api/v1/isalive")).status, 401);

  // The owner, from a fifth address and from this machine, with the password.
  HttpClient lan(kWebPort, "198.18.7.5");
  HttpAnswer fromLan = lan.Request(Get("/api/v1/isalive", Basic("owner:secret")), 2000);
  EXPECT_EQ(fromLan.status, 200);
  EXPECT_EQ(fromLan.body, "OK\n");
  HttpClient local;
  EXPECT_EQ(local.Request(Get("/api/v1/isalive", Basic("owner:secret")), 2000).status, 200);
  // The LAN connection took one of the attacker's places; this machine's
  // its own.
  ASSERT_TRUE(RunUntil([&] { return ClosedCount(held) == 1; }, 2000));

  // The attacker comes back on the address that lost a place: it takes
  // another of its own places, not the owner's.
  std::size_t lost = 0;
  while (!held[lost]->peerClosed) ++lost;
  HttpClient again(kWebPort, attacker[lost / ::WebServer::kAddressLimit]);
  EXPECT_EQ(again.Request(Get("/api/v1/isalive")).status, 401);
  EXPECT_TRUE(RunUntil([&] { return ClosedCount(held) == 2; }, 2000));
  EXPECT_EQ(lan.Request(Get("/api/v1/isalive", Basic("owner:secret")), 2000).status, 200);
  EXPECT_EQ(local.Request(Get("/api/v1/isalive", Basic("owner:secret")), 2000).status, 200);
}

using HolderList = std::vector<WebPlaceHolder>;

// `others` holders from the network, then `loopback` from this machine,
// each accepted and served in turn a second after the one before.
HolderList Holders(std::size_t others, std::size_t loopback, SteadyTime start) {
  HolderList holders;
  for (std::size_t i = 0; i < others + loopback; ++i) {
    holders.push_back({i >= others, false, start + std::chrono::seconds(i), uint64_t(i + 1)});
  }
  return holders;
}

TEST(WebPlaceRule, WhichPlaceANewConnectionTakes) {
  const std::size_t common = ::WebServer::kConnectionLimit;
  const std::size_t own = ::WebServer::kLoopbackPlaces;
  auto never = [](std::vector<std::size_t> which) {
    return [which](HolderList& h) {
      for (std::size_t i : which) h[i].lastServed.reset();
    };
  };
  auto busy = [](std::size_t from, std::size_t to) {
    return [from, to](HolderList& h) {
      for (std::size_t i = from; i < to; ++i) h[i].busy = true;
    };
  };
  struct Case {
    const char* name;
    std::size_t others, loopback;
    std::function<void(HolderList&)> change;
    bool fromLoopback;
    bool admitted;
    std::optional<std::size_t> displaced;
  };
  const std::vector<Case> cases = {
      {"a common place is free", common - 1, 0, nullptr, false, true, std::nullopt},
      {"full: the one served longest ago", common, 0, nullptr, false, true, 0},
      {"never served goes before served", common, 0, never({40}), false, true, 40},
      {"between never served, the one accepted first", common, 0,
       [](HolderList& h) {
         h[10].lastServed.reset();
         h[40].lastServed.reset();
         h[40].order = 0;
       },
       false, true, 40},
      {"one writing or polling keeps its place", common, 0, busy(0, 2), false, true, 2},
      {"every place busy: refused", common, 0, busy(0, common), false, false, std::nullopt},
      {"from loopback: its own places", common, 0, busy(0, common), true, true, std::nullopt},
      {"from loopback, its own places taken: the stalest of all", common, own, never({common + 3}), true, true,
       common + 3},
      {"from loopback, everything served: the stalest of all", common, own, nullptr, true, true, 0},
      {"from the network: loopback in its own places stays", common, own, never({common + 3}), false, true, 0},
      {"from the network: nothing but loopback in its own places idle", common, own, busy(0, common), false, false,
       std::nullopt},
      {"from the network: loopback beyond its own places may go", common - 4, own + 4, never({common + 1}), false, true,
       common + 1},
      {"from the network: loopback spilled, the rest busy", common - 4, own + 4, busy(0, common - 4), false, true,
       common - 4},
  };
  const SteadyTime start = std::chrono::steady_clock::now();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HolderList holders = Holders(k.others, k.loopback, start);
    if (k.change) k.change(holders);
    const WebPlace place = ::WebServer::ChoosePlace(holders, k.fromLoopback);
    EXPECT_EQ(place.admitted, k.admitted);
    EXPECT_EQ(place.displaced, k.displaced);
  }
}

TEST_F(WebServer, OneAddressHoldsAtMostSixteenConnections) {
  // Another computer of the network (the test's second address) may hold a
  // quarter of the connections; the user's own browser still gets in.
  g_config->acceptRemote = 1;
  std::vector<std::unique_ptr<HttpClient>> lan;
  for (std::size_t i = 0; i < ::WebServer::kAddressLimit; ++i) {
    lan.push_back(std::make_unique<HttpClient>(kWebPort, "198.18.7.1"));
    ASSERT_EQ(lan.back()->Request(Get("/none")).status, 404) << i;
  }
  HttpClient seventeenth(kWebPort, "198.18.7.1");
  seventeenth.Send(Get("/none"));
  EXPECT_TRUE(seventeenth.WaitClosed(2000));
  EXPECT_EQ(seventeenth.pending, "");
  EXPECT_EQ(server->webServer.OpenCount(), ::WebServer::kAddressLimit);

  HttpClient own;
  EXPECT_EQ(own.Request(Get("/none")).status, 404);

  // A slot of that address that is given back can be taken again.
  lan.front()->Close();
  ASSERT_TRUE(RunUntil([&] { return server->webServer.OpenCount() == ::WebServer::kAddressLimit; }));
  HttpClient again(kWebPort, "198.18.7.1");
  EXPECT_EQ(again.Request(Get("/none")).status, 404);
  EXPECT_EQ(lan.back()->Request(Get("/none")).status, 404);
}

TEST_F(WebServer, ARequestMustBeCompleteWithinItsDeadline) {
  server->webServer.options.requestTimeout = std::chrono::milliseconds(400);
  // Every byte restarts the idle time; the request deadline runs from the
  // first byte to the last, head and body alike.
  struct Case {
    const char* name;
    std::string start;
    std::string trickle;  // a piece every 100 ms
  };
  const std::vector<Case> cases = {
      {"a head a line at a time", "GET /client.htm HTTP/1.1\r\n", "X-Line: x\r\n"},
      {"a body a byte at a time", "POST /none HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n", "b"},
      {"a GET's body a byte at a time", "GET /none HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n", "b"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HttpClient slow;
    slow.Send(k.start);
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (int i = 0; i < 30 && !closed; ++i) {
      slow.Send(k.trickle);
      closed = slow.WaitClosed(100);
    }
    EXPECT_TRUE(closed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_EQ(slow.pending, "");
  }

  // A request that is complete in time is answered; the connection may wait
  // between requests (the idle time), and the next request has a deadline of
  // its own.
  HttpClient patient;
  patient.Send("POST /none HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 6\r\n\r\n");
  for (char c : std::string("abcde")) {
    patient.Send(std::string(1, c));
    EXPECT_TRUE(patient.Silent(50));
  }
  patient.Send("f");
  EXPECT_EQ(patient.Next().status, 404);
  EXPECT_TRUE(patient.Silent(600));
  patient.Send("GET /none HTTP/1.1\r\n");
  RunFor(200);
  EXPECT_EQ(patient.Request("Host: 127.0.0.1\r\n\r\n").status, 404);
  EXPECT_TRUE(patient.Silent(600));
}

TEST_F(WebServer, RequestsWhoseBodysEndIsUnknownAreRefusedAndClosed) {
  // Each is followed by what would be a second request; it must not be
  // answered (nor attach anything).
  const std::string next = Post("/connector/attach", "");
  struct Case {
    std::string head;
    std::string body;  // also the status line's number and text
  };
  const std::vector<Case> cases = {
      {"POST /connector/command HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       "501 Not Implemented"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\ntransfer-encoding: identity\r\nContent-Length: 0\r\n\r\n",
       "501 Not Implemented"},
      {"POST /none HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n", "400 Bad Request"},
      {"POST /none HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9\r\nContent-Length: 2\r\n\r\nab", "400 Bad Request"},
      {"POST /none HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: +5\r\n\r\nhello", "400 Bad Request"},
      {"POST /none HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\nabc", "400 Bad Request"},
      {"POST /none HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ten\r\n\r\nabc", "400 Bad Request"},
      // Even where the Host would be refused.
      {"POST / HTTP/1.1\r\nHost: rebind.test\r\nTransfer-Encoding: chunked\r\n\r\n", "501 Not Implemented"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.head);
    HttpClient c;
    c.Send(k.head + next);
    HttpAnswer a = c.Next();
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.head.substr(0, a.head.find("\r\n")), "HTTP/1.1 " + k.body);
    EXPECT_EQ(a.body, k.body);
    EXPECT_TRUE(a.Has("Connection: close")) << a.head;
    EXPECT_TRUE(c.WaitClosed(2000));
    EXPECT_EQ(c.pending, "");
  }
  EXPECT_EQ(server->attachment.attached, 0);
  EXPECT_EQ(server->attachment.sessionId, 1u);
}

TEST_F(WebServer, ConnectionCloseIsHonoured) {
  struct Case {
    std::string version;
    std::string connection;  // the header line, or ""
    bool closes;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1", "", false},
      {"HTTP/1.1", "Connection: keep-alive\r\n", false},
      {"HTTP/1.1", "Connection: close\r\n", true},
      {"HTTP/1.1", "connection: Upgrade, CLOSE\r\n", true},
      {"HTTP/1.0", "", true},
      {"HTTP/1.0", "Connection: Keep-Alive\r\n", false},
      {"HTTP/1.0", "Connection: keep-alive, close\r\n", true},
      {"HTTP/2.0", "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.version + " " + k.connection);
    HttpClient c;
    // A second request right behind the first: not answered when the first
    // closes the connection.
    c.Send("GET /client.htm " + k.version + "\r\nHost: 127.0.0.1\r\n" + k.connection + "\r\n" + Get("/none"));
    HttpAnswer a = c.Next();
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.Has(k.closes ? "Connection: close" : "Connection: Keep-Alive")) << a.head;
    if (k.closes) {
      EXPECT_TRUE(c.WaitClosed(2000));
      EXPECT_EQ(c.pending, "");
    } else {
      EXPECT_EQ(c.Next().status, 404);
      EXPECT_TRUE(c.Silent(100));
    }
  }

  // A long poll answered later closes after its answer too.
  HttpClient page;
  const std::string session = page.Request(Post("/connector/attach", "")).body;
  ASSERT_EQ(session, std::to_string(server->attachment.sessionId));
  page.Send(Get("/connector/poll?sessionid=" + session, "Connection: close\r\n"));
  EXPECT_TRUE(page.Silent(100));
  server->send_to_ui(L"ZUV_CLIENT_STATUS;x;");
  HttpAnswer polled = page.Next();
  EXPECT_EQ(polled.body, "ZUV_CLIENT_STATUS;x;\x01");
  EXPECT_TRUE(polled.Has("Connection: close"));
  EXPECT_TRUE(page.WaitClosed(2000));
}

TEST_F(WebServer, ABodyIsNeverReadAsTheNextRequest) {
  // The body looks like a request: read as one it would detach the page.
  const std::string smuggled = "GET /connector/detach HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string length = std::to_string(smuggled.size());
  for (const std::string& head : {
           // A length in any letter case.
           "POST /none HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-length: " + length + "\r\n\r\n",
           // A GET's length too.
           "GET /none HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + length + "\r\n\r\n",
       }) {
    SCOPED_TRACE(head);
    HttpClient page;
    ASSERT_EQ(page.Request(Post("/connector/attach", "")).status, 200);
    HttpClient c;
    c.Send(head + smuggled + Get("/client.htm"));
    EXPECT_EQ(c.Next().status, 404);
    HttpAnswer next = c.Next();
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, ReadBytes(kSource + "client.htm"));
    EXPECT_TRUE(c.Silent(100));
    EXPECT_EQ(server->attachment.attached, 1);
  }
}

TEST_F(WebServer, OnlyRequestsNamingThisEngineAreServed) {
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  const std::string own = name;
  std::string upper = own;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  const std::string port = std::to_string(kWebPort);
  struct Case {
    std::string hostLines;
    bool served;
  };
  const std::vector<Case> cases = {
      {"Host: 127.0.0.1:" + port + "\r\n", true},
      {"Host: 127.0.0.1\r\n", true},
      {"Host: 198.18.7.1:" + port + "\r\n", true},
      {"Host: [::1]:" + port + "\r\n", true},
      {"Host: [::1]\r\n", true},
      {"Host: localhost\r\n", true},
      {"host: LocalHost:1\r\n", true},
      {"Host: " + own + ":" + port + "\r\n", true},
      {"Host: " + upper + ".local\r\n", true},
      {"Host: " + own + ".LOCAL:" + port + "\r\n", true},
      // A web site's name pointed at this machine, and names that merely
      // start like one of the engine's.
      {"Host: rebind.test:" + port + "\r\n", false},
      {"Host: rebind.test\r\n", false},
      {"Host: localhost.rebind.test\r\n", false},
      {"Host: 127.0.0.1.rebind.test\r\n", false},
      {"Host: " + own + ".rebind.test\r\n", false},
      {"Host: " + own + ".local.rebind.test\r\n", false},
      // No Host, an empty one, two of them, ports and brackets that are no
      // such thing.
      {"", false},
      {"Host: \r\n", false},
      {"Host: 127.0.0.1\r\nHost: rebind.test\r\n", false},
      {"Host: 127.0.0.1:65536\r\n", false},
      {"Host: 127.0.0.1:\r\n", false},
      {"Host: 127.0.0.1:80:80\r\n", false},
      {"Host: localhost:x\r\n", false},
      {"Host: [::1\r\n", false},
      {"Host: [rebind.test]\r\n", false},
      {"Host: ::1\r\n", false},
  };
  const std::string refusal =
      "403 Forbidden: open the engine at its address, such as http://127.0.0.1:" + std::to_string(kWebPort) + "/";
  g_config->webUiPort = kWebPort;
  HttpClient c;
  uint32_t attaches = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.hostLines);
    for (const std::string target : {"/connector/attach", "/client.htm", "/api/v1/isalive"}) {
      // As the engine's own page sends it: a name that is not loopback
      // needs that proof on the routes that act.
      HttpAnswer a = c.Request("POST " + target + " HTTP/1.1\r\n" + k.hostLines +
                               "Sec-Fetch-Site: same-origin\r\nContent-Length: 0\r\n\r\n");
      EXPECT_EQ(a.status, k.served ? 200 : 403) << target;
      if (!k.served) {
        EXPECT_EQ(a.body, refusal);
      }
    }
    if (k.served) ++attaches;
  }
  // The refused attaches did nothing.
  EXPECT_EQ(server->attachment.sessionId, 1u + attaches);

  // Not even the update notice goes to another name.
  g_config->webUiUpdateNeeded = 1;
  EXPECT_EQ(c.Request("GET / HTTP/1.1\r\nHost: rebind.test\r\n\r\n").status, 403);
  EXPECT_EQ(c.Request("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n").body, "Please wait, updating...");
}

TEST_F(WebServer, RequestsThatTheBrowserMarksAsFromAnotherSiteAreRefused) {
  struct Case {
    std::string method;
    std::string target;
    std::string site;  // the Sec-Fetch-Site value, "" for none
    int status;
  };
  const std::vector<Case> cases = {
      {"POST", "/connector/attach", "", 200},
      {"POST", "/connector/attach", "same-origin", 200},
      {"POST", "/connector/attach", "none", 200},
      {"POST", "/connector/attach", "cross-site", 403},
      {"POST", "/connector/attach", "same-site", 403},
      {"GET", "/connector/attach", "Cross-Site", 403},
      {"GET", "/connector/detach", "cross-site", 403},
      {"GET", "/connector/getconfig", "cross-site", 403},
      {"GET", "/connector/getconfig", "same-origin", 200},
      {"POST", "/connector/saveconfig", "cross-site", 403},
      {"GET", "/connector/poll?sessionid=1", "same-site", 403},
      {"GET", "/api/v1/setvector?vector=X", "cross-site", 403},
      {"GET", "/api/v1/getstatus", "cross-site", 403},
      {"GET", "/api/v1/isalive", "same-site", 403},
      {"GET", "/api/v1/isalive", "none", 200},
      // A link from another site may open the web UI itself.
      {"GET", "/client.htm", "cross-site", 200},
      {"GET", "/scripts/locale.js", "cross-site", 200},
  };
  HttpClient c;
  uint32_t attaches = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target + " " + k.site);
    std::string headers = k.site.empty() ? std::string() : "Sec-Fetch-Site: " + k.site + "\r\n";
    HttpAnswer a = c.Request(k.method == "POST" ? Post(k.target, "", headers) : Get(k.target, headers));
    EXPECT_EQ(a.status, k.status);
    if (k.status == 403) {
      EXPECT_EQ(a.body, "403 Forbidden");
    }
    if (k.target == "/connector/attach" && k.status == 200) ++attaches;
  }
  EXPECT_EQ(server->attachment.sessionId, 1u + attaches);
  EXPECT_TRUE(g_endedWith.empty());

  // The development server's page (another port of the same site) is let
  // through when the engine names its origin, and nothing else is.
  const std::string sameSite = "Sec-Fetch-Site: same-site\r\n";
  g_config->devCrossOrigin = 1;
  EXPECT_EQ(c.Request(Post("/connector/attach", "", sameSite + "Origin: http://127.0.0.1:1337\r\n")).status, 200);
  EXPECT_EQ(c.Request(Post("/connector/attach", "", sameSite)).status, 403);
  EXPECT_EQ(
      c.Request(Post("/connector/attach", "", "Sec-Fetch-Site: cross-site\r\nOrigin: http://evil.example\r\n")).status,
      403);
  g_config->devCrossOrigin = 0;
  EXPECT_EQ(c.Request(Post("/connector/attach", "", sameSite + "Origin: http://127.0.0.1:1337\r\n")).status, 403);
}

TEST_F(WebServer, BasicAuthentication) {
  struct Case {
    const wchar_t* password;
    std::string header;
    int status;
  };
  const std::vector<Case> cases = {
      {L"", "", 200},
      {L"", Basic("any:thing"), 200},
      {L"secret", "", 401},
      {L"secret", "Authorization: Basic\r\n", 401},
      {L"secret", "Authorization: Basic \r\n", 401},
      {L"secret", Basic("user:secret"), 200},
      {L"secret", Basic(":secret"), 200},
      {L"secret", Basic("user:wrong"), 401},
      {L"secret", Basic("user:Secret"), 401},
      {L"secret", Basic("usersecret"), 401},
      {L"secret", Basic("user:secret:"), 401},
      {L"secret", Basic("secret"), 401},
      {L"secret", "Authorization: basic " + Base64Encode("user:secret") + "\r\n", 401},
      {L"secret", "Authorization: Bearer " + Base64Encode("user:secret") + "\r\n", 401},
      {L"secret", "Authorization: Basic !!!!\r\n", 401},
      // The password is everything after the first ':'.
      {L"pa:ss", Basic("user:pa:ss"), 200},
      {L"pa:ss", Basic("user:pa"), 401},
      {L"pa:ss", Basic("user:ss"), 401},
      {L"\u00E9t\u00E9", Basic("u:\xE9t\xE9"), 200},
  };
  HttpClient c;
  for (const Case& k : cases) {
    SCOPED_TRACE(ToNarrow(k.password) + " / " + k.header);
    g_config->httpPassword = k.password;
    HttpAnswer a = c.Request(Get("/client.htm", k.header));
    EXPECT_EQ(a.status, k.status);
    if (k.status == 401) {
      EXPECT_TRUE(a.Has("WWW-Authenticate: Basic realm=\"Zuv Sylvane\""));
    }
  }
  // Refused requests change nothing: an attach without credentials does not
  // attach.
  g_config->httpPassword = L"secret";
  EXPECT_EQ(c.Request(Post("/connector/attach", "")).status, 401);
  EXPECT_EQ(server->attachment.attached, 0);
  EXPECT_EQ(c.Request(Post("/connector/attach", "", Basic("u:secret"))).status, 200);
  EXPECT_EQ(server->attachment.attached, 1);
}

TEST_F(WebServer, CrossSiteRequestsAreRefused) {
  const std::string self = "127.0.0.1:" + std::to_string(kWebPort);
  struct Case {
    std::string request;
    int status;
  };
  auto with = [](const std::string& method, const std::string& target, const std::string& headers) {
    return method + " " + target + " HTTP/1.1\r\n" + headers + (method == "POST" ? "Content-Length: 0\r\n" : "") +
           "\r\n";
  };
  const std::string host = "Host: " + self + "\r\n";
  const std::vector<Case> cases = {
      {with("POST", "/connector/attach", host), 200},
      {with("POST", "/connector/attach", host + "Origin: http://" + self + "\r\n"), 200},
      {with("POST", "/connector/attach", host + "Origin: HTTP://" + self + "\r\n"), 200},
      {with("POST", "/connector/attach",
            "Host: LocalHost:" + std::to_string(kWebPort) + "\r\nOrigin: http://localhost:" + std::to_string(kWebPort) +
                "\r\n"),
       200},
      {with("POST", "/connector/attach", "Host: localhost\r\nOrigin: http://localhost:80\r\n"), 200},
      {with("POST", "/connector/attach", host + "Origin: http://evil.example\r\n"), 403},
      {with("POST", "/connector/attach", host + "origin: http://evil.example\r\n"), 403},
      {with("POST", "/connector/attach", host + "Origin: http://127.0.0.1\r\n"), 403},
      {with("POST", "/connector/attach", host + "Origin: http://127.0.0.1:1\r\n"), 403},
      {with("POST", "/connector/attach", host + "Origin: https://127.0.0.1\r\n"), 403},
      {with("POST", "/connector/attach", host + "Origin: null\r\n"), 403},
      {with("POST", "/connector/attach", host + "Origin: \r\n"), 403},
      {with("POST", "/connector/attach", host + "Origin: http://" + self + "/x\r\n"), 403},
      {with("POST", "/connector/attach", host + "Origin: http://evil@" + self + "\r\n"), 403},
      {with("POST", "/connector/attach", host + "Origin: http://127.0.0.1:1337\r\n"), 403},
      {with("GET", "/connector/detach", host + "Origin: http://evil.example\r\n"), 403},
      {with("GET", "/connector/poll?sessionid=1", host + "Origin: http://evil.example\r\n"), 403},
      {with("POST", "/connector/command", host + "Origin: http://evil.example\r\n"), 403},
      {with("POST", "/connector/saveconfig", host + "Origin: http://evil.example\r\n"), 403},
      {with("GET", "/connector/anything", host + "Origin: http://evil.example\r\n"), 403},
      {with("GET", "/api/v1/setvector?vector=a", host + "Origin: http://evil.example\r\n"), 403},
      {with("GET", "/api/v1/setvectorX?vector=a", host + "Origin: http://evil.example\r\n"), 403},
      // Pages and the other API paths do not act for the page.
      {with("GET", "/api/v1/getstatus", host + "Origin: http://evil.example\r\n"), 200},
      {with("GET", "/client.htm", host + "Origin: http://evil.example\r\n"), 200},
      {with("GET", "/scripts/locale.js", host + "Origin: http://evil.example\r\n"), 200},
  };
  HttpClient c;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    HttpAnswer a = c.Request(k.request);
    EXPECT_EQ(a.status, k.status);
    if (k.status == 403) {
      EXPECT_EQ(a.body, "403 Forbidden");
      EXPECT_EQ(a.head.substr(0, a.head.find("\r\n")), "HTTP/1.1 403 Forbidden");
    }
  }
  // Refused attaches attached nothing; the accepted ones did.
  EXPECT_EQ(server->attachment.sessionId, 1u + 5u);

  // The development server's origin is let through when the engine names it.
  g_config->devCrossOrigin = 1;
  EXPECT_EQ(c.Request(with("POST", "/connector/attach", host + "Origin: http://127.0.0.1:1337\r\n")).status, 200);
  EXPECT_EQ(c.Request(with("POST", "/connector/attach", host + "Origin: http://evil.example\r\n")).status, 403);
}

// ---- static files -----------------------------------------------------------

TEST_F(WebServer, ArchiveFilesAndContentTypes) {
  std::vector<ZipEntry> files;
  for (const char* name : {"x.gif", "x.jpg", "x.jpeg", "x.png", "x.htm", "x.html", "x.css", "x.js", "x.xml", "x.txt",
                           "x.GIF", "js/app.JS", "dir.d/readme", "LICENSE", "a b.htm", "client.htm"}) {
    files.push_back(Stored(name, std::string("content of ") + name));
  }
  ZipEntry late = Stored("late.htm", "late");
  late.dosDate = DosDate(2000, 2, 29);
  late.dosTime = DosTime(23, 59, 30);  // 23:59:60, in two-second steps
  files.push_back(late);
  WriteBytes(dir + "/webui.zip", ZipBytes(files));

  struct Case {
    std::string target;
    std::string type;  // "" for no Content-type line
  };
  const std::vector<Case> cases = {
      {"/x.gif", "image/gif"},
      {"/x.jpg", "image/jpeg"},
      {"/x.jpeg", "image/jpeg"},
      {"/x.png", "image/png"},
      {"/x.htm", "text/html"},
      {"/x.html", "text/html"},
      {"/x.css", "text/css"},
      {"/x.js", "text/javascript"},
      {"/x.xml", "text/xml"},
      {"/x.txt", "text/unknown"},
      {"/x.GIF", "text/unknown"},
      {"/js/app.JS", "text/unknown"},
      {"/dir.d/readme", "text/unknown"},
      {"/LICENSE", ""},
      {"/", "text/html"},
      {"/x.gif?v=2", "image/gif"},
  };
  HttpClient c;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    HttpAnswer a = c.Request(Get(k.target));
    ASSERT_EQ(a.status, 200);
    std::string name = k.target == "/" ? "client.htm" : k.target.substr(1, k.target.find('?') - 1);
    EXPECT_EQ(a.body, "content of " + name);
    if (k.type.empty()) {
      EXPECT_EQ(a.head.find("Content-type"), std::string::npos);
    } else {
      EXPECT_TRUE(a.Has("Content-type: " + k.type));
    }
    EXPECT_TRUE(a.Has("Last-Modified: Wed, 01 Mar 2000 12:00:00 GMT"));
  }
  // 60 seconds at 23:59 are the next day's midnight.
  EXPECT_TRUE(c.Request(Get("/late.htm")).Has("Last-Modified: Wed, 01 Mar 2000 00:00:00 GMT"));
  // Paths are looked up as they stand: no decoding, letter case counts.
  EXPECT_EQ(c.Request(Get("/a%20b.htm")).status, 404);
  EXPECT_EQ(c.Request(Get("/X.gif")).status, 404);
  EXPECT_EQ(c.Request(Get("//x.gif")).status, 404);
  // A different date, an unparsable one, another second: the file again.
  for (const char* since : {"Thu, 02 Mar 2000 12:00:00 GMT", "Wed, 01 Mar 2000 12:00:01 GMT", "yesterday"}) {
    EXPECT_EQ(c.Request(Get("/x.gif", std::string("If-Modified-Since: ") + since + "\r\n")).status, 200) << since;
  }
  // The weekday is not compared.
  EXPECT_EQ(c.Request(Get("/x.gif", "If-Modified-Since: Sun, 01 Mar 2000 12:00:00 GMT\r\n")).status, 304);

  // A broken or missing archive serves nothing.
  WriteBytes(dir + "/webui.zip", "PK\x03\x04 not an archive");
  EXPECT_EQ(c.Request(Get("/x.gif")).status, 404);
  std::filesystem::remove(dir + "/webui.zip");
  EXPECT_EQ(c.Request(Get("/")).status, 404);
}

class WebDevRoot : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    if (IsSkipped()) return;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd = cwd;
    work = dir + "/work";
    std::filesystem::create_directories(work + "/htdocs/sub");
    ASSERT_EQ(chdir(work.c_str()), 0);
    g_config->devMode = 1;
    big = std::string(10000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    WriteBytes("htdocs/client.htm", "dev page");
    WriteBytes("htdocs/big.js", big);
    WriteBytes("htdocs/sub/page.htm", "sub page");
    WriteBytes("htdocs/LICENSE", "license");
    WriteBytes(work + "/secret.txt", "secret");
    std::filesystem::create_symlink(work + "/secret.txt", "htdocs/link.txt");
    std::filesystem::create_symlink("sub/page.htm", "htdocs/inside.htm");
    // 2021-05-06 07:08:09 UTC
    utimbuf times{1620284889, 1620284889};
    utime("htdocs/big.js", &times);
  }
  void TearDown() override {
    if (!oldCwd.empty()) {
      EXPECT_EQ(chdir(oldCwd.c_str()), 0);
    }
    WebServerTest::TearDown();
  }

  std::string oldCwd;
  std::string work;
  std::string big;
};

TEST_F(WebDevRoot, FilesAreStreamedAndFallBackToTheArchive) {
  HttpClient c;
  HttpAnswer page = c.Request(Get("/"));
  EXPECT_EQ(page.body, "dev page");
  EXPECT_TRUE(page.Has("Content-type: text/html"));

  HttpAnswer script = c.Request(Get("/big.js"));
  EXPECT_EQ(script.raw,
            "HTTP/1.1 200 OK\r\nServer: Mirel Zuv Engine/7.4.33\r\nContent-type: text/javascript\r\n"
            "Last-Modified: Thu, 06 May 2021 07:08:09 GMT\r\n" +
                Tail(uint32_t(big.size())) + big);
  HttpAnswer cached = c.Request(Get("/big.js", "If-Modified-Since: Thu, 06 May 2021 07:08:09 GMT\r\n"));
  EXPECT_EQ(cached.raw, "HTTP/1.1 304 Not Modified\r\nServer: Mirel Zuv Engine/7.4.33\r\n" + Tail(0));
  EXPECT_EQ(c.Request(Get("/big.js", "If-Modified-Since: Thu, 06 May 2021 07:08:10 GMT\r\n")).body, big);

  EXPECT_EQ(c.Request(Get("/sub/page.htm")).body, "sub page");
  EXPECT_EQ(c.Request(Get("/inside.htm")).body, "sub page");
  HttpAnswer license = c.Request(Get("/LICENSE"));
  EXPECT_EQ(license.body, "license");
  EXPECT_EQ(license.head.find("Content-type"), std::string::npos);

  // Not in the root (or a directory): the archive.
  EXPECT_EQ(c.Request(Get("/js/zuvUI.js")).body, ReadBytes(kSource + "js/zuvUI.js"));
  EXPECT_EQ(c.Request(Get("/sub")).status, 404);

  // Streamed answers and pipelined requests stay in order.
  c.Send(Get("/big.js") + Get("/client.htm") + Get("/big.js") + Get("/none"));
  EXPECT_EQ(c.Next().body, big);
  EXPECT_EQ(c.Next().body, "dev page");
  EXPECT_EQ(c.Next().body, big);
  EXPECT_EQ(c.Next().status, 404);
  EXPECT_TRUE(c.Silent(50));
}

TEST_F(WebDevRoot, PathsThatLeaveTheRootAreRefused) {
  HttpClient c;
  for (std::string target :
       {"/../secret.txt", "/sub/../client.htm", "/..", "/sub/..", "/a\\b", "/..\\secret.txt", "/link.txt"}) {
    SCOPED_TRACE(target);
    HttpAnswer a = c.Request(Get(target));
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 Page Not Found");
  }
  // Undecoded escapes are names like any other.
  EXPECT_EQ(c.Request(Get("/%2e%2e/secret.txt")).status, 404);
  EXPECT_EQ(c.Request(Get("/./client.htm")).body, "dev page");
}

// ---- pages the engine builds ------------------------------------------------

TEST_F(WebServer, LocaleScript) {
  HttpClient c;
  HttpAnswer empty = c.Request(Get("/scripts/locale.js"));
  EXPECT_TRUE(empty.Has("Content-type: text/javascript; charset=utf-8"));
  EXPECT_EQ(empty.body, "\xEF\xBB\xBFvar ui_strings = {\r\n\r\n};\r\n");

  g_guiStrings = {
      {"GUI_A", L"Say \"hi\""},
      {"GUI_B", L"line\nbreak \u00E9 \\ '"},
      {"GUI_C\"", L"x\u2028y"},
  };
  HttpAnswer script = c.Request(Get("/scripts/locale.js"));
  EXPECT_EQ(script.body,
            "\xEF\xBB\xBFvar ui_strings = {\r\n"
            "\"GUI_A\": \"Say \\\"hi\\\"\",\r\n"
            "\"GUI_B\": \"line\\nbreak \xC3\xA9 \\\\ \\'\",\r\n"
            "\"GUI_C\\\"\": \"x\\u2028y\"\r\n"
            "};\r\n");
}

TEST_F(WebServer, LogPage) {
  g_strings["ID_ENGINE_LOG_TITLE"] = L"Engine log \u00E9";
  g_engineLog = {L"<b>10:00:00:</b> first", L"second \u20AC"};
  HttpClient c;
  HttpAnswer a = c.Request(Get("/log.htm"));
  EXPECT_TRUE(a.Has("Content-type: text/html"));
  EXPECT_EQ(a.body,
            "<html>\n<head>\n<title>Engine log \xC3\xA9</title>\n"
            "<meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\">\n</head>\n<body>\n"
            "<b>10:00:00:</b> first<br/>\nsecond \xE2\x82\xAC<br/>\n</body>\n</html>\n");
  g_strings.clear();
  g_engineLog.clear();
  EXPECT_EQ(c.Request(Get("/log.htm")).body,
            "<html>\n<head>\n<title></title>\n"
            "<meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\">\n</head>\n<body>\n"
            "</body>\n</html>\n");
}

TEST_F(WebServer, FormValuesThatAreNotUtf8AreRefused) {
  HttpClient c;
  HttpAnswer a = c.Request(Post("/connector/command", "command=%FF&sessionid=1"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "400 Bad Request");
  EXPECT_EQ(c.Request(Get("/none")).status, 404);
}

}  // namespace
