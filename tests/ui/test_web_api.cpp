// The status API on real sockets: the exact answers of the read routes, the
// vector request as a table (what it answers, which Sylvane lines it sends),
// and the same-origin rule that guards only the vector request. Also the
// rule for every answer the engine builds itself: markup in a name from a
// server, a peer, a download or a request never reaches a browser as markup.

#include "WebTestKit.h"

#include "app/LocalisedTexts.h"
#include "engine/FrameKit.h"

namespace {

using namespace webkit;

// The whole answer of status 200 or 500: plain text.
std::string Text(int status, const std::string& body) {
  return std::string(status == 200 ? "HTTP/1.1 200 OK" : "HTTP/1.1 500 Internal Server Error") +
         "\r\nServer: Mirel Zuv Engine/7.4.33\r\nContent-type: text/plain; charset=utf-8\r\n" +
         Tail(uint32_t(body.size())) + body;
}

// A web server with an engine behind it and, once connected, a Sylvane
// session to a fake server.
class WebApi : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    if (IsSkipped()) return;
    g_config->p2pPort = 0;
    // Vector names travel in UTF-8.
    g_config->utf8 = 1;
    engine = std::make_unique<CZuvEngine>(&host, &clock, &links);
    g_engine = engine.get();
  }

  void TearDown() override {
    // The adapters are the test's own: the engine's set must not close them.
    if (g_adapters) g_adapters->adapters.clear();
    engine.reset();
    sylvane.reset();
    WebServerTest::TearDown();
  }

  // The fake server is made here, not with the fixture, so that its socket
  // opens inside the test's network namespace.
  void ConnectSylvane() {
    sylvane = std::make_unique<FakeSylvaneServer>();
    server_ = std::make_unique<SylvaneServer>(L"1", L"test", L"127.0.0.1", 0);
    ConnectSylvaneTo(*sylvane, *server_);
  }

  // The lines sent to the Sylvane server since the last call.
  std::vector<std::string> SylvaneLines() { return SylvaneLinesOf(*sylvane); }

  ManualClock clock;
  RecordingHost host;
  NetworkLinks links;
  std::unique_ptr<CZuvEngine> engine;
  std::unique_ptr<FakeSylvaneServer> sylvane;
  std::unique_ptr<SylvaneServer> server_;
  framekit::FakeAdapter adapter{"eth0"};
};

TEST_F(WebApi, ReadRoutesRightAfterStart) {
  HttpClient c;
  EXPECT_EQ(c.Request(Get("/api/v1/isalive")).raw, Text(200, "OK\n"));
  EXPECT_EQ(c.Request(Get("/api/v1/getstatus")).raw, Text(200, kBom + "OK\n"
                                                                      "connectedToSyl:false\n"
                                                                      "username:\n"
                                                                      "sylName:Unknown / Error\n"
                                                                      "reachable:false\n"
                                                                      "externalIP:\n"
                                                                      "externalPort:0\n"
                                                                      "engineVersion:7.4.33\n"
                                                                      "ethernetAdapter:No Traffic Yet\n"
                                                                      "adapterLocked:false\n"
                                                                      "detectedConsoles:\n"
                                                                      "vector:Messenger\n"));
  EXPECT_EQ(c.Request(Get("/api/v1/getvector")).raw, Text(200, kBom + "OK\nvector:Messenger\n"));
}

