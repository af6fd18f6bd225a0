// The Sylvane message table: every code at the field count its handler
// needs (events, lines to the server, engine state) and at one field fewer
// (ignored whole); then the session, vector, sub-vector and chat handlers in
// detail.
#include "base/Utf8Units.h"
#include "links/SylvaneHandlerFixture.h"
#include "links/sylvane/SecureLogin.h"

#include <functional>

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

// Each row is one message form. Rows() feeds both parameterized suites below and the table check.
// The message's first field is the code that the check looks up in g_sylvaneHandlers.
struct Row {
  const char* name;
  // The message at the handler's minimum field count.
  std::string message;
  // Compared with the table's entry for the message's code. It also marks the three list handlers,
  // which have no short form.
  SylvaneHandler handler;
  // The exact UI events, in order, that Feed gives from the state Prepare sets up.
  EventList events;
  Lines lines;
  // Checks the engine afterwards; `persist` is the persist file's text.
  std::function<void(const CZuvEngine&, const std::string& persist)> check;
  // The message leaves the engine state as it was.
  bool changesNothing = false;
};

// The message, not the bytes of the row, in test listings.
void PrintTo(const Row& row, std::ostream* os) { *os << row.message; }

using C = SylvaneConnection;

// clang-format off
std::vector<Row> Rows() {
  // Built with the built-in key from an empty password and the AuthChallenge row's all-'A'
  // challenge. The row expects exactly this value, both in the line sent to the server and as the
  // stored session key.
  const std::string response = SecureLoginResponse("", "AAAAAAAAAAAAAAAAAAAA", DefaultClientKey());
  // In the Chat row, "Lobby" in the message becomes "Games" in the event. Chat events name the
  // current vector, as the later chat tests show.
  return {
      {"AdminPrivileges", "r;adm", &C::OnAdminPrivileges, {L"ZUV_CLIENT_ADMIN_PRIVILEGES;adm;"}, {},
       [](const CZuvEngine& e, const std::string&) { EXPECT_EQ(e.adminPrivileges, L"adm"); }},
      {"AppSpecific", "];x;y", &C::OnAppSpecific, {L"ZUV_CLIENT_APP_SPECIFIC;x;y;"}, {}, nullptr, true},
      {"AuthFailed", "?", &C::OnAuthFailed,
       {L"ZUV_CLIENT_STATUS;auth failed (t);", L"ZUV_CLIENT_AUTHENTICATION_FAILED;"}, {}, nullptr, true},
      {"LoginData", "#;Me;h4sh", &C::OnLoginData,
       {L"ZUV_CLIENT_USER_DATA;Me;", L"ZUV_CLIENT_CODEPAGE;932;", L"ZUV_CLIENT_SESSION_KEY;KEY=;",
        L"ZUV_CLIENT_STATUS;downloading (t);"},
       {"ZUV_GET_CONTACTS;"},
       [](const CZuvEngine& e, const std::string& persist) {
         // The login data's second field replaces the user name.
         EXPECT_EQ(e.userName, L"Me");
         EXPECT_EQ(e.attached, 1);
         // The persist line starts with the user name in lower case: "Me" gives "me", as "Bob"
         // gives "bob" in the detailed test below.
         EXPECT_EQ(persist, "ZUV_ENGINE_PERSIST\nme;hash;h4sh;\n");
       }},
      {"Avatar", "&;u;pic", &C::OnAvatar, {L"ZUV_CLIENT_AVATAR;u;pic;"}, {}, nullptr, true},
      {"VectorEntered", "G;Arena;txt;3", &C::OnVectorEntered,
       {L"ZUV_CLIENT_VECTOR;Arena;txt;", L"ZUV_CLIENT_ARENA_STATUS;1;1;"}, {},
       [](const CZuvEngine& e, const std::string&) {
         // Entering a vector replaces the current one: "Games" from Prepare becomes "Arena".
         EXPECT_EQ(e.currentVector, L"Arena");
         EXPECT_EQ(e.vectorEvent, L"ZUV_CLIENT_VECTOR;Arena;txt;");
         // The fourth field "3" is read as a number. A field that is not a number gives 0 (see
         // EnteringAVectorForgetsThePreviousPeers).
         EXPECT_EQ(e.routingMode, 3);
         // 1, not 2: "Arena" has no '/' followed by the user's name, so it is not the user's own
         // vector.
         EXPECT_EQ(e.arenaStatus, 1);
         EXPECT_EQ(e.vectorEnteredAt, SteadyStamp(e.Now()));
         // Prepare added dan. Entering clears the peers of the vector that was left.
         EXPECT_TRUE(e.arenaPeers.empty());
       }},
      {"AuthChallenge", "!;AAAAAAAAAAAAAAAAAAAA", &C::OnAuthChallenge, {},
       {"ZUV_AUTH_SECURE;me;" + response + ";;"},
       [response](const CZuvEngine& e, const std::string&) { EXPECT_EQ(e.sessionKey, ToWide(response)); }},
      {"Chat", "A;Lobby;bob;hi", &C::OnChat, {L"ZUV_CLIENT_CHAT;Games;bob;hi;"}, {},
       [](const CZuvEngine& e, const std::string&) { EXPECT_EQ(e.awaitMeshGreeting, 0); }},
      {"ContactAdded", "/;bo", &C::OnContactAdded, {L"ZUV_CLIENT_ADD_CONTACT;bo;"}, {"ZUV_DELIVER;bo;6;" + kMe},
       [](const CZuvEngine& e, const std::string& persist) {
         // The new contact goes after al, whom Prepare added. The persist file lists both in that
         // order.
         EXPECT_TRUE(e.FindContact(L"bo"));
         EXPECT_EQ(persist, "ZUV_ENGINE_PERSIST\nme;contacts;al;bo;\n");
       }},
      {"ContactRemoved", "|;al", &C::OnContactRemoved, {L"ZUV_CLIENT_REMOVE_CONTACT;al;"},
       {"ZUV_DELIVER;al;8;" + kMe},
       [](const CZuvEngine& e, const std::string& persist) {
         // Removing the only contact leaves the persist file with just its header line.
         EXPECT_TRUE(e.contacts.empty());
         EXPECT_EQ(persist, "ZUV_ENGINE_PERSIST\n");
       }},
      {"ContactList", "~", &C::OnContactList,
       {L"ZUV_CLIENT_CONNECTED_MESSENGER;", L"ZUV_CLIENT_STATUS;online (t);"}, {},
       [](const CZuvEngine& e, const std::string&) { EXPECT_TRUE(e.contacts.empty()); }},
      {"ContactOffline", "8;al", &C::OnContactOffline, {L"ZUV_CLIENT_CONTACT_OFFLINE;al;"}, {},
       [](const CZuvEngine& e, const std::string&) { EXPECT_EQ(e.FindContact(L"al")->state, 0); }},
      {"ContactOnline", "6;al;198.18.0.9;4000", &C::OnContactOnline, {L"ZUV_CLIENT_CONTACT_ONLINE;al;"},
       {"ZUV_DELIVER;al;7;" + kMe},
       [](const CZuvEngine& e, const std::string&) {
         // Online sets state 1 and takes the endpoint from fields 3 and 4. ContactOffline sets
         // state back to 0.
         EXPECT_EQ(e.FindContact(L"al")->state, 1);
         EXPECT_EQ(e.FindContact(L"al")->endpoint, udp::endpoint(make_address("198.18.0.9"), 4000));
       }},
      {"ContactReply", "7;al;198.18.0.9;4000", &C::OnContactReply, {L"ZUV_CLIENT_CONTACT_ONLINE;al;"}, {},
       [](const CZuvEngine& e, const std::string&) {
         // The reply also fills the endpoint and sends the same ONLINE event as ContactOnline.
         EXPECT_EQ(e.FindContact(L"al")->endpoint, udp::endpoint(make_address("198.18.0.9"), 4000));
       }},
      {"KeepAlive", "k", &C::OnKeepAlive, {}, {"ZUV_KEEPALIVE;;"}, nullptr, true},
      {"ModeratorPrivileges", "l;a;b", &C::OnModeratorPrivileges, {L"ZUV_CLIENT_MODERATOR_PRIVILEGES;a;b;"}, {},
       [](const CZuvEngine& e, const std::string&) { EXPECT_EQ(e.moderatorPrivileges, L"a;b"); }},
      {"Synced", "o;Srv", &C::OnSynced, {}, {},
       [](const CZuvEngine& e, const std::string&) { EXPECT_EQ(e.syncedServerName, L"Srv"); }},
      {"SpecificCount", "K;a;b;c", &C::OnSpecificCount, {L"ZUV_CLIENT_SPECIFIC_COUNT;a;b;c;"}, {}, nullptr, true},
      {"SubVector", "D;sv;0;1;2;3;4", &C::OnSubVector, {L"ZUV_CLIENT_SUB_VECTOR;sv;1;2;3;4;"}, {}, nullptr, true},
      {"UserSubVector", "D;sv;1;5;6;1;7;t", &C::OnSubVector, {L"ZUV_CLIENT_USER_SUB_VECTOR;sv;5;6;1;7;t;"}, {},
       nullptr, true},
      {"RemoveSubVector", "9;Games/Sub", &C::OnRemoveSubVector, {L"ZUV_CLIENT_REMOVE_SUB_VECTOR;Games/Sub;"}, {},
       nullptr, true},
      {"SubVectorUpdate", "+;a;b;c", &C::OnSubVectorUpdate, {L"ZUV_CLIENT_SUB_VECTOR_UPDATE;a;b;c;"}, {}, nullptr,
       true},
      {"JoinsChat", "B;Lobby;bob", &C::OnJoinsChat, {L"ZUV_CLIENT_JOINS_CHAT;Lobby;bob;"}, {},
       [](const CZuvEngine& e, const std::string&) {
         // bob is added next to carl from Prepare, because "Lobby" is the engine's chat room.
         EXPECT_EQ(e.chatMembers, (std::set<std::wstring>{L"bob", L"carl"}));
       }},
      {"JoinsVector", "E;Games;bob;198.18.0.5;4001", &C::OnJoinsVector, {L"ZUV_CLIENT_JOINS_VECTOR;bob;"}, {},
       [](const CZuvEngine& e, const std::string&) {
         // ASSERT, so that the lines below never dereference a null peer.
         ASSERT_TRUE(e.FindArenaPeer(L"bob"));
         EXPECT_EQ(e.FindArenaPeer(L"bob")->endpoint, udp::endpoint(make_address("198.18.0.5"), 4001));
         // bob plus dan from Prepare.
         EXPECT_EQ(e.arenaPeers.size(), 2u);
       }},
      {"LeavesChat", "C;Lobby;carl", &C::OnLeavesChat, {L"ZUV_CLIENT_LEAVES_CHAT;Lobby;carl;"}, {},
       [](const CZuvEngine& e, const std::string&) { EXPECT_TRUE(e.chatMembers.empty()); }},
      {"LeavesVector", "F;Games;dan", &C::OnLeavesVector, {L"ZUV_CLIENT_LEAVES_VECTOR;dan;"}, {},
       [](const CZuvEngine& e, const std::string&) { EXPECT_TRUE(e.arenaPeers.empty()); }},
      {"UserProfile", "=;1;2;3;4;5;6;7;8", &C::OnUserProfile, {L"ZUV_CLIENT_USER_PROFILE;1;2;3;4;5;6;7;8;"}, {},
       nullptr, true},
      {"VectorPasswordWrong", ");V", &C::OnVectorPasswordWrong,
       {L"ZUV_CLIENT_VECTOR_DISALLOWED;V;wrong password (t);"}, {}, nullptr, true},
      {"VectorDisallowed", "H;V;why", &C::OnVectorDisallowed, {L"ZUV_CLIENT_VECTOR_DISALLOWED;V;why;"}, {}, nullptr,
       true},
      {"VectorFull", "(;V", &C::OnVectorFull, {L"ZUV_CLIENT_VECTOR_DISALLOWED;V;full (t);"}, {}, nullptr, true},
      {"PrivateMessage", "SYL_PM;bob;hi", &C::OnPrivateMessage, {L"ZUV_CLIENT_PM;bob;hi;"}, {}, nullptr, true},
      {"Invite", "SYL_INVITE;bob;x", &C::OnInvite, {L"ZUV_CLIENT_INVITE;bob;x;;"}, {}, nullptr, true},
      {"FriendReqSent", "SYL_FRIEND_REQ_SENT;bob;x", &C::OnFriendReqSent, {L"ZUV_CLIENT_FRIEND_REQ_SENT;bob;"}, {},
       nullptr, true},
      {"FriendReqAccepted", "SYL_FRIEND_REQ_ACCEPTED;bob;x", &C::OnFriendReqAccepted,
       {L"ZUV_CLIENT_FRIEND_REQ_ACCEPTED;bob;"}, {}, nullptr, true},
      {"FriendReqCancelled", "SYL_FRIEND_REQ_CANCELLED;bob;x", &C::OnFriendReqCancelled,
       {L"ZUV_CLIENT_FRIEND_REQ_CANCELLED;bob;"}, {}, nullptr, true},
      {"FriendReqIgnored", "SYL_FRIEND_REQ_IGNORED;bob;x", &C::OnFriendReqIgnored,
       {L"ZUV_CLIENT_FRIEND_REQ_IGNORED;bob;"}, {}, nullptr, true},
      {"FriendRemoved", "SYL_FRIEND_REMOVED;bob;x", &C::OnFriendRemoved, {L"ZUV_CLIENT_FRIEND_REMOVED;bob;"}, {},
       nullptr, true},
      {"PendingFriendReqList", "SYL_PENDING_FRIEND_REQ_LIST;a;b", &C::OnPendingFriendReqList, {}, {}, nullptr, true},
      {"IgnoredFriendReqList", "SYL_IGNORED_FRIEND_REQ_LIST;a;b", &C::OnIgnoredFriendReqList, {}, {}, nullptr, true},
      {"UserBlocked", "SYL_USER_BLOCKED;bob;x", &C::OnUserBlocked, {L"ZUV_CLIENT_USER_BLOCKED;bob;"}, {}, nullptr,
       true},
      {"UserUnblocked", "SYL_USER_UNBLOCKED;bob;x", &C::OnUserUnblocked, {L"ZUV_CLIENT_USER_UNBLOCKED;bob;"}, {},
       nullptr, true},
      {"BlockedUserList", "SYL_BLOCKED_USER_LIST;a;b", &C::OnBlockedUserList, {}, {}, nullptr, true},
  };
}
// clang-format on

