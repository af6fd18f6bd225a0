// The engine object: start values, Start, Shutdown, ResetSession, the loss
// of the Sylvane session, the attach and the web UI archive download.
#include "EngineFixture.h"
#include "engine/FrameKit.h"
#include "links/_p2p.h"

#include <fstream>
#include <sstream>

namespace {

// Checks the values a freshly built engine holds before Start. The "(t)" texts come from the
// string table the fixture fills: the next test removes the ID_NOTYET entry and gets an empty
// reachability text. The other texts are compared as they stand.
TEST_F(EngineTest, NewEngineHoldsItsStartValues) {
  CZuvEngine& e = *engine;
  EXPECT_EQ(e.reachability, L"not yet (t)");
  EXPECT_EQ(e.captureAdapterName, L"No Traffic Yet");
  EXPECT_EQ(e.syncedServerName, L"Unknown / Error");
  EXPECT_EQ(e.arenaStatus, 1);
  EXPECT_EQ(e.arenaStatus2, 1);
  EXPECT_EQ(e.awaitMeshGreeting, 1);
  EXPECT_EQ(e.attached, 0);
  EXPECT_EQ(e.attachedServer, nullptr);
  EXPECT_EQ(e.configuredPort, 0u);
  EXPECT_EQ(e.gcnCastSetting, 4);
  // Both stamps test false while they hold no time. ResetSession puts vectorEnteredAt back to this
  // state but keeps lastActivity.
  EXPECT_FALSE(e.vectorEnteredAt);
  EXPECT_FALSE(e.lastActivity);
  EXPECT_TRUE(e.contacts.empty());
  EXPECT_TRUE(e.arenaPeers.empty());
  // The peer socket is bound; with port 0 the system chose one.
  ASSERT_NE(e.p2p, nullptr);
  // The fixture's configured peer port is 0, so the bound port is whatever the system picked. It
  // must be nonzero and must equal the socket's own local port.
  EXPECT_NE(g_config->boundP2pPort, 0u);
  EXPECT_EQ(g_config->boundP2pPort, _p2p::Of(e.p2p)->LocalPort());
  // Six timers, none running yet.
  struct {
    PeriodicTimer* timer;
    uint32_t interval;
  } timers[] = {{&e.contactPingTimer, 1000}, {&e.housekeepingTimer, 15000}, {&e.arenaPingTimer, 5000},
                {&e.secondTimer, 1000},      {&e.keepaliveTimer, 120000},   {&e.requeryTimer, 15000}};
  for (auto& t : timers) {
    EXPECT_EQ(t.timer->Interval(), t.interval);
    EXPECT_FALSE(t.timer->IsRunning());
  }
  // Building the engine must not call the UI at all.
  EXPECT_TRUE(ui.calls.empty());
}

TEST_F(EngineTest, ReachabilityStartsEmptyWithoutItsText) {
  g_strings.erase("ID_NOTYET");
  // The old engine goes first, so only one engine exists at a time. The new one reads the string
  // table that no longer has the entry.
  engine.reset();
  MakeEngine();
  EXPECT_EQ(engine->reachability, L"");
}

TEST_F(EngineTest, ConfiguredPeerPortIsBoundAndKept) {
  // Another program may take the free port before the engine binds it: then
  // the next free port is tried.
  uint16_t port = 0;
  // Each round learns a free port and builds an engine on it. The first engine that has a peer
  // socket ends the loop; a null p2p means the bind failed.
  for (int attempt = 0; attempt < 10; ++attempt) {
    {
      UdpProbe free;  // learns a port that is free, then releases it
      port = free.Endpoint().port();
    }
    engine.reset();
    g_config->p2pPort = port;
    MakeEngine();
    if (engine->p2p) break;
  }
  ASSERT_TRUE(engine->p2p) << "port " << port << " was taken again meanwhile, ten times";
  // Both the engine and the global config keep the configured port, not one chosen by the system.
  EXPECT_EQ(engine->configuredPort, port);
  EXPECT_EQ(g_config->boundP2pPort, port);
}

TEST_F(EngineTest, PeerPortInUseEndsTheProcessWithAMessage) {
  // The probe holds the port for the whole test, so the engine's bind must fail.
  UdpProbe holder;
  engine.reset();
  g_config->p2pPort = holder.Endpoint().port();
  MakeEngine();
  // The test host records the fatal end instead of ending the process.
  ASSERT_EQ(host.fatals.size(), 1u);
  // The recorded message must contain the port number in decimal.
  EXPECT_NE(host.fatals[0].find(std::to_wstring(holder.Endpoint().port())), std::wstring::npos);
  // After the failed bind the engine has no peer socket.
  EXPECT_EQ(engine->p2p, nullptr);
}

// ---------------------------------------------------------------------------
// Start

// Datagrams sent in this network namespace, from the kernel's counters.
long long UdpOutDatagrams() {
  // The file holds two lines that start with "Udp:". The first lists the counter names and the
  // second their values, column by column.
  std::ifstream snmp("/proc/self/net/snmp");
  std::string header, values, line;
  while (std::getline(snmp, line)) {
    // The prefix test at position 0 also skips "UdpLite:" lines, since those do not start with
    // "Udp:".
    if (line.rfind("Udp:", 0) != 0) continue;
    // The first matching line is taken as the names and any later one as the values.
    if (header.empty())
      header = line;
    else
      values = line;
  }
  std::istringstream names(header), numbers(values);
  std::string name, number;
  // Walks names and numbers in step, so the leading "Udp:" tokens pair with each other. Then each
  // name sits beside its own value.
  while (names >> name && numbers >> number) {
    if (name == "OutDatagrams") return std::stoll(number);
  }
  // Returns -1 when the file cannot be read or has no OutDatagrams column. The test below asserts
  // a nonnegative count before it relies on it.
  return -1;
}

// In a network namespace of its own the kernel's count of sent datagrams
// belongs to this test alone. (The UPnP search has no route there: the veth
// has no address; test_upnp_lab.py shows it leaving where there is one.)
TEST_F(StartedEngineTest, StartSendsNoDatagramAndNoUiEvent) {
  ASSERT_NE(engine->p2p, nullptr);
  // With a UI attached, any event the engine sent would show up in ui.calls.
  ui.attached = true;
  long long before = UdpOutDatagrams();
  ASSERT_GE(before, 0);
  engine->Start();
  // Lets the handlers Start posted run for a while before the counter is read again.
  RunFor(100);
  EXPECT_EQ(UdpOutDatagrams(), before);
  EXPECT_TRUE(ui.calls.empty());
  // The first vector ping pass found no peer: the interval stays.
  EXPECT_EQ(engine->arenaPingTimer.Interval(), 5000u);
}

TEST_F(StartedEngineTest, StartRunsTimersAndOpensItsParts) {
  // Start runs five of the six timers.
  engine->Start();
  for (PeriodicTimer* t : {&engine->contactPingTimer, &engine->housekeepingTimer, &engine->arenaPingTimer,
                           &engine->secondTimer, &engine->keepaliveTimer}) {
    EXPECT_TRUE(t->IsRunning());
  }
  EXPECT_FALSE(engine->requeryTimer.IsRunning());
  // Start creates the adapter set, a Sylvane object that is not yet connected, and the database
  // file in the fixture's directory.
  EXPECT_NE(g_adapters, nullptr);
  ASSERT_NE(g_sylvane, nullptr);
  EXPECT_FALSE(g_sylvane->IsConnected());
  EXPECT_NE(g_db, nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir + "/zuv.dat"));
  // No web UI update is due: no download.
  EXPECT_TRUE(host.requests.empty());
}