TEST_F(WebApi, ReadRoutesOfARunningSession) {
  engine->attached = 1;
  engine->userName = L"Jos\u00e9";
  engine->syncedServerName = L"Test Sylvane One";
  engine->reachability = L"Yes";
  engine->publicAddress = L"198.18.0.1";
  engine->publicPort = 34001;
  engine->captureAdapterName = L"eth0";
  engine->currentVector = L"Test Room";
  // In ascending key order (MAC byte 0 is the least significant byte), which
  // is not the order of the written addresses.
  engine->localConsoles = {framekit::Key({0x02, 0, 0, 0, 0, 0x09}), framekit::Key({0x0A, 0, 0, 0, 0, 0x01})};
  engine->UseAdapters(std::make_unique<AdapterSet>());
  g_adapters->adapters.push_back(&adapter);

  HttpClient c;
  const std::string status = kBom +
                             "OK\n"
                             "connectedToSyl:true\n"
                             "username:Jos\xC3\xA9\n"
                             "sylName:Test Sylvane One\n"
                             "reachable:true\n"
                             "externalIP:198.18.0.1\n"
                             "externalPort:34001\n"
                             "engineVersion:7.4.33\n"
                             "ethernetAdapter:eth0\n"
                             "adapterLocked:true\n"
                             "detectedConsoles:0A0000000001,020000000009,\n"
                             "vector:Test Room\n";
  EXPECT_EQ(c.Request(Get("/api/v1/getstatus")).raw, Text(200, status));
  EXPECT_EQ(c.Request(Get("/api/v1/getvector")).raw, Text(200, kBom + "OK\nvector:Test Room\n"));

  // Only exactly "Yes" is reachable; more than one adapter is not locked; any
  // attachment state but 0 is connected.
  engine->reachability = L"yes";
  engine->attached = 2;
  g_adapters->adapters.push_back(&adapter);
  std::string body = c.Request(Get("/api/v1/getstatus")).body;
  EXPECT_NE(body.find("\nreachable:false\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\nadapterLocked:false\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\nconnectedToSyl:true\n"), std::string::npos) << body;
}

TEST_F(WebApi, PathsAndMethods) {
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      // The query is cut off before the path is compared; the method is not
      // examined.
      {Get("/api/v1/isalive?x=1"), 200, "OK\n"},
      {Post("/api/v1/isalive", "a=b"), 200, "OK\n"},
      {"HEAD /api/v1/isalive HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, "OK\n"},
      // Exact comparisons, letter case included.
      {Get("/api/v1/GetStatus"), 404, "404 Page Not Found"},
      {Get("/api/v1/isalive/"), 404, "404 Page Not Found"},
      {Get("/api/v1/getvectors"), 404, "404 Page Not Found"},
      {Get("/api/"), 404, "404 Page Not Found"},
      {Get("/api"), 404, "404 Page Not Found"},
      // The rest of /api/, and the paths of the vector request's pattern
      // that do not hold its path.
      {Get("/api/v1/unknown"), 404, "404 Page Not Found"},
      {Get("/api/v2/isalive"), 404, "404 Page Not Found"},
      {Get("/api/v2/setvector?vector=a"), 404, "404 Page Not Found"},
  };
  HttpClient c;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    HttpAnswer a = c.Request(k.request);
    EXPECT_EQ(a.status, k.status);
    EXPECT_EQ(a.body, k.body);
  }
}