// Rows whose handler needs more than the code: the list messages need
// nothing and three codes need only themselves.
std::vector<Row> RowsWithAShortForm() {
  std::vector<Row> rows;
  for (const Row& row : Rows()) {
    // A message with no ';' ("?", "~", "k") has no field to drop. In ShortMessageTest, rfind would
    // return npos, and resize(npos) would throw.
    if (row.message.find(';') == std::string::npos) continue;
    // Dropping a field from these messages still leaves a message their handlers act on, so they
    // have no ignored short form.
    if (row.handler == &C::OnPendingFriendReqList || row.handler == &C::OnIgnoredFriendReqList ||
        row.handler == &C::OnBlockedUserList) {
      continue;
    }
    rows.push_back(row);
  }
  return rows;
}

// Each parameterized test calls Prepare after the fixture's SetUp, so every row starts from the
// same engine state.
class HandlerTableTest : public SylvaneHandlerTest, public testing::WithParamInterface<Row> {
 protected:
  // The same starting point for every row: in vector Games and chat room
  // Lobby (member carl), one offline contact al, one vector peer dan.
  void Prepare() {
    // Each value gives some row something to act on. Games is used by joins, leaves and
    // sub-vectors, Lobby and carl by chat joins and leaves, and KEY= by LoginData's session-key
    // event.
    engine->currentVector = L"Games";
    engine->chatRoom = L"Lobby";
    engine->chatMembers = {L"carl"};
    engine->sessionKey = L"KEY=";
    // al is the contact that the contact rows look up, remove or bring online.
    engine->AddContact(L"al");
    engine->AddArenaPeer(L"dan", L"198.18.0.6", 4002);
    // Called last, so the rows' expected events and lines hold only what Feed produces, not the
    // setup above.
    Quiet();
  }
};

