// The Sylvane messenger handlers: presence notices between contacts, the
// game channel, private messages and invitations with the backlog, the
// contact list with the persist file, and names that carry control
// characters or characters beyond 8 bits.
#include "base/Utf8Units.h"
#include "links/SylvaneHandlerFixture.h"

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

class MessengerTest : public SylvaneHandlerTest {
 protected:
  // A contact in the table, offline, without the events of adding it.
  std::shared_ptr<CZuvMessengerItem> Contact(const std::wstring& name) {
    engine->AddContact(name);
    Quiet();
    return engine->FindContact(name);
  }

  std::vector<std::string> Backlog() { return {engine->inviteBacklog.begin(), engine->inviteBacklog.end()}; }
};

// ---------------------------------------------------------------------------
// Presence

TEST_F(MessengerTest, OnlineAnnouncementIsAnsweredAndBringsTheContactOnline) {
  auto al = Contact(L"al");
  clock.Advance(500);
  Feed("6;al;198.18.0.9;4000");
  EXPECT_EQ(SylvaneLines(), (Lines{"ZUV_DELIVER;al;7;" + kMe}));
  EXPECT_EQ(Events(), (EventList{L"ZUV_CLIENT_CONTACT_ONLINE;al;"}));
  EXPECT_EQ(al->state, 1);
  EXPECT_EQ(al->endpoint, udp::endpoint(make_address("198.18.0.9"), 4000));
  EXPECT_EQ(al->lastSeen, SteadyStamp(clock.now));

  // The answer from the other side: online again, nothing sent back.
  Feed("7;al;198.18.0.10;4001");
  EXPECT_TRUE(SylvaneLines().empty());
  EXPECT_EQ(Events(), (EventList{L"ZUV_CLIENT_CONTACT_ONLINE;al;"}));
  EXPECT_EQ(al->endpoint, udp::endpoint(make_address("198.18.0.10"), 4001));

  Feed("8;al");
  EXPECT_TRUE(SylvaneLines().empty());
  EXPECT_EQ(Events(), (EventList{L"ZUV_CLIENT_CONTACT_OFFLINE;al;"}));
  EXPECT_EQ(al->state, 0);
  EXPECT_EQ(al->endpoint, udp::endpoint(boost::asio::ip::address_v4::any(), 0));
  // An offline contact stays in the table.
  EXPECT_EQ(engine->FindContact(L"al"), al);
}

TEST_F(MessengerTest, NoticesFromUsersWhoAreNoContactsChangeNothing) {
  Contact(L"al");
  HandlerState before = State();
  Feed("6;zed;198.18.0.9;4000");
  Feed("7;zed;198.18.0.9;4000");
  Feed("8;zed");
  Feed("6;Al;198.18.0.9;4000");
  EXPECT_TRUE(ui.calls.empty());
  EXPECT_TRUE(SylvaneLines().empty());
  EXPECT_TRUE(State() == before);
}

TEST_F(MessengerTest, PresencePortsAreCutTo16BitsAndBadAddressesRefused) {
  auto al = Contact(L"al");
  Feed("6;al;198.18.0.9;65537");
  EXPECT_EQ(al->endpoint, udp::endpoint(make_address("198.18.0.9"), 1));
  Feed("7;al;198.18.0.9;port");
  EXPECT_EQ(al->endpoint, udp::endpoint(make_address("198.18.0.9"), 0));
  Quiet();

  al->state = 0;
  // The answer goes out first; an address that is none leaves the contact
  // as it was.
  for (const char* address : {"nowhere", "198.18.0.9\n", "", "198.18.0.999"}) {
    Feed(std::string("6;al;") + address + ";4000");
  }
  EXPECT_EQ(SylvaneLines().size(), 4u);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(al->state, 0);
}

TEST_F(MessengerTest, GameChannelNeedsNoContact) {
  auto al = Contact(L"al");
  HandlerState before = State();
  Feed("7;**GAMECHANNEL;zed;hello there");
  Feed("7;**GAMECHANNEL;al;198.18.0.9");
  EXPECT_EQ(Events(),
            (EventList{L"ZUV_CLIENT_GAMECHANNEL;zed;hello there;", L"ZUV_CLIENT_GAMECHANNEL;al;198.18.0.9;"}));
  EXPECT_TRUE(SylvaneLines().empty());
  EXPECT_TRUE(State() == before);
  // Exact marker only.
  Feed("7;**gamechannel;zed;x");
  EXPECT_TRUE(Events().empty());
}

