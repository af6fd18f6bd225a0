// The status API on real sockets: the exact answers of the read routes, the
// vector request as a table (what it answers, which Sylvane lines it sends),
// and the same-origin rule that guards only the vector request.

#include "WebTestKit.h"

#include "engine/FrameKit.h"

namespace {

using namespace webkit;

// The whole answer of status 200 or 500 with content type text/html.
std::string Html(int status, const std::string& body) {
  return std::string(status == 200 ? "HTTP/1.1 200 OK" : "HTTP/1.1 500 Internal Server Error") +
         "\r\nServer: Mirel Zuv Engine/7.4.33\r\nContent-type: text/html\r\n" + Tail(uint32_t(body.size())) + body;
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
    if (g_adapters) {
      g_adapters->adapters.clear();
      delete g_adapters;
      g_adapters = nullptr;
    }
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
  EXPECT_EQ(c.Request(Get("/api/v1/isalive")).raw, Html(200, "OK\n"));
  EXPECT_EQ(c.Request(Get("/api/v1/getstatus")).raw, Html(200, kBom + "OK\n"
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
  EXPECT_EQ(c.Request(Get("/api/v1/getvector")).raw, Html(200, kBom + "OK\nvector:Messenger\n"));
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
  g_adapters = new AdapterSet();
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
  EXPECT_EQ(c.Request(Get("/api/v1/getstatus")).raw, Html(200, status));
  EXPECT_EQ(c.Request(Get("/api/v1/getvector")).raw, Html(200, kBom + "OK\nvector:Test Room\n"));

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
    EXPECT_TRUE(a.Has("Content-type: text/html"));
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
  EXPECT_EQ(a.raw, Html(200, "OK\n"));
  // While the web UI is updated every path waits, the API included.
  g_config->webUiUpdateNeeded = 1;
  EXPECT_EQ(c.Request(Get("/api/v1/isalive")).body, "Please wait, updating...");
}

}  // namespace