// A separate fixture type, so it can be instantiated over a different row list while reusing
// Prepare.
class ShortMessageTest : public HandlerTableTest {};

// GoogleTest needs parameter names that are unique and made only of letters, digits and
// underscores. The row names meet this; the messages would not.
std::string RowName(const testing::TestParamInfo<Row>& info) { return info.param.name; }

// Events and lines are compared whole, so any extra event or line fails the row.
TEST_P(HandlerTableTest, AtItsMinimumFieldCount) {
  const Row& row = GetParam();
  Prepare();
  HandlerState before = State();
  Feed(row.message);
  EXPECT_EQ(Events(), row.events);
  EXPECT_EQ(SylvaneLines(), row.lines);
  // Persist() is read here, after Feed, so the check sees the file as the handler left it.
  if (row.check) row.check(*engine, Persist());
  // Only rows with no check set this. It compares the whole HandlerState, not just the fields a
  // check might pick.
  if (row.changesNothing) {
    EXPECT_TRUE(State() == before);
  }
}

TEST_P(ShortMessageTest, OneFieldFewerIsIgnoredWhole) {
  std::string message = GetParam().message;
  // Cuts at the last ';', so "r;adm" becomes "r" and "G;Arena;txt;3" becomes "G;Arena;txt".
  message.resize(message.rfind(';'));
  Prepare();
  HandlerState before = State();
  Feed(message);
  // Not even an event for a detached UI was tried.
  EXPECT_TRUE(ui.calls.empty());
  EXPECT_TRUE(SylvaneLines().empty());
  EXPECT_TRUE(State() == before);
}