// ---------------------------------------------------------------------------
// Private messages, invitations and the backlog

TEST_F(MessengerTest, WithoutAUiTwentyMessagesLeaveSixteenLines) {
  ui.attached = false;
  for (int i = 10; i < 30; ++i) Feed("SYL_PM;u" + std::to_string(i) + ";hi");
  std::vector<std::string> expected;
  for (int i = 10; i < 26; ++i) expected.push_back("ZUV_CLIENT_PM_BACKLOG;u" + std::to_string(i) + ";hi;");
  EXPECT_EQ(Backlog(), expected);
  // Nothing was tried on the UI side.
  EXPECT_TRUE(ui.calls.empty());

  // A full backlog loses invitations as well.
  Feed("SYL_INVITE;a;b;c");
  EXPECT_EQ(engine->inviteBacklog.size(), 16u);

  // An attached UI gets the next ones directly; the backlog stays as it is.
  ui.attached = true;
  Feed("SYL_PM;u99;live");
  EXPECT_EQ(Events(), (EventList{L"ZUV_CLIENT_PM;u99;live;"}));
  EXPECT_EQ(Backlog(), expected);
}

TEST_F(MessengerTest, EqualMessagesAreKeptOnceInOrder) {
  ui.attached = false;
  Feed("SYL_PM;bob;same");
  Feed("SYL_PM;bob;same");
  Feed("SYL_INVITE;al;game");
  Feed("SYL_PM;al;first");
  EXPECT_EQ(Backlog(),
            (std::vector<std::string>{"ZUV_CLIENT_INVITE_BACKLOG;al;game;;", "ZUV_CLIENT_PM_BACKLOG;al;first;",
                                      "ZUV_CLIENT_PM_BACKLOG;bob;same;"}));
}

TEST_F(MessengerTest, PrivateMessageShowsTwoValuesLiveAndTheThirdInTheBacklog) {
  Feed("SYL_PM;bob;hi;extra");
  Feed("SYL_PM;bob;hi;extra;more");
  EXPECT_EQ(Events(), (EventList{L"ZUV_CLIENT_PM;bob;hi;", L"ZUV_CLIENT_PM;bob;hi;"}));
  ui.attached = false;
  Feed("SYL_PM;bob;hi;extra;more");
  Feed("SYL_PM;cy;hi");
  EXPECT_EQ(Backlog(),
            (std::vector<std::string>{"ZUV_CLIENT_PM_BACKLOG;bob;hi;extra;", "ZUV_CLIENT_PM_BACKLOG;cy;hi;"}));
}

TEST_F(MessengerTest, InvitationsCarryThreeOrFourValues) {
  Feed("SYL_INVITE;bob;x");
  Feed("SYL_INVITE;bob;x;y");
  Feed("SYL_INVITE;bob;x;y;z");
  Feed("SYL_INVITE;bob;x;y;z;beyond");
  Feed("SYL_INVITE;bob;;;");
  EXPECT_EQ(Events(),
            (EventList{L"ZUV_CLIENT_INVITE;bob;x;;", L"ZUV_CLIENT_INVITE;bob;x;y;", L"ZUV_CLIENT_INVITE;bob;x;y;z;",
                       L"ZUV_CLIENT_INVITE;bob;x;y;z;", L"ZUV_CLIENT_INVITE;bob;;;;"}));
  ui.attached = false;
  Feed("SYL_INVITE;bob;x");
  Feed("SYL_INVITE;cy;x;y;z;beyond");
  EXPECT_EQ(Backlog(),
            (std::vector<std::string>{"ZUV_CLIENT_INVITE_BACKLOG;bob;x;;", "ZUV_CLIENT_INVITE_BACKLOG;cy;x;y;z;"}));
}

