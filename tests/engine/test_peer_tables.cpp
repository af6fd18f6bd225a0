// Contacts, vector peers and chat members; pings are read on real loopback
// UDP sockets, one per peer.
#include "EngineFixture.h"

namespace {

// The exact datagrams a probe must receive for a contact ping and for a vector-peer ping; the
// tests compare whole payloads, so any change to the ping format must be matched here.
const std::string kContactPing = "1;0;7.4.33;";
const std::string kArenaPing = "3;7.4.33;";

class PeerTablesTest : public SessionTest {
 protected:
  // The base SetUp runs first so the engine and ui exist before ui is marked attached; every test
  // below then checks what ui.received collected.
  void SetUp() override {
    SessionTest::SetUp();
    ui.attached = true;
  }

  // A contact that is online at its own probe socket.
  void AddOnlineContact(const std::wstring& name, UdpProbe& probe) {
    // Loopback plus the probe's own port puts this contact's endpoint on the probe's socket, so
    // pings and other sends to it can be read back with probe.Receive.
    engine->AddContact(name);
    engine->SetContactOnline(name, L"127.0.0.1", probe.Endpoint().port());
  }
};

// A new contact starts offline (state 0) with vector "_unknown_" and a default endpoint, and one
// message goes to the UI and one to the server.
TEST_F(PeerTablesTest, AddContactAnnouncesAndStartsOffline) {
  auto record = engine->AddContact(L"al");
  ASSERT_EQ(engine->FindContact(L"al"), record);
  EXPECT_EQ(record->name, L"al");
  EXPECT_EQ(record->state, 0);
  EXPECT_EQ(record->vector, L"_unknown_");
  EXPECT_EQ(record->endpoint, boost::asio::ip::udp::endpoint());
  EXPECT_EQ(ui.received, (std::vector<std::wstring>{L"ZUV_CLIENT_ADD_CONTACT;al;"}));
  EXPECT_EQ(SylvaneLines(), (std::vector<std::string>{"ZUV_DELIVER;al;6;me;198.18.0.1;34001;;0;"}));
}

TEST_F(PeerTablesTest, AddingAKnownContactKeepsItsRecord) {
  UdpProbe probe;
  AddOnlineContact(L"al", probe);
  auto kept = engine->FindContact(L"al");
  // A device is admitted before the second add to show that learned state survives it; draining
  // SylvaneLines and ui.received leaves only the second add's messages to compare.
  kept->devices.Admit(0x554433221100, clock.Now());
  SylvaneLines();
  ui.received.clear();

  // Adding a known name returns a record other than the stored one, while the table keeps the
  // original with its online state, endpoint and device, and still holds a single contact.
  auto returned = engine->AddContact(L"al");
  EXPECT_NE(returned, kept);
  EXPECT_EQ(engine->FindContact(L"al"), kept);
  EXPECT_EQ(kept->state, 1);
  EXPECT_EQ(kept->endpoint, probe.Endpoint());
  EXPECT_EQ(kept->devices.Size(), 1u);
  EXPECT_EQ(engine->contacts.size(), 1u);
  // The UI and the server hear of it all the same.
  EXPECT_EQ(ui.received, (std::vector<std::wstring>{L"ZUV_CLIENT_ADD_CONTACT;al;"}));
  EXPECT_EQ(SylvaneLines(), (std::vector<std::string>{"ZUV_DELIVER;al;6;me;198.18.0.1;34001;;0;"}));
}

TEST_F(PeerTablesTest, RemoveContactAlwaysTellsTheUi) {
  engine->AddContact(L"al");
  ui.received.clear();
  // Removing an unknown name ("zed") still sends a remove event to the UI; the table ends empty
  // either way.
  engine->RemoveContact(L"al");
  engine->RemoveContact(L"zed");
  EXPECT_TRUE(engine->contacts.empty());
  EXPECT_EQ(ui.received,
            (std::vector<std::wstring>{L"ZUV_CLIENT_REMOVE_CONTACT;al;", L"ZUV_CLIENT_REMOVE_CONTACT;zed;"}));
}

TEST_F(PeerTablesTest, OnlineAndOfflineChangeTheRecordAndTellTheUi) {
  engine->AddContact(L"al");
  auto al = engine->FindContact(L"al");
  // Non-default distance and vector and one device are set so the test can tell which fields
  // online and offline reset and which they keep.
  al->distance = 9;
  al->vector = L"old";
  al->devices.Admit(0x1, clock.Now());
  ui.received.clear();

  // Going online resets distance, vector and pingSentAt, stamps lastSeen with the clock, and
  // parses the address text and port into the endpoint.
  engine->SetContactOnline(L"al", L"198.18.0.7", 34002);
  EXPECT_EQ(al->state, 1);
  EXPECT_EQ(al->distance, 0);
  EXPECT_EQ(al->vector, L"_unknown_");
  EXPECT_EQ(al->lastSeen, SteadyStamp(clock.now));
  EXPECT_FALSE(al->pingSentAt);
  EXPECT_EQ(al->endpoint, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("198.18.0.7"), 34002));