// Both suites share the prefix EveryCode. Their suite names differ, so the generated test names do
// not clash.
INSTANTIATE_TEST_SUITE_P(EveryCode, HandlerTableTest, testing::ValuesIn(Rows()), RowName);
INSTANTIATE_TEST_SUITE_P(EveryCode, ShortMessageTest, testing::ValuesIn(RowsWithAShortForm()), RowName);

// The handler table holds the code of every row above with the row's
// handler, and no other code: a handler added without its row here fails.
// (Rows may share a code, with its handler: two forms of one message.)
TEST_F(SylvaneHandlerTest, TableHoldsTheCodeOfEveryRowAndNoOther) {
  // Maps each code to the handler its rows give it.
  std::map<std::string, SylvaneHandler> expected;
  for (const Row& row : Rows()) {
    // Field 0 is the code, e.g. "SYL_PM" from "SYL_PM;bob;hi". emplace keeps the first row's
    // handler when a code repeats, as "D" does for SubVector and UserSubVector.
    const auto entry = expected.emplace(ToNarrow(SplitSylvaneFields(ToWide(row.message))[0]), row.handler).first;
    // A repeated code is only allowed if its later row names the same handler.
    EXPECT_TRUE(entry->second == row.handler) << row.name << ": another row gives its code another handler";
  }
  // Whole-map equality: an extra code, a missing code or a different handler all fail.
  EXPECT_TRUE(g_sylvaneHandlers == expected);
}

TEST_F(SylvaneHandlerTest, ALaterSessionKeepsTheTableAsItIs) {
  // g_sylvaneHandlers is global. The entry is saved so it can be put back at the end for the tests
  // that follow.
  SylvaneHandler kept = g_sylvaneHandlers["k"];
  g_sylvaneHandlers["k"] = &C::OnAvatar;
  // Building and destroying a connection must not rebuild the table, or the swapped entry would be
  // lost.
  delete new SylvaneConnection();
  EXPECT_TRUE(g_sylvaneHandlers["k"] == &C::OnAvatar);
  // Restores the real keepalive handler. Without this, every later test that feeds "k" would get
  // OnAvatar.
  g_sylvaneHandlers["k"] = kept;
}

TEST_F(SylvaneHandlerTest, UnknownCodesAndEmptyMessagesAreDropped) {
  HandlerState before = State();
  // Codes match whole and case-sensitively. "SYL_PMX" is not "SYL_PM", "syl_pm" is not "SYL_PM",
  // and "rr" is not "r". ";" has an empty code.
  for (const char* message : {"", ";", "Z;a;b", "SYL_PMX;a;b", "syl_pm;a;b", "rr;x"}) Feed(message);
  EXPECT_TRUE(ui.calls.empty());
  EXPECT_TRUE(SylvaneLines().empty());
  EXPECT_TRUE(State() == before);
}

// ---------------------------------------------------------------------------
// Session