TEST_F(StartedEngineTest, StartDownloadsTheWebUiWhenAnUpdateIsDue) {
  // A pending web UI update makes Start ask the host for exactly one download. host.requests holds
  // that download's completion callback.
  g_config->webUiUpdateNeeded = 1;
  host.archiveValid = true;
  engine->Start();
  ASSERT_EQ(host.requests.size(), 1u);
  // Completing the download with a valid archive clears both the update flag and the attempt
  // count.
  host.requests[0](true);
  EXPECT_EQ(g_config->webUiUpdateNeeded, 0);
  EXPECT_EQ(g_config->webUiDownloadAttempts, 0);
}

// The engine owns its capture adapters, and g_adapters names them while it
// has them: a set that is replaced closes its adapters, and so does the
// engine's set when the engine goes.
TEST_F(EngineTest, TheEngineOwnsItsAdaptersAndTheGlobalNamesThem) {
  // No adapter set exists until the engine is given one.
  EXPECT_EQ(g_adapters, nullptr);
  framekit::FakeAdapter first("first"), second("second");
  engine->UseAdapters(std::make_unique<AdapterSet>());
  ASSERT_NE(g_adapters, nullptr);
  // The set holds plain pointers to fakes the test owns. Replacing the set must close them even
  // though it does not own their storage.
  g_adapters->adapters = {&first};
  engine->UseAdapters(std::make_unique<AdapterSet>());
  EXPECT_TRUE(first.closed);
  ASSERT_NE(g_adapters, nullptr);
  EXPECT_TRUE(g_adapters->adapters.empty());
  g_adapters->adapters = {&second};
  EXPECT_FALSE(second.closed);
  // Destroying the engine closes the adapters of its current set and clears the global.
  engine.reset();
  EXPECT_TRUE(second.closed);
  EXPECT_EQ(g_adapters, nullptr);
}