TEST_F(WebApi, VectorRequests) {
  ConnectSylvane();
  struct Case {
    std::string target;
    int32_t attached;
    int status;
    std::string body;
    std::vector<std::string> lines;
  };
  const std::string ok = kBom + "OK\nrequestedVector:";
  const std::vector<Case> cases = {
      {"/api/v1/setvector?vector=Test%20Room",
       1,
       200,
       ok + "Test Room\n",
       {"ZUV_VECTOR;Test Room;;", "ZUV_CHATMODE;Test Room;", "ZUV_GET_VECTORS;Test Room;"}},
      // An empty name leaves the vector for the general chat.
      {"/api/v1/setvector?vector=", 1, 200, ok + "\n", {"ZUV_VECTOR;;;", "ZUV_CHATMODE;General Chat;"}},
      {"/api/v1/setvector?vector=a+b&vector=c",
       1,
       200,
       ok + "a b\n",
       {"ZUV_VECTOR;a b;;", "ZUV_CHATMODE;a b;", "ZUV_GET_VECTORS;a b;"}},
      {"/api/v1/setvector?vector=%C3%A9",
       1,
       200,
       ok + "\xC3\xA9\n",
       {"ZUV_VECTOR;\xC3\xA9;;", "ZUV_CHATMODE;\xC3\xA9;", "ZUV_GET_VECTORS;\xC3\xA9;"}},
      // Any path below /api/ that holds the operation's path.
      {"/api/v1/setvectorX?vector=a", 1, 200, ok + "a\n", {"ZUV_VECTOR;a;;", "ZUV_CHATMODE;a;", "ZUV_GET_VECTORS;a;"}},
      {"/api/v2/api/v1/setvector?vector=a",
       1,
       200,
       ok + "a\n",
       {"ZUV_VECTOR;a;;", "ZUV_CHATMODE;a;", "ZUV_GET_VECTORS;a;"}},
      // Any attachment state but 0 has a session.
      {"/api/v1/setvector?vector=b", 2, 200, ok + "b\n", {"ZUV_VECTOR;b;;", "ZUV_CHATMODE;b;", "ZUV_GET_VECTORS;b;"}},
      // Refusals send nothing.
      {"/api/v1/setvector", 1, 500, "FAIL\n", {}},
      {"/api/v1/setvector?vectors=a", 1, 500, "FAIL\n", {}},
      {"/api/v1/setvector", 0, 500, "FAIL\n", {}},
      {"/api/v1/setvector?vector=a", 0, 500, "FAIL\nNot connected\n", {}},
      {"/api/v1/setvector?vector=", 0, 500, "FAIL\nNot connected\n", {}},
      // No text to ask for, or one the session could never carry.
      {"/api/v1/setvector?vector=%FF", 1, 400, "400 Bad Request", {}},
      {"/api/v1/setvector?vector=a%01b", 1, 400, "400 Bad Request", {}},
  };
  HttpClient c;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    engine->attached = k.attached;
    engine->lastActivity.reset();
    clock.Advance(1000);
    HttpAnswer a = c.Request(Get(k.target));
    EXPECT_EQ(a.status, k.status);
    EXPECT_EQ(a.body, k.body);
    EXPECT_TRUE(a.Has("Content-type: text/plain; charset=utf-8"));
    EXPECT_EQ(SylvaneLines(), k.lines);
    // The activity that keeps the vector is noted when a request is sent.
    if (k.status == 200) {
      EXPECT_EQ(engine->lastActivity, clock.now);
    } else {
      EXPECT_FALSE(engine->lastActivity.has_value());
    }
  }
  // The request does not wait for the server: the vector is unchanged.
  EXPECT_EQ(engine->currentVector, L"");
}

TEST_F(WebApi, OnlyTheVectorRequestIsGuardedByOrigin) {
  ConnectSylvane();
  engine->attached = 1;
  const std::string self = "127.0.0.1:" + std::to_string(kWebPort);
  const std::string evil = "Origin: http://evil.example\r\n";
  struct Case {
    std::string request;
    int status;
    bool sent;
  };
  auto get = [&](const std::string& target, const std::string& headers) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + self + "\r\n" + headers + "\r\n";
  };
  const std::vector<Case> cases = {
      {get("/api/v1/setvector?vector=a", evil), 403, false},
      {get("/api/v1/setvectorX?vector=a", evil), 403, false},
      {get("/api/v1/setvector", evil), 403, false},
      {get("/api/v1/setvector?vector=a", "Origin: null\r\n"), 403, false},
      {get("/api/v1/setvector?vector=a", "Origin: http://" + self + "\r\n"), 200, true},
      {get("/api/v1/setvector?vector=a", ""), 200, true},
      // The read routes answer any page.
      {get("/api/v1/isalive", evil), 200, false},
      {get("/api/v1/getstatus", evil), 200, false},
      {get("/api/v1/getvector", evil), 200, false},
      {get("/api/v1/unknown", evil), 404, false},
  };
  HttpClient c;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    HttpAnswer a = c.Request(k.request);
    EXPECT_EQ(a.status, k.status);
    if (k.status == 403) {
      EXPECT_EQ(a.body, "403 Forbidden");
    }
    EXPECT_EQ(SylvaneLines().size(), k.sent ? 3u : 0u);
  }
}

TEST_F(WebApi, ThePasswordGuardsTheApiToo) {
  g_config->httpPassword = L"secret";
  HttpClient c;
  EXPECT_EQ(c.Request(Get("/api/v1/isalive")).status, 401);
  HttpAnswer a = c.Request(Get("/api/v1/isalive", Basic("u:secret")));
  EXPECT_EQ(a.raw, Text(200, "OK\n"));
  // While the web UI is updated every path waits, the API included.
  g_config->webUiUpdateNeeded = 1;
  EXPECT_EQ(c.Request(Get("/api/v1/isalive")).body, "Please wait, updating...");
}