  // The clock moves 10 ms before going offline, so lastSeen staying at now - 10 ms shows that
  // offline does not refresh it.
  al->pingSentAt = clock.now;
  al->distance = 5;
  clock.Advance(10);
  engine->SetContactOffline(L"al");
  EXPECT_EQ(al->state, 0);
  EXPECT_EQ(al->distance, 0);
  EXPECT_FALSE(al->pingSentAt);
  EXPECT_EQ(al->endpoint, boost::asio::ip::udp::endpoint());
  // What was learned stays.
  EXPECT_EQ(al->devices.Size(), 1u);
  EXPECT_EQ(al->vector, L"_unknown_");
  EXPECT_EQ(al->lastSeen, SteadyStamp(clock.now - std::chrono::milliseconds(10)));
  EXPECT_EQ(ui.received,
            (std::vector<std::wstring>{L"ZUV_CLIENT_CONTACT_ONLINE;al;", L"ZUV_CLIENT_CONTACT_OFFLINE;al;"}));

  // Unknown names change nothing and send nothing.
  ui.received.clear();
  engine->SetContactOnline(L"zed", L"127.0.0.1", 1);
  engine->SetContactOffline(L"zed");
  EXPECT_TRUE(ui.received.empty());
  EXPECT_EQ(engine->contacts.size(), 1u);
}

TEST_F(PeerTablesTest, AddressTextsThatAreNoAddressNeverThrow) {
  engine->AddContact(L"al");
  ui.received.clear();
  // The texts cover empty, words, too few octets, an octet above 255, a trailing space, a bad IPv6
  // form, and wide characters beyond one byte; none may throw, change the contact's state, add a
  // vector peer or send a UI event.
  for (const wchar_t* text :
       {L"", L"not an address", L"1.2.3", L"300.1.1.1", L"1.2.3.4 ", L"::ffff:zz", L"198.18.0.1\x0100", L"\xFFFF"}) {
    EXPECT_NO_THROW(engine->SetContactOnline(L"al", text, 34000));
    EXPECT_NO_THROW(EXPECT_EQ(engine->AddArenaPeer(L"p", text, 34000), nullptr));
  }
  EXPECT_EQ(engine->FindContact(L"al")->state, 0);
  EXPECT_TRUE(engine->arenaPeers.empty());
  EXPECT_TRUE(ui.received.empty());
  // Both address families are addresses.
  engine->SetContactOnline(L"al", L"::1", 34000);
  EXPECT_EQ(engine->FindContact(L"al")->state, 1);
  EXPECT_NE(engine->AddArenaPeer(L"p", L"198.18.0.2", 34000), nullptr);
}

TEST_F(PeerTablesTest, LookupsByNameAndEndpoint) {
  UdpProbe a, b;
  AddOnlineContact(L"al", a);
  AddOnlineContact(L"bob", b);
  // The vector peers reuse the contacts' probe ports, so the same endpoint sits in both tables and
  // each lookup must search only its own table.
  engine->AddArenaPeer(L"pa", L"127.0.0.1", a.Endpoint().port());
  engine->AddArenaPeer(L"pb", L"127.0.0.1", b.Endpoint().port());
  EXPECT_EQ(engine->FindContactByEndpoint(b.Endpoint())->name, L"bob");
  EXPECT_EQ(engine->FindArenaPeerByEndpoint(a.Endpoint())->name, L"pa");
  // Address and port must both match.
  boost::asio::ip::udp::endpoint other(boost::asio::ip::make_address("127.0.0.2"), a.Endpoint().port());
  EXPECT_EQ(engine->FindContactByEndpoint(other), nullptr);
  EXPECT_EQ(engine->FindArenaPeerByEndpoint(other), nullptr);
  EXPECT_EQ(engine->FindContact(L"nobody"), nullptr);
  EXPECT_EQ(engine->FindArenaPeer(L"nobody"), nullptr);
  // Removing an unknown vector peer changes nothing; only pb remains.
  engine->RemoveArenaPeer(L"pa");
  engine->RemoveArenaPeer(L"nobody");
  EXPECT_EQ(engine->FindArenaPeer(L"pa"), nullptr);
  EXPECT_EQ(engine->arenaPeers.size(), 1u);
}