TEST_F(EngineTest, DownloadEndingAfterTheEngineIsGoneDoesNothing) {
  engine->StartWebUiDownload();
  ASSERT_EQ(host.requests.size(), 1u);
  engine.reset();
  // The completion callback outlives the engine. The failure is still counted in the global
  // config, but no new download starts and nothing ends the process.
  host.requests[0](false);  // the download counts its failure; the engine is gone
  EXPECT_EQ(g_config->webUiDownloadAttempts, 1);
  EXPECT_EQ(host.requests.size(), 1u);
  EXPECT_TRUE(host.fatals.empty());
}

// ---------------------------------------------------------------------------
// ResetSession

struct FieldCase {
  // Named in the failure message of each check.
  const char* name;
  // Moves the field away from its start value.
  std::function<void(CZuvEngine&)> change;
  std::function<bool(const CZuvEngine&)> holds;  // after ResetSession
};

// What a session reset starts again (every field of SessionState, and the
// peer tables) and what the engine keeps across it.
TEST_F(EngineTest, ResetSessionResetsTheSessionAndKeepsTheRest) {
  auto server = MakeServer();
  // The fake clock's current time serves as a nonempty stamp for the stamp fields.
  const SteadyTime t = clock.now;
  const std::vector<FieldCase> reset = {
      {"reachability", [](CZuvEngine& e) { e.reachability = L"Yes"; },
       [](const CZuvEngine& e) { return e.reachability == L"Not Yet"; }},
      {"routingMode", [](CZuvEngine& e) { e.routingMode = 4; }, [](const CZuvEngine& e) { return e.routingMode == 0; }},
      {"inviteBacklog", [](CZuvEngine& e) { e.inviteBacklog.insert("ZUV_CLIENT_PM;a;b;"); },
       [](const CZuvEngine& e) { return e.inviteBacklog.empty(); }},
      {"savedMeshChat", [](CZuvEngine& e) { e.savedMeshChat = L"x"; },
       [](const CZuvEngine& e) { return e.savedMeshChat.empty(); }},
      {"vectorEvent", [](CZuvEngine& e) { e.vectorEvent = L"x"; },
       [](const CZuvEngine& e) { return e.vectorEvent.empty(); }},
      {"moderatorPrivileges", [](CZuvEngine& e) { e.moderatorPrivileges = L"x"; },
       [](const CZuvEngine& e) { return e.moderatorPrivileges.empty(); }},
      {"adminPrivileges", [](CZuvEngine& e) { e.adminPrivileges = L"x"; },
       [](const CZuvEngine& e) { return e.adminPrivileges.empty(); }},
      {"awaitMeshGreeting", [](CZuvEngine& e) { e.awaitMeshGreeting = 0; },
       [](const CZuvEngine& e) { return e.awaitMeshGreeting == 1; }},
      {"frame counters",
       [](CZuvEngine& e) {
         // Sets both halves of each counter to 7. Before the reset the check would sum 4 × (7 + 7)
         // = 56; after it every half must be zero.
         for (SecondCounter* c : {&e.unicastFromPeers, &e.unicastToPeers, &e.broadcastFromPeers, &e.broadcastToPeers}) {
           c->current = c->last = 7;
         }
       },
       [](const CZuvEngine& e) {
         uint32_t sum = 0;
         for (const SecondCounter* c :
              {&e.unicastFromPeers, &e.unicastToPeers, &e.broadcastFromPeers, &e.broadcastToPeers}) {
           sum += c->current + c->last;
         }
         return sum == 0;
       }},
      {"byte counters",
       [](CZuvEngine& e) {
         // Same scheme with 9: the sum is 72 before the reset and 0 after it.
         for (SecondCounter* c : {&e.sylvaneBytesIn, &e.peerBytesOut, &e.peerBytesIn, &e.sylvaneChatBytesIn}) {
           c->current = c->last = 9;
         }
       },
       [](const CZuvEngine& e) {
         uint32_t sum = 0;
         for (const SecondCounter* c : {&e.sylvaneBytesIn, &e.peerBytesOut, &e.peerBytesIn, &e.sylvaneChatBytesIn}) {
           sum += c->current + c->last;
         }
         return sum == 0;
       }},
      {"chatMembers", [](CZuvEngine& e) { e.chatMembers.insert(L"bob"); },
       [](const CZuvEngine& e) { return e.chatMembers.empty(); }},
      {"syncedServerName", [](CZuvEngine& e) { e.syncedServerName = L"Syl 1"; },
       [](const CZuvEngine& e) { return e.syncedServerName == L"Unknown / Error"; }},
      {"arenaStatus", [](CZuvEngine& e) { e.arenaStatus = 3; }, [](const CZuvEngine& e) { return e.arenaStatus == 1; }},
      {"arenaStatus2", [](CZuvEngine& e) { e.arenaStatus2 = 5; },
       [](const CZuvEngine& e) { return e.arenaStatus2 == 1; }},
      {"debugMode", [](CZuvEngine& e) { e.debugMode = 1; }, [](const CZuvEngine& e) { return e.debugMode == 0; }},
      {"arenaPingCursor", [](CZuvEngine& e) { e.arenaPingCursor = L"p"; },
       [](const CZuvEngine& e) { return e.arenaPingCursor.empty(); }},
      {"contactPingCursor", [](CZuvEngine& e) { e.contactPingCursor = L"c"; },
       [](const CZuvEngine& e) { return e.contactPingCursor.empty(); }},
      {"vectorEnteredAt", [t](CZuvEngine& e) { e.vectorEnteredAt = t; },
       [](const CZuvEngine& e) { return !e.vectorEnteredAt; }},
      {"userName", [](CZuvEngine& e) { e.userName = L"me"; }, [](const CZuvEngine& e) { return e.userName.empty(); }},
      {"password", [](CZuvEngine& e) { e.password = L"pw"; }, [](const CZuvEngine& e) { return e.password.empty(); }},
      {"localConsoles", [](CZuvEngine& e) { e.localConsoles.insert(0x1234); },
       [](const CZuvEngine& e) { return e.localConsoles.empty(); }},
      {"dhcpFailures", [](CZuvEngine& e) { e.dhcpFailures.insert(0x1234); },
       [](const CZuvEngine& e) { return e.dhcpFailures.empty(); }},
      {"currentVector", [](CZuvEngine& e) { e.currentVector = L"v"; },
       [](const CZuvEngine& e) { return e.currentVector.empty(); }},
      {"attached", [](CZuvEngine& e) { e.attached = 1; }, [](const CZuvEngine& e) { return e.attached == 0; }},
      {"chatRoom", [](CZuvEngine& e) { e.chatRoom = L"General Chat"; },
       [](const CZuvEngine& e) { return e.chatRoom.empty(); }},
      {"publicAddress", [](CZuvEngine& e) { e.publicAddress = L"198.18.0.9"; },
       [](const CZuvEngine& e) { return e.publicAddress.empty(); }},
      {"publicPort", [](CZuvEngine& e) { e.publicPort = 34000; },
       [](const CZuvEngine& e) { return e.publicPort == 0; }},
      {"attachedServer", [server](CZuvEngine& e) { e.attachedServer = server; },
       [](const CZuvEngine& e) { return e.attachedServer == nullptr; }},
      {"serverReplyCounter", [](CZuvEngine& e) { e.serverReplyCounter = 3; },
       [](const CZuvEngine& e) { return e.serverReplyCounter == 0; }},
      {"contacts", [](CZuvEngine& e) { e.contacts[L"c"] = std::make_shared<CZuvMessengerItem>(); },
       [](const CZuvEngine& e) { return e.contacts.empty(); }},
      {"arenaPeers", [](CZuvEngine& e) { e.arenaPeers[L"p"] = std::make_shared<CZuvArenaItem>(); },
       [](const CZuvEngine& e) { return e.arenaPeers.empty(); }},
      {"localConsoleTable", [t](CZuvEngine& e) { e.localConsoleTable.Admit(0x1234, t); },
       [](const CZuvEngine& e) { return e.localConsoleTable.Size() == 0; }},
      {"dhcpFailureTable", [t](CZuvEngine& e) { e.dhcpFailureTable.Admit(0x1234, t); },
       [](const CZuvEngine& e) { return e.dhcpFailureTable.Size() == 0; }},
      {"heldTellingDue", [t](CZuvEngine& e) { e.heldTellingDue = t; },
       [](const CZuvEngine& e) { return !e.heldTellingDue; }},
      {"gcnCastSetting", [](CZuvEngine& e) { e.gcnCastSetting = -1; },
       [](const CZuvEngine& e) { return e.gcnCastSetting == 4; }},
      // A new session may attach any server at once, and tells the first
      // refused name of each table again.
      {"passedOverServer", [server](CZuvEngine& e) { e.passedOverServer = server; },
       [](const CZuvEngine& e) { return e.passedOverServer == nullptr; }},
      {"passOverRounds", [](CZuvEngine& e) { e.passOverRounds = 1; },
       [](const CZuvEngine& e) { return e.passOverRounds == 0; }},
      {"refusedTables", [](CZuvEngine& e) { e.refusedTables = 7; },
       [](const CZuvEngine& e) { return e.refusedTables == 0; }},
  };
  // These fields must survive ResetSession with the values set just before it.
  const std::vector<FieldCase> kept = {
      {"sessionKey", [](CZuvEngine& e) { e.sessionKey = L"key"; },
       [](const CZuvEngine& e) { return e.sessionKey == L"key"; }},
      {"machineId", [](CZuvEngine& e) { e.machineId = L"0A0B0C0D"; },
       [](const CZuvEngine& e) { return e.machineId == L"0A0B0C0D"; }},
      {"captureAdapterName", [](CZuvEngine& e) { e.captureAdapterName = L"eth0"; },
       [](const CZuvEngine& e) { return e.captureAdapterName == L"eth0"; }},
      {"lastReportedConsole", [](CZuvEngine& e) { e.lastReportedConsole = L"001122334455"; },
       [](const CZuvEngine& e) { return e.lastReportedConsole == L"001122334455"; }},
      {"lastActivity", [t](CZuvEngine& e) { e.lastActivity = t; },
       [t](const CZuvEngine& e) { return e.lastActivity == SteadyStamp(t); }},
      {"startedAt", [t](CZuvEngine& e) { e.startedAt = t; }, [t](const CZuvEngine& e) { return e.startedAt == t; }},
      {"configuredPort", [](CZuvEngine& e) { e.configuredPort = 34000; },
       [](const CZuvEngine& e) { return e.configuredPort == 34000; }},
      {"LAN byte totals", [](CZuvEngine& e) { e.lanBytesWindow = e.lanBytesMinute = 60; },
       [](const CZuvEngine& e) { return e.lanBytesWindow == 60 && e.lanBytesMinute == 60; }},
      // Told once per process.
      {"clientKeyFileReported", [](CZuvEngine& e) { e.NoteClientKeyFileReported(); },
       [](const CZuvEngine& e) { return e.clientKeyFileReported; }},
      {"the peer socket", [](CZuvEngine&) {},
       [socket = engine->p2p.get()](const CZuvEngine& e) { return socket != nullptr && e.p2p.get() == socket; }},
  };
  for (const FieldCase& c : reset) c.change(*engine);
  for (const FieldCase& c : kept) c.change(*engine);
  // Fields of the server object itself, not of the engine. The reset drops the engine's references
  // to the server but must leave these values alone.
  server->replyOrder = 2;
  server->pingMs = 45;
  engine->ResetSession();
  // On failure the message names the field.
  for (const FieldCase& c : reset) EXPECT_TRUE(c.holds(*engine)) << c.name << " is not reset";
  for (const FieldCase& c : kept) EXPECT_TRUE(c.holds(*engine)) << c.name << " is not kept";
  EXPECT_EQ(server->replyOrder, 2);
  EXPECT_EQ(server->pingMs, 45u);
}

