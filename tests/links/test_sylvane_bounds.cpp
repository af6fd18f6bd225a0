// What a misbehaving Sylvane server can make the engine keep: at most 1000
// contacts, 256 vector peers and 1000 chat members, names of at most 255
// bytes as the session carries them. A further name, or a longer one, is
// ignored without an event; the first refusal of each table in a session
// prints one line.
#include "links/SylvaneHandlerFixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace {

class BoundsTest : public SylvaneHandlerTest {
 protected:
  // Feeds `messages` and returns what they printed.
  std::string FeedCapturing(const std::vector<std::string>& messages) {
    testing::internal::CaptureStdout();
    for (const std::string& m : messages) Feed(m);
    return testing::internal::GetCapturedStdout();
  }
  size_t EventsStartingWith(const std::wstring& prefix) {
    std::vector<std::wstring> events = Events();
    return size_t(
        std::count_if(events.begin(), events.end(), [&](const std::wstring& e) { return e.rfind(prefix, 0) == 0; }));
  }
};

std::string Name(const std::string& stem, size_t i) { return stem + std::to_string(i); }

// A name of exactly `bytes` bytes in UTF-8 made of two-byte characters (é),
// with one 'x' in front when `bytes` is odd.
std::string WideName(size_t bytes) {
  std::string name(bytes % 2, 'x');
  for (size_t i = 0; i < bytes / 2; ++i) name += "\xc3\xa9";
  return name;
}

// The three tables, each filled one past its bound by the server's own
// messages: the table keeps its bound, the UI hears of what was kept only,
// and one line tells of the rest.
TEST_F(BoundsTest, EachTableStopsAtItsBoundWithOneLine) {
  struct Case {
    const char* what;
    size_t limit;
    std::function<void()> enter;                             // what comes before the names
    std::function<std::string(const std::string&)> message;  // the message adding one name
    std::wstring event;
    std::function<size_t()> size;
  };
  const Case cases[] = {
      {"contacts", CZuvEngine::kMaxContacts, [] {}, [](const std::string& n) { return "/;" + n; },
       L"ZUV_CLIENT_ADD_CONTACT;", [this] { return engine->contacts.size(); }},
      {"vector peers", CZuvEngine::kMaxArenaPeers, [this] { Feed("G;vec;hello;0"); },
       [](const std::string& n) { return "E;vec;" + n + ";198.18.0.9;1000"; }, L"ZUV_CLIENT_JOINS_VECTOR;",
       [this] { return engine->arenaPeers.size(); }},
      {"chat members", CZuvEngine::kMaxChatMembers, [this] { engine->chatRoom = L"Lobby"; },
       [](const std::string& n) { return "B;Lobby;" + n; }, L"ZUV_CLIENT_JOINS_CHAT;",
       [this] { return engine->chatMembers.size(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.enter();
    Quiet();
    std::vector<std::string> messages;
    for (size_t i = 0; i < c.limit + 5; ++i) messages.push_back(c.message(Name("u", i)));
    std::string printed = FeedCapturing(messages);
    EXPECT_EQ(c.size(), c.limit);
    EXPECT_EQ(EventsStartingWith(c.event), c.limit);
    EXPECT_EQ(printed, "Error: the Sylvane server sent more than " + std::to_string(c.limit) + " " + c.what +
                           " or a name over 255 bytes; those are ignored\n");
    // A name already in the table still counts as before.
    FeedCapturing({c.message(Name("u", 0))});
    EXPECT_EQ(EventsStartingWith(c.event), 1u);
    EXPECT_EQ(c.size(), c.limit);
    SylvaneLines();
  }
  // A new session reports again.
  engine->ResetSession();
  std::string printed = FeedCapturing({"/;" + std::string(256, 'a')});
  EXPECT_NE(printed.find("1000 contacts"), std::string::npos) << printed;
}

// Names are measured in the session's bytes: in UTF-8 255 bytes pass, 256 do
// not, whatever the number of characters; without UTF-8 one byte each.
TEST_F(BoundsTest, NamesOfMoreThan255BytesAreIgnored) {
  struct Case {
    const char* what;
    bool utf8;
    std::string name;
    bool kept;
  } cases[] = {
      {"255 ASCII bytes", true, std::string(255, 'a'), true},
      {"256 ASCII bytes", true, std::string(256, 'b'), false},
      {"255 UTF-8 bytes in 128 characters", true, WideName(255), true},
      {"256 UTF-8 bytes in 128 characters", true, WideName(256), false},
      {"60000 bytes", true, std::string(60000, 'c'), false},
      {"255 Latin-1 bytes", false, std::string(255, '\xe9'), true},
      {"256 Latin-1 bytes", false, std::string(256, '\xe8'), false},
  };
  engine->chatRoom = L"Lobby";
  Feed("G;vec;hello;0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_config->utf8 = c.utf8 ? 1 : 0;
    Quiet();
    const size_t contacts = engine->contacts.size(), peers = engine->arenaPeers.size(),
                 members = engine->chatMembers.size();
    FeedCapturing({"/;" + c.name, "E;vec;" + c.name + ";198.18.0.9;1000", "B;Lobby;" + c.name});
    EXPECT_EQ(engine->contacts.size(), contacts + (c.kept ? 1 : 0));
    EXPECT_EQ(engine->arenaPeers.size(), peers + (c.kept ? 1 : 0));
    EXPECT_EQ(engine->chatMembers.size(), members + (c.kept ? 1 : 0));
    EXPECT_EQ(Events().size(), c.kept ? 3u : 0u);
    // A refused contact is not announced to the server either.
    EXPECT_EQ(SylvaneLines().size(), c.kept ? 1u : 0u);
  }
  // A name of another room goes to the UI but never into the list; a long
  // one is ignored there too.
  Quiet();
  FeedCapturing({"B;Other;" + std::string(300, 'd'), "B;Other;ed"});
  EXPECT_EQ(Events(), (EventList{L"ZUV_CLIENT_JOINS_CHAT;Other;ed;"}));
}

// Each contact the server adds rewrites the persist file; one it refuses
// leaves the file alone.
TEST_F(BoundsTest, ARefusedContactDoesNotRewriteThePersistFile) {
  std::vector<std::string> names;
  for (size_t i = 0; i < CZuvEngine::kMaxContacts + 10; ++i) names.push_back(Name("c", i));
  std::string list = "~";
  for (const std::string& n : names) list += ";" + n;
  FeedCapturing({list});
  EXPECT_EQ(engine->contacts.size(), CZuvEngine::kMaxContacts);
  const std::string stored = Persist();
  EXPECT_EQ(std::count(stored.begin(), stored.end(), ';'), long(2 + CZuvEngine::kMaxContacts));

  struct stat before {};
  ASSERT_EQ(stat((dir + "/zuvEnginePersist.txt").c_str(), &before), 0);
  // A rewrite now would give the file a later modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  FeedCapturing({"/;newcomer", "/;" + std::string(30000, 'z')});
  struct stat after {};
  ASSERT_EQ(stat((dir + "/zuvEnginePersist.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(Persist(), stored);
  // A name already there is written again, as before.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  FeedCapturing({"/;c0"});
  engine->FlushPersistFile();
  ASSERT_EQ(stat((dir + "/zuvEnginePersist.txt").c_str(), &after), 0);
  EXPECT_NE(after.st_mtim.tv_nsec + after.st_mtim.tv_sec * 1000000000LL,
            before.st_mtim.tv_nsec + before.st_mtim.tv_sec * 1000000000LL);
}

}  // namespace