TEST_F(SylvaneHandlerTest, LoginDataReportsInOrderAndOpensTheGeneralChat) {
  // With autoOpenChat set, login data also moves the session to General Chat.
  g_config->autoOpenChat = 1;
  g_config->codepage = 1252;
  engine->sessionKey = L"KEY=";
  engine->awaitMeshGreeting = 0;
  engine->savedMeshChat = L"old";
  engine->chatMembers = {L"zed"};
  // Set order (by MAC key) differs from text order here.
  engine->localConsoles = {0x665544332211ull, 0xAAull};
  // The fourth field is extra and ignored.
  Feed("#;Bob;h4sh;extra");

  EXPECT_EQ(engine->userName, L"Bob");
  EXPECT_EQ(engine->attached, 1);
  EXPECT_EQ(Events(),
            (EventList{L"ZUV_CLIENT_USER_DATA;Bob;", L"ZUV_CLIENT_CODEPAGE;1252;", L"ZUV_CLIENT_SESSION_KEY;KEY=;",
                       L"ZUV_CLIENT_STATUS;downloading (t);", L"ZUV_CLIENT_CHATMODE;General Chat;"}));
  // Consoles go out in set order, each as 12 hex digits from the lowest byte up. 0xAA gives
  // "AA0000000000", and 0x665544332211 gives "112233445566".
  EXPECT_EQ(SylvaneLines(), (Lines{"ZUV_GET_CONTACTS;", "ZUV_LOCAL_CONSOLE;AA0000000000;",
                                   "ZUV_LOCAL_CONSOLE;112233445566;", "ZUV_CHATMODE;General Chat;"}));
  // The handler now waits for the mesh greeting, which is the first chat line.
  EXPECT_EQ(engine->awaitMeshGreeting, 1);
  EXPECT_TRUE(engine->savedMeshChat.empty());
  // Joining General Chat forgets the members of the previous room.
  EXPECT_TRUE(engine->chatMembers.empty());
  EXPECT_EQ(engine->chatRoom, L"General Chat");
  // The persist line uses the new user name in lower case.
  EXPECT_EQ(Persist(), "ZUV_ENGINE_PERSIST\nbob;hash;h4sh;\n");

  // The mesh's greeting is the first chat line: kept for a later UI.
  Feed("A;General Chat;Zuv Sylvane Mesh;Welcome");
  // The greeting is kept whole as an event line, and the wait ends after one chat line.
  EXPECT_EQ(engine->savedMeshChat, L"ZUV_CLIENT_CHAT;General Chat;Zuv Sylvane Mesh;Welcome;");
  EXPECT_EQ(engine->awaitMeshGreeting, 0);
  EXPECT_EQ(Events(), (EventList{L"ZUV_CLIENT_CHAT;General Chat;Zuv Sylvane Mesh;Welcome;"}));
}

// Without autoOpenChat set here, only the contact request goes out.
TEST_F(SylvaneHandlerTest, LoginDataWithoutAutomaticChatLeavesTheChatAlone) {
  engine->awaitMeshGreeting = 0;
  engine->chatRoom = L"Lobby";
  engine->chatMembers = {L"zed"};
  Feed("#;Bob;h4sh");
  EXPECT_EQ(SylvaneLines(), (Lines{"ZUV_GET_CONTACTS;"}));
  EXPECT_EQ(engine->awaitMeshGreeting, 0);
  EXPECT_EQ(engine->chatRoom, L"Lobby");
  EXPECT_EQ(engine->chatMembers, (std::set<std::wstring>{L"zed"}));
}

// Any chat line ends the wait. A greeting that comes after another sender's line is not saved.
TEST_F(SylvaneHandlerTest, AChatLineFromAnotherSenderEndsTheWaitForTheGreeting) {
  engine->awaitMeshGreeting = 1;
  Feed("A;General Chat;bob;first");
  Feed("A;General Chat;Zuv Sylvane Mesh;Welcome");
  EXPECT_TRUE(engine->savedMeshChat.empty());
  EXPECT_EQ(engine->awaitMeshGreeting, 0);
  // Outside a vector the UI sees the general room, whatever f1 said.
  engine->currentVector.clear();
  Feed("A;elsewhere;bob;x");
  EXPECT_EQ(Events().back(), L"ZUV_CLIENT_CHAT;General Chat;bob;x;");
}

// The status text comes from g_strings. With ID_STATUS_SYNCED erased, the text is empty and only
// ": Two" is printed.
TEST_F(SylvaneHandlerTest, SyncedPrintsTheLocalisedTextAndTheName) {
  testing::internal::CaptureStdout();
  Feed("o;Server One");
  g_strings.erase("ID_STATUS_SYNCED");
  Feed("o;Two");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "synced (t): Server One\n: Two\n");
  EXPECT_EQ(engine->syncedServerName, L"Two");
  // Synced only prints and stores the name; the UI gets nothing.
  EXPECT_TRUE(Events().empty());
}

TEST_F(SylvaneHandlerTest, KeepaliveAnswersEachTime) {
  Feed("k");
  // Extra fields do not stop the answer, and every keepalive is answered.
  Feed("k;whatever");
  EXPECT_EQ(SylvaneLines(), (Lines{"ZUV_KEEPALIVE;;", "ZUV_KEEPALIVE;;"}));
}