TEST_F(EngineTest, ResetSessionLeavesTheTimersAsTheyAre) {
  // ResetSession neither starts nor stops a timer. A running timer stays running and a stopped one
  // stays stopped.
  engine->contactPingTimer.Start();
  engine->ResetSession();
  EXPECT_FALSE(engine->requeryTimer.IsRunning());
  EXPECT_TRUE(engine->contactPingTimer.IsRunning());
  engine->requeryTimer.Start();
  engine->ResetSession();
  EXPECT_TRUE(engine->requeryTimer.IsRunning());
}

TEST_F(EngineTest, ResetSessionDetachesAnAttachedUiWithTwoDetachLines) {
  // The test expects two identical detach lines, and the UI is left detached.
  ui.attached = true;
  engine->ResetSession();
  EXPECT_EQ(ui.received, (std::vector<std::wstring>{L"ZUV_CLIENT_DETACH;", L"ZUV_CLIENT_DETACH;"}));
  EXPECT_FALSE(ui.attached);
}

TEST_F(EngineTest, ResetSessionWithNoUiAttachedSendsNothing) {
  engine->ResetSession();
  EXPECT_TRUE(ui.received.empty());
  // With no UI server at all nothing is called either.
  g_uiHandler = nullptr;
  engine->ResetSession();
}