TEST_F(PeerTablesTest, AddingAKnownVectorPeerKeepsItsRecord) {
  auto first = engine->AddArenaPeer(L"p", L"198.18.0.2", 34000);
  // The second add, with another address and port, returns a new record that is not stored; the
  // table keeps the first one on port 34000.
  auto second = engine->AddArenaPeer(L"p", L"198.18.0.3", 34001);
  EXPECT_NE(first, second);
  EXPECT_EQ(engine->FindArenaPeer(L"p"), first);
  EXPECT_EQ(first->endpoint.port(), 34000);
  // No UI event: the vector-join handler sends it.
  EXPECT_TRUE(ui.received.empty());
}

TEST_F(PeerTablesTest, ContactPingsGoToOnlineContactsInTurn) {
  UdpProbe a, b, c;
  AddOnlineContact(L"a", a);
  engine->AddContact(L"b");  // stays offline
  AddOnlineContact(L"c", c);

  // Offline b is skipped, so the cursor runs a, c, a, c and wraps after the last online contact;
  // each ping stamps pingSentAt with the clock and leaves pingReplyAt empty.
  std::string d;
  for (const wchar_t* expected : {L"a", L"c", L"a", L"c"}) {
    engine->PingNextContact();
    EXPECT_EQ(engine->contactPingCursor, expected);
    UdpProbe& probe = std::wstring(expected) == L"a" ? a : c;
    ASSERT_TRUE(probe.Receive(d)) << "no ping for " << ToNarrow(expected);
    EXPECT_EQ(d, kContactPing);
    auto pinged = engine->FindContact(expected);
    EXPECT_EQ(pinged->pingSentAt, SteadyStamp(clock.now));
    EXPECT_FALSE(pinged->pingReplyAt);
  }
  EXPECT_TRUE(Datagrams(b).empty());
  // The pass restarts its own timer.
  EXPECT_TRUE(engine->contactPingTimer.IsRunning());
}

TEST_F(PeerTablesTest, ContactPingStartsAfterTheCursor) {
  UdpProbe a, c;
  AddOnlineContact(L"a", a);
  engine->AddContact(L"b");
  AddOnlineContact(L"c", c);
  std::string d;

  // With the cursor on c, the last online contact, the next pass wraps to a.
  engine->contactPingCursor = L"c";
  engine->PingNextContact();
  EXPECT_EQ(engine->contactPingCursor, L"a");
  ASSERT_TRUE(a.Receive(d));

  // A cursor naming a removed contact starts again from the first.
  engine->contactPingCursor = L"bb";
  engine->PingNextContact();
  EXPECT_EQ(engine->contactPingCursor, L"a");
  ASSERT_TRUE(a.Receive(d));
  // The cursor names a contact that is removed afterwards; the pass starts again from a, and c's
  // probe gets nothing.
  engine->contactPingCursor = L"c";
  engine->RemoveContact(L"c");
  engine->PingNextContact();
  EXPECT_EQ(engine->contactPingCursor, L"a");
  ASSERT_TRUE(a.Receive(d));
  EXPECT_TRUE(Datagrams(c).empty());
}

TEST_F(PeerTablesTest, ContactPingWithEveryContactOfflineSendsNothing) {
  UdpProbe a;
  AddOnlineContact(L"a", a);
  engine->AddContact(L"b");
  engine->SetContactOffline(L"a");
  // With every contact offline the cursor stays on b and nothing is sent, yet the timer is still
  // rearmed, unlike the next test where an empty table leaves it stopped.
  engine->contactPingCursor = L"b";
  engine->PingNextContact();
  EXPECT_EQ(engine->contactPingCursor, L"b");
  EXPECT_TRUE(Datagrams(a).empty());
  EXPECT_TRUE(engine->contactPingTimer.IsRunning());
}

TEST_F(PeerTablesTest, ContactPingWithNoContactsLeavesTheTimer) {
  engine->PingNextContact();
  EXPECT_FALSE(engine->contactPingTimer.IsRunning());
  EXPECT_TRUE(engine->contactPingCursor.empty());
}

TEST_F(PeerTablesTest, VectorPingsEveryPeerInTurn) {
  UdpProbe x, y;
  engine->AddArenaPeer(L"x", L"127.0.0.1", x.Endpoint().port());
  engine->AddArenaPeer(L"y", L"127.0.0.1", y.Endpoint().port());
  std::string d;
  for (const wchar_t* expected : {L"x", L"y", L"x"}) {
    engine->PingNextArenaPeer();
    EXPECT_EQ(engine->arenaPingCursor, expected);
    UdpProbe& probe = std::wstring(expected) == L"x" ? x : y;
    ASSERT_TRUE(probe.Receive(d));
    EXPECT_EQ(d, kArenaPing);
    EXPECT_EQ(engine->FindArenaPeer(expected)->pingSentAt, SteadyStamp(clock.now));
  }
  // A cursor naming an unknown peer starts again from the first peer, x.
  engine->arenaPingCursor = L"gone";
  engine->PingNextArenaPeer();
  EXPECT_EQ(engine->arenaPingCursor, L"x");
}