// Characters above U+00FF reach the UI cut to their low 8 bits; where the
// cut would give a control character or ';' the UI gets '?' instead.
TEST_F(MessengerTest, PrivateMessagesAreCutTo8BitsWithoutMakingSeparators) {
  std::wstring sender = {wchar_t(0x141), L'x', wchar_t(0xE9)};  // 0x41 'A', x, 0xE9
  std::wstring text = {wchar_t(0x101), wchar_t(0x13B), wchar_t(0x100), wchar_t(0xD83D), wchar_t(0xDE00),
                       L'\n',          L'\t',          wchar_t(0x17F), wchar_t(0x20AC)};
  Feed("SYL_PM;" + UnitsToUtf8(sender) + ";" + UnitsToUtf8(text) + ";" + UnitsToUtf8(text));
  // 0x101, 0x13B and 0x100 would be 0x01, ';' and NUL; the face is
  // D83D DE00: '=' and NUL; 0x17F would be DEL. Line feed and tab came as
  // they are, and the euro sign 0x20AC gives 0xAC.
  std::string narrowText = std::string("???") + "=?\n\t?\xAC";
  EXPECT_EQ(Events(), (EventList{ToWide("ZUV_CLIENT_PM;Ax\xE9;" + narrowText + ";")}));
  ui.attached = false;
  Feed("SYL_INVITE;" + UnitsToUtf8(sender) + ";" + UnitsToUtf8(text) + ";a;" + UnitsToUtf8(text));
  EXPECT_EQ(Backlog(),
            (std::vector<std::string>{"ZUV_CLIENT_INVITE_BACKLOG;Ax\xE9;" + narrowText + ";a;" + narrowText + ";"}));
}

// A NUL from the server (it can come in UTF-8 or in a message with bytes
// above 0x7F) reaches the UI as '?'; a line feed stays.
TEST_F(MessengerTest, NulInAPrivateMessageBecomesAQuestionMark) {
  const std::string nul(1, '\0');
  Feed("SYL_PM;b" + nul + "b;a" + nul + "\nz;x" + nul);
  EXPECT_EQ(Events(), (EventList{L"ZUV_CLIENT_PM;b?b;a?\nz;"}));
  ui.attached = false;
  Feed("SYL_INVITE;b" + nul + "b;r" + nul + ";p;v" + nul);
  EXPECT_EQ(Backlog(), (std::vector<std::string>{"ZUV_CLIENT_INVITE_BACKLOG;b?b;r?;p;v?;"}));
}

// ---------------------------------------------------------------------------
// The contact list and the persist file

TEST_F(MessengerTest, EmptyServerListRestoresTheStoredOne) {
  WritePersist({"me;contacts;al;bob;", "other;contacts;zed;"});
  std::string stored = Persist();
  Feed("~");
  EXPECT_EQ(engine->contacts.size(), 2u);
  EXPECT_TRUE(engine->FindContact(L"al") && engine->FindContact(L"bob"));
  EXPECT_EQ(Events(), (EventList{L"ZUV_CLIENT_ADD_CONTACT;al;", L"ZUV_CLIENT_ADD_CONTACT;bob;",
                                 L"ZUV_CLIENT_CONNECTED_MESSENGER;", L"ZUV_CLIENT_STATUS;online (t);"}));
  EXPECT_EQ(SylvaneLines(), (Lines{"ZUV_DELIVER;al;6;" + kMe, "ZUV_DELIVER;bob;6;" + kMe}));
  // Saved again, to the same text.
  EXPECT_EQ(Persist(), stored);
}

TEST_F(MessengerTest, AListWithOnlyEmptyFieldsCountsAsEmpty) {
  WritePersist({"me;contacts;al;bob;"});
  Contact(L"old");
  Feed("~;;;");
  EXPECT_EQ(engine->contacts.size(), 2u);
  EXPECT_FALSE(engine->FindContact(L"old"));
  EXPECT_EQ(Persist(), "ZUV_ENGINE_PERSIST\nme;contacts;al;bob;\n");
}

TEST_F(MessengerTest, ServerListReplacesTheStoredOne) {
  WritePersist({"me;contacts;al;bob;", "me;hash;h;"});
  Contact(L"old");
  Feed("~;zed;;cy");
  EXPECT_EQ(engine->contacts.size(), 2u);
  EXPECT_TRUE(engine->FindContact(L"zed") && engine->FindContact(L"cy"));
  EXPECT_EQ(Persist(), "ZUV_ENGINE_PERSIST\nme;contacts;cy;zed;\nme;hash;h;\n");
  EXPECT_EQ(SylvaneLines(), (Lines{"ZUV_DELIVER;zed;6;" + kMe, "ZUV_DELIVER;cy;6;" + kMe}));
}