TEST_F(EngineTest, ResetSessionReplacesTheSylvaneConnection) {
  // A live session connection to the test's fake server.
  ConnectSylvane();
  engine->ResetSession();
  // The old session is closed; the new object is not connected.
  EXPECT_TRUE(sylvane.WaitClosed());
  ASSERT_NE(g_sylvane, nullptr);
  EXPECT_FALSE(g_sylvane->IsConnected());
}

TEST_F(EngineTest, ResetSessionWithoutConnectionCreatesNone) {
  // With no Sylvane object before the reset, the reset leaves it absent.
  ASSERT_EQ(g_sylvane, nullptr);
  engine->ResetSession();
  EXPECT_EQ(g_sylvane, nullptr);
}

TEST_F(EngineTest, LostSessionPrintsOneLineAndResets) {
  engine->userName = L"me";
  ui.attached = true;
  testing::internal::CaptureStdout();
  // Prints one line, then resets the session: the user name is cleared and the UI is detached.
  engine->OnSylvaneLost();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Engine (t): sync lost (t)\n");
  EXPECT_TRUE(engine->userName.empty());
  EXPECT_FALSE(ui.attached);
}

// ---------------------------------------------------------------------------
// Shutdown and attach

TEST_F(EngineTest, ShutdownTellsOnlineContactsAndDetachesTheUi) {
  // bob is added but never set online, so Shutdown sends to al and cy only.
  ConnectSylvane();
  engine->userName = L"me";
  engine->publicAddress = L"198.18.0.1";
  engine->publicPort = 34001;
  engine->AddContact(L"al");
  engine->AddContact(L"bob");
  engine->AddContact(L"cy");
  engine->SetContactOnline(L"al", L"127.0.0.1", 40000);
  engine->SetContactOnline(L"cy", L"127.0.0.1", 40001);
  // Drained and dropped so that only the lines Shutdown sends are compared below.
  SylvaneLines();
  ui.attached = true;
  // Each online contact gets one ZUV_DELIVER line with the user name and the public address and
  // port. The UI gets the shutting-down status, then a detach.
  engine->Shutdown();
  EXPECT_EQ(SylvaneLines(), (std::vector<std::string>{"ZUV_DELIVER;al;8;me;198.18.0.1;34001;;0;",
                                                      "ZUV_DELIVER;cy;8;me;198.18.0.1;34001;;0;"}));
  EXPECT_EQ(ui.received, (std::vector<std::wstring>{L"ZUV_CLIENT_STATUS;shutting down (t);", L"ZUV_CLIENT_DETACH;"}));
}