// ---------------------------------------------------------------------------
// Vectors

TEST_F(SylvaneHandlerTest, OwnVectorIsNamedAfterTheUser) {
  // arenaStatus2 shows up as the event's second number.
  engine->userName = L"Bob";
  engine->arenaStatus2 = 3;
  struct Case {
    const char* vector;
    int status;
  };
  // Status 2 only when the text after a '/' is exactly the user name and ends the vector name.
  // "Bob" has no '/', "Games/bob" differs in case, and "A/Bob/x" has more after the name.
  for (const Case& c : {Case{"Games/Bob", 2}, Case{"Games/Bobby", 1}, Case{"Bob", 1}, Case{"Games/bob", 1},
                        Case{"/Bob", 2}, Case{"A/Bob/x", 1}}) {
    SCOPED_TRACE(c.vector);
    Feed(std::string("G;") + c.vector + ";t;1");
    EXPECT_EQ(engine->arenaStatus, c.status);
    EXPECT_EQ(Events().back(), FormatText(std::wstring(L"ZUV_CLIENT_ARENA_STATUS;%1%;3;"), c.status));
  }
}

TEST_F(SylvaneHandlerTest, EnteringAVectorForgetsThePreviousPeers) {
  engine->currentVector = L"Old";
  engine->AddArenaPeer(L"dan", L"198.18.0.6", 4002);
  // Moves the clock, so the entry stamp is a new value and not the fixture's start time.
  clock.Advance(1234);
  // "fast" is not a number, so routingMode is 0. The fifth field is ignored.
  Feed("G;New;shown;fast;2500");
  EXPECT_TRUE(engine->arenaPeers.empty());
  EXPECT_EQ(engine->currentVector, L"New");
  EXPECT_EQ(engine->routingMode, 0);  // not a number
  EXPECT_EQ(engine->vectorEnteredAt, SteadyStamp(clock.now));
  // Kept for a UI that attaches later, and sent to this one.
  EXPECT_EQ(engine->vectorEvent, L"ZUV_CLIENT_VECTOR;New;shown;");
  EXPECT_EQ(Events(), (EventList{L"ZUV_CLIENT_VECTOR;New;shown;", L"ZUV_CLIENT_ARENA_STATUS;1;1;"}));
}

// The user's own join ("me"), a join to another vector, and a vector name that differs only in
// case are all ignored.
TEST_F(SylvaneHandlerTest, JoinsOfTheUserOrOfAnotherVectorChangeNothing) {
  engine->currentVector = L"Games";
  HandlerState before = State();
  Feed("E;Games;me;198.18.0.5;4001");
  Feed("E;Other;bob;198.18.0.5;4001");
  Feed("E;games;bob;198.18.0.5;4001");
  EXPECT_TRUE(ui.calls.empty());
  EXPECT_TRUE(SylvaneLines().empty());
  EXPECT_TRUE(State() == before);
}

TEST_F(SylvaneHandlerTest, JoinTakesThePortCutTo16BitsAndRefusesBadAddresses) {
  engine->currentVector = L"Games";
  // 70000 is cut to 16 bits: 70000 & 0xFFFF = 4464.
  Feed("E;Games;bob;198.18.0.5;70000");
  // A port that is not a number reads as 0, but the peer is still kept.
  Feed("E;Games;cy;198.18.0.7;port");
  // IPv6 addresses are accepted.
  Feed("E;Games;dee;::1;5");
  Feed("E;Games;eve;not an address;4001");
  // A trailing line feed makes the address unparsable, so fay is not added.
  Feed("E;Games;fay;198.18.0.8\n;4001");
  EXPECT_EQ(engine->FindArenaPeer(L"bob")->endpoint, udp::endpoint(make_address("198.18.0.5"), 70000 & 0xFFFF));
  EXPECT_EQ(engine->FindArenaPeer(L"cy")->endpoint, udp::endpoint(make_address("198.18.0.7"), 0));
  EXPECT_EQ(engine->FindArenaPeer(L"dee")->endpoint, udp::endpoint(make_address("::1"), 5));
  EXPECT_FALSE(engine->FindArenaPeer(L"eve"));
  EXPECT_FALSE(engine->FindArenaPeer(L"fay"));
  // The UI hears of every join, with an address or not.
  EXPECT_EQ(Events().size(), 5u);
}

// In debug mode, a chat line in the current vector lists the message's fields, each followed by
// '-'.
TEST_F(SylvaneHandlerTest, JoinInDebugModeAddsAChatLineOfTheFields) {
  engine->currentVector = L"Games";
  engine->debugMode = 1;
  Feed("E;Games;bob;198.18.0.5;4001;x");
  EXPECT_EQ(Events(), (EventList{L"ZUV_CLIENT_JOINS_VECTOR;bob;",
                                 L"ZUV_CLIENT_CHAT;Games;Local Zuv Engine;DEBUG: E-Games-bob-198.18.0.5-4001-x-;"}));
}