TEST_F(PeerTablesTest, VectorPingIntervalFollowsTheTableSize) {
  struct {
    size_t peers;
    uint32_t interval;
  } cases[] = {{1, 800}, {33, 800}, {34, 600}, {66, 600}, {67, 400}, {100, 400}, {101, 200}};
  UdpProbe sink;
  for (auto& c : cases) {
    // Each case starts from an empty table; every peer shares one sink socket, since only the
    // timer interval is checked.
    engine->ClearArenaPeers();
    for (size_t i = 0; i < c.peers; ++i) {
      engine->AddArenaPeer(L"p" + std::to_wstring(i), L"127.0.0.1", sink.Endpoint().port());
    }
    engine->PingNextArenaPeer();
    EXPECT_EQ(engine->arenaPingTimer.Interval(), c.interval) << c.peers << " peers";
  }
  // An empty table keeps the last interval.
  engine->ClearArenaPeers();
  // The last case set 200 ms; a pass over the empty table leaves that interval unchanged.
  engine->PingNextArenaPeer();
  EXPECT_EQ(engine->arenaPingTimer.Interval(), 200u);
}

TEST_F(StartedEngineTest, OneVectorPeerIsPingedEvery800Milliseconds) {
  UdpProbe peer;
  engine->AddArenaPeer(L"x", L"127.0.0.1", peer.Endpoint().port());
  // The start time is taken before Start, so the gap measured when the second ping arrives
  // includes the whole 800 ms timer period; RunUntil gives up after 5000.
  auto started = std::chrono::steady_clock::now();
  engine->Start();  // the first pass pings at once and sets 800 ms
  std::string d;
  ASSERT_TRUE(peer.Receive(d));
  // The next ping comes from the timer, 800 ms after it was started.
  ASSERT_TRUE(RunUntil([&] { return peer.Receive(d, 0); }, 5000));
  auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(gap, 800);
  EXPECT_EQ(d, kArenaPing);
}

TEST_F(PeerTablesTest, ARecordThatLeftItsTableStillSends) {
  UdpProbe probe;
  AddOnlineContact(L"al", probe);
  // held keeps the record alive after ClearContacts empties the table, and its SendString still
  // reaches the probe's socket.
  auto held = engine->FindContact(L"al");
  engine->ClearContacts();
  held->SendString("P;me;hello");
  std::string d;
  ASSERT_TRUE(probe.Receive(d));
  EXPECT_EQ(d, "P;me;hello");
}

TEST_F(PeerTablesTest, SaveContactsStoresTheNamesInTableOrder) {
  // The user name is stored lowercased as "alice", and the names come out as al;bob although bob
  // was added first, which is the table's order; reading back with key "CONTACTS" returns the same
  // list.
  engine->userName = L"Alice";
  engine->AddContact(L"bob");
  engine->AddContact(L"al");
  engine->SaveContacts();
  // Flushing after each save puts the file on disk before ReadFile reads it.
  engine->FlushPersistFile();
  EXPECT_EQ(ReadFile("zuvEnginePersist.txt"), "ZUV_ENGINE_PERSIST\nalice;contacts;al;bob;\n");
  EXPECT_EQ(engine->ReadPersistValue(L"alice", L"CONTACTS"), L"al;bob;");
  // An empty table removes the record.
  engine->ClearContacts();
  engine->SaveContacts();
  engine->FlushPersistFile();
  EXPECT_EQ(ReadFile("zuvEnginePersist.txt"), "ZUV_ENGINE_PERSIST\n");
}

TEST_F(PeerTablesTest, RequestContactsReportsAndAsksTheServer) {
  // Earlier server lines are drained first so only the line sent by RequestContacts is compared.
  SylvaneLines();
  engine->RequestContacts();
  EXPECT_EQ(ui.received, (std::vector<std::wstring>{L"ZUV_CLIENT_STATUS;downloading (t);"}));
  EXPECT_EQ(SylvaneLines(), (std::vector<std::string>{"ZUV_GET_CONTACTS;"}));
}

TEST_F(PeerTablesTest, ChatMembersFollowTheCurrentRoom) {
  engine->chatRoom = L"General Chat";
  // Only joins to the current room add members, so cy joining "Other" is ignored, while a leave
  // removes the member whatever room it names.
  engine->OnUserJoinsChat(L"General Chat", L"bob");
  engine->OnUserJoinsChat(L"Other", L"cy");
  EXPECT_EQ(engine->chatMembers, (std::set<std::wstring>{L"bob"}));
  engine->OnUserLeavesChat(L"Other", L"bob");  // the room is not compared
  EXPECT_TRUE(engine->chatMembers.empty());
}

}  // namespace