TEST_F(EngineTest, ShutdownWithNoOnlineContactStillDetaches) {
  ConnectSylvane();
  engine->AddContact(L"al");
  SylvaneLines();
  ui.attached = true;
  engine->Shutdown();
  EXPECT_TRUE(SylvaneLines().empty());
  EXPECT_EQ(ui.received, (std::vector<std::wstring>{L"ZUV_CLIENT_STATUS;shutting down (t);", L"ZUV_CLIENT_DETACH;"}));
}

TEST_F(EngineTest, BeginAttachReportsAndConnectsToTheAttachedServer) {
  // Creates the session object, so the attach has something to connect.
  engine->OpenSylvaneSession();
  engine->attachedServer = MakeServer();
  ui.attached = true;
  // The status line goes out at once. The connect completes on the I/O service, so the test runs
  // it until the connection stands.
  engine->BeginAttach();
  EXPECT_EQ(ui.received, (std::vector<std::wstring>{L"ZUV_CLIENT_STATUS;attaching (t);"}));
  ASSERT_TRUE(RunUntil([] { return g_sylvane->IsConnected(); }));
  EXPECT_TRUE(sylvane.Accept());
  // A second attach on a connected session starts no second connect.
  engine->AttachToServer();
  EXPECT_TRUE(g_sylvane->IsConnected());
}