// A leave is acted on only for the current vector. A leave for Other gives neither an event nor a
// removal.
TEST_F(SylvaneHandlerTest, LeavesOfTheCurrentVectorOnly) {
  engine->currentVector = L"Games";
  engine->AddArenaPeer(L"dan", L"198.18.0.6", 4002);
  Feed("F;Other;dan");
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(engine->FindArenaPeer(L"dan"));
  // A user who is not in the table still makes the event.
  Feed("F;Games;zed");
  EXPECT_EQ(Events(), (EventList{L"ZUV_CLIENT_LEAVES_VECTOR;zed;"}));
  EXPECT_TRUE(engine->FindArenaPeer(L"dan"));
  Feed("F;Games;dan");
  EXPECT_TRUE(engine->arenaPeers.empty());
}

// ---------------------------------------------------------------------------
// Sub-vectors

TEST_F(SylvaneHandlerTest, SubVectorListing) {
  // A user's sub-vector: numbers as unsigned decimals, the flag 1 only for "1".
  Feed("D;sv;1;-1;x;yes;7;text;extra");
  // The line above shows the parsing: "-1" wraps to 4294967295, "x" reads 0, "yes" gives flag 0,
  // and the extra field is dropped. This one passes 5, 6, 0 and 7 unchanged.
  Feed("D;sv;1;5;6;0;7;text");
  // Any other kind: five values as received, the kind left out.
  Feed("D;sv;2;a;b;c;d");
  // An empty kind is "any other kind" too, so the five values pass through.
  Feed("D;sv;;a;b;c;d;e");
  EXPECT_EQ(Events(), (EventList{L"ZUV_CLIENT_USER_SUB_VECTOR;sv;4294967295;0;0;7;text;",
                                 L"ZUV_CLIENT_USER_SUB_VECTOR;sv;5;6;0;7;text;", L"ZUV_CLIENT_SUB_VECTOR;sv;a;b;c;d;",
                                 L"ZUV_CLIENT_SUB_VECTOR;sv;a;b;c;d;"}));
}

TEST_F(SylvaneHandlerTest, SubVectorRemovedOnlyForTheCurrentVector) {
  struct Case {
    const char* current;
    const char* removed;
    bool event;
  };
  // An event only when the text before the removed name's last '/' equals the current vector, or
  // the whole name does when it has no '/'. "A/B/C" matches "A/B", not "A", and "/Sub" matches "".
  for (const Case& c : {Case{"Games", "Games/Sub", true}, Case{"Games", "Sub", false}, Case{"Sub", "Sub", true},
                        Case{"Other", "Games/Sub", false}, Case{"A/B", "A/B/C", true}, Case{"A", "A/B/C", false},
                        Case{"", "/Sub", true}, Case{"Games", "Games/", true}}) {
    SCOPED_TRACE(std::string(c.current) + " " + c.removed);
    engine->currentVector = ToWide(c.current);
    Feed(std::string("9;") + c.removed);
    EventList events = Events();
    EXPECT_EQ(events.size(), c.event ? 1u : 0u);
    // The guard keeps events[0] from being read after the size check has already failed.
    if (c.event && !events.empty()) {
      EXPECT_EQ(events[0], L"ZUV_CLIENT_REMOVE_SUB_VECTOR;" + ToWide(c.removed) + L";");
    }
  }
}

// ---------------------------------------------------------------------------
// Chat

// The ZUV_CLIENT_CHAT2 pieces of one long chat text.
struct Piece {
  std::wstring chunk;
  // later is 1 on each piece after the first. more is 1 on each piece before the last.
  std::wstring later, more;
};

// Splits each CHAT2 event after the header. Every event ends in ';', so a good one gives four
// fields, the last empty. ";0;1;" gives "", "0", "1", "".
std::vector<Piece> Pieces(const EventList& events, const std::wstring& header) {
  std::vector<Piece> pieces;
  for (const std::wstring& e : events) {
    EXPECT_EQ(e.compare(0, header.size() + 1, header + L";"), 0) << ToNarrow(e.substr(0, 60));
    // Header, chunk (no ';' inside the tests' texts), two flags.
    std::vector<std::wstring> f = SplitSylvaneFields(e.substr(header.size() + 1));
    EXPECT_EQ(f.size(), 4u);
    if (f.size() == 4u) pieces.push_back({f[0], f[1], f[2]});
  }
  return pieces;
}

class ChatTest : public SylvaneHandlerTest {
 protected:
  void SetUp() override {
    SylvaneHandlerTest::SetUp();
    engine->currentVector = L"Games";
  }
  // CHAT2 names the message's room ("room"), while a single CHAT event names the current vector
  // ("Games").
  const std::wstring header = L"ZUV_CLIENT_CHAT2;room;bob";
  // Tests count in UTF-16 units and send UTF-8, as the server would.
  void Chat(const std::wstring& text) { Feed("A;room;bob;" + UnitsToUtf8(text)); }
};

TEST_F(ChatTest, UpTo1200CharactersIsOneChatEvent) {
  std::wstring text(1200, L'x');
  Chat(text);
  EXPECT_EQ(Events(), (EventList{L"ZUV_CLIENT_CHAT;Games;bob;" + text + L";"}));

  Chat(text + L"y");
  std::vector<Piece> pieces = Pieces(Events(), header);
  ASSERT_EQ(pieces.size(), 2u);
  // One line longer than the limit is never cut: an empty first piece, then
  // the line alone.
  EXPECT_EQ(pieces[0].chunk, L"");
  EXPECT_EQ(pieces[0].later + pieces[0].more, L"01");
  EXPECT_EQ(pieces[1].chunk, text + L"y\n");
  EXPECT_EQ(pieces[1].later + pieces[1].more, L"10");
}