// Markup in every text of outside origin that an answer of the engine
// carries: the names the Sylvane server gives (user, server, vector), the
// adapter's name, the public address, a vector requested, an event line, a
// downloaded text, a logged text, a setting, a path and a Host. The status
// API once answered them as HTML, so a page of another site that framed it
// ran a vector name's script on the engine's own origin. Whatever the route,
// an answer is never HTML that holds the markup, a script never holds it
// outside its string literals, and no answer may be sniffed or framed.
TEST_F(WebApi, OutsideTextNeverReachesABrowserAsMarkup) {
  const std::wstring markup =
      L"Lobby<img src=x onerror=\"fetch('/connector/attach',{method:'POST'})\"></title><script>go()</script>";
  const std::string encoded =
      "Lobby%3Cimg%20src%3Dx%20onerror%3D%22fetch('%2Fconnector%2Fattach',"
      "%7Bmethod:'POST'%7D)%22%3E%3C%2Ftitle%3E%3Cscript%3Ego()%3C%2Fscript%3E";
  engine->attached = 1;
  engine->userName = markup;
  engine->syncedServerName = markup;
  engine->currentVector = markup;
  engine->publicAddress = markup;
  engine->captureAdapterName = markup;
  g_strings["ID_ENGINE_LOG_TITLE"] = markup;
  EngineLog(markup);
  g_guiStrings[ToNarrow(markup)] = markup;
  g_config->username = markup;
  g_config->adapter = markup;

  HttpClient page;
  const std::string session = page.Request(Post("/connector/attach", "")).body;
  server->send_to_ui(L"ZUV_CLIENT_JOINS_VECTOR;" + markup + L";");

  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"status", Get("/api/v1/getstatus"), 200},
      {"vector", Get("/api/v1/getvector"), 200},
      {"vector request", Get("/api/v1/setvector?vector=" + encoded), 200},
      {"unknown API path", Get("/api/v1/" + encoded), 404},
      {"log page", Get("/log.htm"), 200},
      {"localised texts", Get("/scripts/locale.js"), 200},
      {"settings script", Get("/connector/getconfig"), 200},
      {"poll", Get("/connector/poll?sessionid=" + session), 200},
      {"file path", Get("/" + encoded + ".htm"), 404},
      {"host", "GET / HTTP/1.1\r\nHost: " + ToNarrow(markup) + "\r\n\r\n", 403},
      {"host of an API path", "GET /api/v1/getstatus HTTP/1.1\r\nHost: " + ToNarrow(markup) + "\r\n\r\n", 403},
  };
  // The markup as it would be read by a browser: a tag, or a script's own
  // quote ending a string literal.
  const std::string tag = "<img src=x";
  const std::string scriptQuote = "onerror=\"fetch";
  HttpClient c;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HttpAnswer a = c.Request(k.request);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.status, k.status);
    EXPECT_NE(a.head.find(kGuardLines), std::string::npos) << a.head;
    // Every answer below /api/ is plain text, its refusals included.
    if (k.request.compare(0, 9, "GET /api/") == 0) {
      EXPECT_TRUE(a.Has("Content-type: text/plain; charset=utf-8")) << a.head;
    }
    if (a.Has("Content-type: text/html")) {
      EXPECT_EQ(a.body.find(tag), std::string::npos) << a.body;
      EXPECT_EQ(a.body.find("<script>go()"), std::string::npos) << a.body;
    } else if (a.Has("Content-type: text/javascript; charset=utf-8")) {
      EXPECT_EQ(a.body.find(scriptQuote), std::string::npos) << a.body;
    } else {
      EXPECT_TRUE(a.Has("Content-type: text/plain; charset=utf-8") || a.Has("Content-type: text/plain")) << a.head;
    }
  }
  // The texts are all there, escaped.
  EXPECT_NE(c.Request(Get("/log.htm")).body.find("<title>Lobby&lt;img src=x onerror=&quot;fetch(&#39;"),
            std::string::npos);
  EXPECT_NE(c.Request(Get("/api/v1/getvector")).body.find("vector:" + ToNarrow(markup)), std::string::npos);
}

}  // namespace