// ---------------------------------------------------------------------------
// Web UI archive download

TEST_F(EngineTest, ValidArchiveWithAWebUiAttachedReloadsIt) {
  g_config->webUiUpdateNeeded = 1;
  g_config->webUiDownloadAttempts = 3;
  g_config->connectLinePending = 1;
  host.archiveValid = true;
  ui.attached = true;
  ui.webMode = true;
  // With a web UI attached, a valid archive makes the engine send a reload line. The connect line
  // stays pending, both counters clear, and no further download is asked for.
  engine->OnWebUiDownloaded(true);
  EXPECT_EQ(ui.received, (std::vector<std::wstring>{L"ZUV_CLIENT_RELOAD;"}));
  EXPECT_EQ(g_config->connectLinePending, 1);
  EXPECT_EQ(host.connectLines, 0);
  EXPECT_EQ(g_config->webUiUpdateNeeded, 0);
  EXPECT_EQ(g_config->webUiDownloadAttempts, 0);
  EXPECT_TRUE(host.requests.empty());
}

TEST_F(EngineTest, ValidArchivePrintsAPendingConnectLineOnce) {
  struct {
    bool attached;
    bool web;
  } cases[] = {{false, false}, {true, false}, {false, true}};
  for (auto& c : cases) {
    ui.attached = c.attached;
    ui.webMode = c.web;
    ui.received.clear();
    host.connectLines = 0;
    host.archiveValid = true;
    g_config->connectLinePending = 1;
    engine->OnWebUiDownloaded(true);
    // The second call finds the pending flag already cleared, so the line is printed once.
    engine->OnWebUiDownloaded(true);
    EXPECT_EQ(host.connectLines, 1) << c.attached << c.web;
    EXPECT_EQ(g_config->connectLinePending, 0);
    EXPECT_TRUE(ui.received.empty());
  }
}