// 700 + 1 + 700 is over the limit, so the second piece holds b, c and their line feeds: 712
// characters.
TEST_F(ChatTest, LinesOf700And700And10MakeTwoPieces) {
  std::wstring a(700, L'a'), b(700, L'b'), c(10, L'c');
  Chat(a + L"\n" + b + L"\n" + c);
  std::vector<Piece> pieces = Pieces(Events(), header);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].chunk, a + L"\n");
  EXPECT_EQ(pieces[0].later + pieces[0].more, L"01");
  EXPECT_EQ(pieces[1].chunk, b + L"\n" + c + L"\n");
  EXPECT_EQ(pieces[1].later + pieces[1].more, L"10");
}

TEST_F(ChatTest, MiddlePiecesCarryBothFlagsAndEmptyLinesStay) {
  std::wstring a(1000, L'a'), b(1000, L'b'), c(1000, L'c');
  Chat(a + L"\n\n" + b + L"\n" + c + L"\n");
  std::vector<Piece> pieces = Pieces(Events(), header);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].chunk, a + L"\n\n");
  EXPECT_EQ(pieces[1].chunk, b + L"\n");
  // The text's own last line feed makes an empty last line.
  EXPECT_EQ(pieces[2].chunk, c + L"\n\n");
  EXPECT_EQ(pieces[0].later + pieces[0].more, L"01");
  EXPECT_EQ(pieces[1].later + pieces[1].more, L"11");
  EXPECT_EQ(pieces[2].later + pieces[2].more, L"10");
}

// The header is 25 characters. fit = (1200 - 25 - 99) / 100 + 1 = 11: after 11 lines, 1100 + 99 +
// 25 = 1224 is over 1200, so the first piece has 1100 characters and the second 900.
TEST_F(ChatTest, PiecesFillUpToTheLimitWithTheHeader) {
  // Lines of 99 characters (100 with their line feed): a chunk takes lines
  // while chunk + next line + header stay within 1200.
  std::wstring line(99, L'x'), text;
  for (int i = 0; i < 20; ++i) text += (i ? L"\n" : L"") + line;
  Chat(text);
  std::vector<Piece> pieces = Pieces(Events(), header);
  ASSERT_EQ(pieces.size(), 2u);
  std::size_t fit = (1200 - header.size() - 99) / 100 + 1;
  EXPECT_EQ(pieces[0].chunk.size(), fit * 100);
  EXPECT_EQ(pieces[0].chunk.size() + pieces[1].chunk.size(), 2000u);
  EXPECT_EQ(pieces[0].chunk + pieces[1].chunk, text + L"\n");

  // A first line that with the header makes exactly 1200 still fits.
  std::wstring exact(1200 - header.size(), L'e');
  Chat(exact + L"\n" + line);
  pieces = Pieces(Events(), header);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].chunk, exact + L"\n");
  EXPECT_EQ(pieces[1].chunk, line + L"\n");
}

TEST_F(ChatTest, CharactersBeyondU_FFFFCountAsTwo) {
  // U+1F600 is two UTF-16 units: 600 of them are 1200 units.
  std::wstring face = {wchar_t(0xD83D), wchar_t(0xDE00)};
  std::wstring text;
  for (int i = 0; i < 600; ++i) text += face;
  Chat(text);
  EXPECT_EQ(Events(), (EventList{L"ZUV_CLIENT_CHAT;Games;bob;" + text + L";"}));

  // One unit more, in two lines: pieces, and no pair is ever cut.
  std::wstring half;
  for (int i = 0; i < 300; ++i) half += face;
  // 600 + 1 + 601 = 1202 units, so the text is split at the line feed, between whole pairs.
  Chat(half + L"\n" + half + L"x");
  std::vector<Piece> pieces = Pieces(Events(), header);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].chunk, half + L"\n");
  EXPECT_EQ(pieces[1].chunk, half + L"x\n");
}

// 1300 characters in one line: an empty first piece named after the message's room and sender,
// then the line.
TEST_F(ChatTest, TheFirstPieceIsNamedAfterTheMessagesRoomAndSender) {
  Feed("A;Games;al;" + std::string(1300, 'z'));
  EventList events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], L"ZUV_CLIENT_CHAT2;Games;al;;0;1;");
}

TEST_F(ChatTest, JoinsCountOnlyForTheCurrentRoomLeavesForAny) {
  engine->chatRoom = L"Lobby";
  Feed("B;Other;bob");
  Feed("B;Lobby;cy");
  EXPECT_EQ(engine->chatMembers, (std::set<std::wstring>{L"cy"}));
  // A leave removes the member whatever its room, unlike a join, which is added only for the
  // current room.
  Feed("C;Other;cy");
  EXPECT_TRUE(engine->chatMembers.empty());
  EXPECT_EQ(Events(), (EventList{L"ZUV_CLIENT_JOINS_CHAT;Other;bob;", L"ZUV_CLIENT_JOINS_CHAT;Lobby;cy;",
                                 L"ZUV_CLIENT_LEAVES_CHAT;Other;cy;"}));
}

}  // namespace