TEST_F(MessengerTest, NothingStoredAndNothingSentLeavesAnEmptyList) {
  WritePersist({"other;contacts;zed;"});
  Feed("~");
  EXPECT_TRUE(engine->contacts.empty());
  EXPECT_EQ(Events(), (EventList{L"ZUV_CLIENT_CONNECTED_MESSENGER;", L"ZUV_CLIENT_STATUS;online (t);"}));
  EXPECT_EQ(Persist(), "ZUV_ENGINE_PERSIST\nother;contacts;zed;\n");
}

TEST_F(MessengerTest, AddedAndRemovedContactsAreStored) {
  Feed("/;cy");
  Feed("/;al");
  EXPECT_EQ(Persist(), "ZUV_ENGINE_PERSIST\nme;contacts;al;cy;\n");
  Quiet();
  Feed("|;cy");
  EXPECT_EQ(SylvaneLines(), (Lines{"ZUV_DELIVER;cy;8;" + kMe}));
  EXPECT_EQ(Events(), (EventList{L"ZUV_CLIENT_REMOVE_CONTACT;cy;"}));
  EXPECT_EQ(Persist(), "ZUV_ENGINE_PERSIST\nme;contacts;al;\n");
  // A user who is no contact is told all the same.
  Feed("|;zed");
  EXPECT_EQ(SylvaneLines(), (Lines{"ZUV_DELIVER;zed;8;" + kMe}));
  // An empty name does nothing.
  Events();
  HandlerState before = State();
  Feed("/;");
  Feed("|;");
  EXPECT_TRUE(ui.calls.empty());
  EXPECT_TRUE(SylvaneLines().empty());
  EXPECT_TRUE(State() == before);
}

// ---------------------------------------------------------------------------
// Names with control characters and characters beyond 16 bits

TEST_F(MessengerTest, ControlCharactersInNamesNeverBreakALineOrAnEvent) {
  const std::wstring face = {wchar_t(0xD83D), wchar_t(0xDE00)};
  const std::vector<std::wstring> names = {
      L"a\nb", L"tab\there", std::wstring(L"nul\0x", 5), L"del\x7f", L"sp ace", L"per%cent%1%", L"%s", face + L"x"};
  for (const std::wstring& name : names) {
    SCOPED_TRACE(ToNarrow(name));
    Feed("/;" + UnitsToUtf8(name));
    Feed("6;" + UnitsToUtf8(name) + ";198.18.0.9;4000");
    // Each line the server got is one message with its own fields.
    Lines lines = SylvaneLines();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
      std::wstring units;
      ASSERT_TRUE(Utf8ToUnits(line, units));
      std::vector<std::wstring> f = SplitSylvaneFields(units);
      ASSERT_EQ(f.size(), 9u);
      EXPECT_EQ(f[1], name);
    }
    EventList events = Events();
    ASSERT_EQ(events.size(), 2u);
    for (const std::wstring& e : events) {
      EXPECT_EQ(SplitSylvaneFields(e), (std::vector<std::wstring>{e.substr(0, e.find(L';')), name, L""}));
    }
    EXPECT_EQ(engine->FindContact(name)->state, 1);
  }
  // The stored list gives every name back as it was.
  Feed("~");
  EXPECT_EQ(engine->contacts.size(), names.size());
  for (const std::wstring& name : names) EXPECT_TRUE(engine->FindContact(name)) << ToNarrow(name);
}

TEST_F(MessengerTest, AnAnswerThatCannotBeSentIsDroppedAndTheSessionGoesOn) {
  Contact(L"al");
  // A user name with the terminator byte (the UI's login text) cannot be
  // sent: the whole answer is dropped, the contact still comes online.
  engine->userName = std::wstring(L"m") + wchar_t(0x01) + L"e";
  Feed("6;al;198.18.0.9;4000");
  EXPECT_TRUE(SylvaneLines().empty());
  EXPECT_EQ(engine->FindContact(L"al")->state, 1);
  EXPECT_EQ(Events(), (EventList{L"ZUV_CLIENT_CONTACT_ONLINE;al;"}));

  // Without UTF-8 a name beyond ASCII cannot be encoded: the line goes out
  // empty, as the session's text rules say.
  engine->userName = L"me";
  g_config->utf8 = 0;
  Feed("/;\xE9t\xE9");
  EXPECT_EQ(SylvaneLines(), (Lines{""}));
  EXPECT_EQ(Events(), (EventList{L"ZUV_CLIENT_ADD_CONTACT;\xE9t\xE9;"}));
  Feed("k");
  EXPECT_EQ(SylvaneLines(), (Lines{"ZUV_KEEPALIVE;;"}));
}

}  // namespace