// The file on disk counts: a failed download that leaves a valid archive
// (the old one) ends well, however often it happens, and asks no more.
TEST_F(EngineTest, AFailedDownloadThatLeavesAValidArchiveIsTheGoodEnd) {
  g_config->webUiUpdateNeeded = 1;
  g_config->connectLinePending = 1;
  host.archiveValid = true;  // the old file stays valid
  for (int i = 0; i < 6; ++i) {
    // Each start asks for one download. Since the failure leaves a valid archive, no retry is
    // added: six starts give six requests.
    engine->StartWebUiDownload();
    host.requests.back()(false);
  }
  EXPECT_EQ(host.requests.size(), 6u);
  EXPECT_EQ(g_config->webUiDownloadAttempts, 0);
  EXPECT_EQ(g_config->webUiUpdateNeeded, 0);
  // The pending connect line is printed after the first good end only.
  EXPECT_EQ(host.connectLines, 1);
  EXPECT_TRUE(host.fatals.empty());
}

TEST_F(EngineTest, FourFailuresThenAValidArchiveResetTheCount) {
  // The archive is not valid here, so each failure counts up and asks for a new download. After
  // four failures there are five requests.
  engine->StartWebUiDownload();
  for (int i = 1; i <= 4; ++i) {
    host.requests.back()(false);
    EXPECT_EQ(g_config->webUiDownloadAttempts, i);
    ASSERT_EQ(host.requests.size(), size_t(i + 1));
  }
  host.archiveValid = true;
  // One valid archive resets the count to zero and asks for nothing more.
  host.requests.back()(true);
  EXPECT_EQ(g_config->webUiDownloadAttempts, 0);
  EXPECT_EQ(host.requests.size(), 5u);
  EXPECT_TRUE(host.fatals.empty());
}

TEST_F(EngineTest, FifthFailureEndsTheProcessBeforeAnotherDownload) {
  g_config->webUiUpdateNeeded = 1;
  engine->StartWebUiDownload();
  // Failures one to four each add a request. The fifth records the fatal message instead, so there
  // are still five requests.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(host.requests.size(), size_t(i + 1));
    host.requests.back()(false);
  }
  EXPECT_EQ(host.fatals, (std::vector<std::wstring>{L"no web UI (t)"}));
  EXPECT_EQ(host.requests.size(), 5u);
}

// In configuration mode the application waits on the same downloads and
// runs the attempts itself, ending with its own line: the engine neither
// asks again nor ends the process; a good archive still counts.
TEST_F(EngineTest, ConfigurationModeLeavesFailedDownloadsToTheApplication) {
  g_config->configMode = 1;
  g_config->webUiUpdateNeeded = 1;
  g_config->webUiDownloadAttempts = 4;
  engine->StartWebUiDownload();
  // The count still goes from 4 to 5, but with configMode set neither a retry nor a fatal end
  // follows.
  host.requests.back()(false);
  EXPECT_EQ(g_config->webUiDownloadAttempts, 5);
  EXPECT_TRUE(host.fatals.empty());
  EXPECT_EQ(host.requests.size(), 1u);

  engine->StartWebUiDownload();
  host.archiveValid = true;
  // A valid archive still clears the update flag and the count in configuration mode.
  host.requests.back()(true);
  EXPECT_EQ(g_config->webUiUpdateNeeded, 0);
  EXPECT_EQ(g_config->webUiDownloadAttempts, 0);
  // configMode is set back to 0, so the change does not stay in the global config after this test.
  g_config->configMode = 0;
}

}  // namespace
