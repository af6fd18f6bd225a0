// Reading the server configuration document.
#include "app/CZuvApp.h"
#include "app/ConsoleType.h"
#include "app/LocalisedTexts.h"
#include "app/SylvaneServer.h"
#include "app/UserConfig.h"
#include "base/Files.h"
#include "base/TextHelpers.h"

#include <gtest/gtest.h>

#include <chrono>

#include <unistd.h>

namespace {

// SetUp gives g_strings the three status texts a version notice is built from, so a notice reads
// "UPGRADE: AVAILABLE" or "UPGRADE: REQUIRED". TearDown clears them again for later tests.
class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_strings.clear();
    g_strings["ID_STATUS_UPGRADE"] = L"UPGRADE";
    g_strings["ID_STATUS_VERSION"] = L"REQUIRED";
    g_strings["ID_STATUS_VERSION2"] = L"AVAILABLE";
  }
  void TearDown() override { g_strings.clear(); }

  // Read returns ReadServerConfig's result: -1 for a document without the config root, otherwise
  // the number of mac prefixes counted.
  int Read(const std::string& document) { return app.ReadServerConfig(ToWide(document)); }
  // Returns null for a prefix absent from macPrefixes, so a test can check that a prefix was never
  // registered.
  const ConsoleType* TypeOf(uint32_t prefix) {
    auto it = app.macPrefixes.find(prefix);
    return it == app.macPrefixes.end() ? nullptr : it->second;
  }

  CZuvApp app;
};

// Type codes 1 to 12 come from exact, case-sensitive manufacturer and model pairs. "Broadcast"
// gives 255 with any model and "Multicast" gives 254. Any other pair gives 0, including a known
// model under the wrong manufacturer.
TEST(ConsoleTypeTest, TypeCodes) {
  struct Case {
    const wchar_t *manufacturer, *model;
    int32_t type;
  } cases[] = {
      {L"Microsoft", L"Xbox", 1},       {L"Microsoft", L"Xbox 360", 2},
      {L"Microsoft", L"Xbox One", 3},   {L"Sony", L"PSP", 4},
      {L"Sony", L"PS Vita", 5},         {L"Sony", L"Playstation 2", 6},
      {L"Sony", L"Playstation 3", 7},   {L"Sony", L"Playstation 4", 8},
      {L"Nintendo", L"Gamecube", 9},    {L"Nintendo", L"Switch", 10},
      {L"Nintendo", L"Wii", 11},        {L"Nintendo", L"Wii U", 12},
      {L"Broadcast", L"anything", 255}, {L"Multicast", L"", 254},
      {L"nintendo", L"Switch", 0},      {L"Nintendo", L"switch", 0},
      {L"Sega", L"Dreamcast", 0},       {L"Sony", L"Xbox", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ConsoleType(c.manufacturer, c.model).type, c.type) << ToNarrow(c.model);
}

// Up to four dot-separated parts are packed one byte each, high byte first: "7.4.33" gives 0x07,
// 0x04, 0x21 and 0x00, which is 0x07042100. Empty parts between dots are skipped, parts past the
// fourth are ignored, and a non-numeric part counts as 0. Fewer than three parts returns false and
// leaves the value untouched.
TEST(VersionTextTest, EngineVersions) {
  struct Case {
    const wchar_t* text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {L"7.4.33", true, 0x07042100},
      {L"7.4.33.5", true, 0x07042105},
      {L"7..4...33", true, 0x07042100},
      {L"1.2.3.4.5", true, 0x01020304},
      {L"7.5", false, 0xFFFFFFFF},
      {L"", false, 0xFFFFFFFF},
      {L"a.b.c", true, 0},
      {L"7.4.x", true, 0x07040000},
  };
  for (const Case& c : cases) {
    // The value is preset to all ones so that a failed parse can be seen to leave it as it was.
    uint32_t value = 0xFFFFFFFF;
    EXPECT_EQ(ParseEngineVersion(c.text, value), c.ok) << ToNarrow(c.text);
    EXPECT_EQ(value, c.value) << ToNarrow(c.text);
  }
}

// The version is written once, in the build; the text that peers, servers
// and the web see and the number of the version check are both made from it.
TEST(VersionTextTest, TheEngineVersionTextAndNumberAgree) {
  // SetVersion fills app.version from the build's version text. Parsing that text must give
  // kVersionNumber exactly, so the text and the constant cannot drift apart.
  CZuvApp app;
  app.SetVersion();
  EXPECT_EQ(app.version, L"7.4.33");
  EXPECT_EQ(CZuvApp::kVersionNumber, 0x07042100u);
  uint32_t parsed = 0;
  ASSERT_TRUE(ParseEngineVersion(app.version, parsed));
  EXPECT_EQ(parsed, CZuvApp::kVersionNumber);
}

// A major.minor pair reads as major * 65536 + minor, so "1.2" is 65538. A minor part that is not a
// plain number counts as 0 ("1.2.3" gives 65536), and so does a non-numeric major ("x.7" gives 7).
// Text without a dot gives 0.
TEST(VersionTextTest, WebUiVersions) {
  EXPECT_EQ(ParseWebUiVersion(L"1.2"), 65538u);
  EXPECT_EQ(ParseWebUiVersion(L"1.2.3"), 65536u);  // "2.3" is no number
  EXPECT_EQ(ParseWebUiVersion(L"12"), 0u);
  EXPECT_EQ(ParseWebUiVersion(L"x.7"), 7u);
}

// Only syl elements with a non-empty, parseable ip and an id become servers, kept in document
// order. s4, the element without an id, and s6 are dropped, which leaves three. A missing or
// non-numeric load reads as 0, and the single mac makes the count 1.
TEST_F(ServerConfigTest, ServersLoadsAndBadAddresses) {
  int counted = Read(
      "<config>"
      "<syl ip=\"198.18.1.1\" id=\"s1\" name=\"One\" load=\"7\"/>"
      "<syl ip=\"198.18.1.2\" id=\"s2\" name=\"Two\"/>"
      "<syl ip=\"198.18.1.3\" id=\"s3\" name=\"Three\" load=\"x\"/>"
      "<syl ip=\"not.an.address\" id=\"s4\" name=\"Bad\"/>"
      "<syl ip=\"198.18.1.5\" name=\"NoId\"/>"
      "<syl ip=\"\" id=\"s6\" name=\"EmptyIp\"/>"
      "<console id=\"Switch\" manufacturer=\"Nintendo\"><mac>0A0001</mac></console>"
      "</config>");
  EXPECT_EQ(counted, 1);
  ASSERT_EQ(app.sylvaneServers.size(), 3u);
  EXPECT_EQ(app.sylvaneServers[0]->id, L"s1");
  EXPECT_EQ(app.sylvaneServers[0]->load, 7);
  EXPECT_EQ(app.sylvaneServers[1]->load, 0);
  EXPECT_EQ(app.sylvaneServers[2]->load, 0);
  // The document gives no port, so the TCP port 34525 comes from the code, and both endpoints
  // share the element's ip.
  EXPECT_EQ(app.sylvaneServers[0]->udpEndpoint.address().to_string(), "198.18.1.1");
  EXPECT_EQ(app.sylvaneServers[0]->tcpEndpoint.port(), 34525);
  // A new server starts with replyOrder -1 and an empty registerSentAt.
  EXPECT_EQ(app.sylvaneServers[0]->replyOrder, -1);
  EXPECT_FALSE(app.sylvaneServers[0]->registerSentAt.has_value());
}

// Prefixes are read as hex in either case, so "0a0002" gives 0x0A0002. A console lacking an id or
// a manufacturer adds no type and no prefix, and an empty mac adds nothing. A prefix already taken
// keeps its first owner. The count of 4 is the Switch's two prefixes plus the Wii's two.
TEST_F(ServerConfigTest, PrefixTable) {
  int counted = Read(
      "<config>"
      "<console id=\"Switch\" manufacturer=\"Nintendo\"><mac>0A0001</mac><mac>0a0002</mac><mac></mac></console>"
      "<console id=\"Wii\" manufacturer=\"Nintendo\"><mac>0A0001</mac><mac>01005E</mac></console>"
      "<console manufacturer=\"Sony\"><mac>0B0001</mac></console>"
      "<console id=\"PSP\"><mac>0B0002</mac></console>"
      "</config>");
  // Duplicates and the taken multicast key still count.
  EXPECT_EQ(counted, 4);
  ASSERT_NE(TypeOf(0x0A0001), nullptr);
  EXPECT_EQ(TypeOf(0x0A0001)->type, 10);  // the first console keeps a duplicated prefix
  EXPECT_EQ(TypeOf(0x0A0002)->type, 10);
  // The multicast entry already holds 01005E when the Wii's mac is read, so it keeps that key.
  EXPECT_EQ(TypeOf(0x01005E)->type, ConsoleType::kMulticast);
  EXPECT_EQ(TypeOf(0xFFFFFF)->type, ConsoleType::kBroadcast);
  EXPECT_EQ(TypeOf(0x0B0001), nullptr);
  EXPECT_EQ(TypeOf(0x0B0002), nullptr);
  // Broadcast, Multicast, Switch, Wii.
  EXPECT_EQ(app.consoleTypes.size(), 4u);
}

// A large document is read in one pass over each element's children: 50,000
// servers and 50,000 prefixes take about a second under the sanitizers (a
// walk from the first child per element took minutes). The bound is generous
// for a loaded machine.
TEST_F(ServerConfigTest, LargeDocumentIsReadInOnePass) {
  // Read returns kElements because only the 50,000 mac elements are counted, not the servers.
  const int kElements = 50000;
  std::string doc = "<config>";
  for (int i = 0; i < kElements; ++i) {
    // i / 250 and i % 250 form the last two octets, so each address is distinct: i = 49999 gives
    // 198.18.199.249.
    doc += "<syl ip=\"198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "\" id=\"s" +
           std::to_string(i) + "\" name=\"n\"/>";
  }
  doc += "<console id=\"Switch\" manufacturer=\"Nintendo\">";
  // Each decimal string 100000 + i, read as hex, is a different prefix, so none collide and all
  // 50,000 are counted.
  for (int i = 0; i < kElements; ++i) doc += "<mac>" + std::to_string(100000 + i) + "</mac>";
  doc += "</console></config>";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Read(doc), kElements);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(app.sylvaneServers.size(), size_t(kElements));
  EXPECT_EQ(app.sylvaneServers.back()->id, L"s49999");
  EXPECT_LT(took, std::chrono::seconds(5));
}

// A config whose console has no mac gives 0, not -1, so a document with no prefixes is told apart
// from one with no config at all.
TEST_F(ServerConfigTest, DocumentsWithoutPrefixesOrConfig) {
  EXPECT_EQ(Read(""), -1);
  EXPECT_EQ(Read("<html><body>502 Bad Gateway</body></html>"), -1);
  EXPECT_EQ(Read("<config><console id=\"Switch\" manufacturer=\"Nintendo\"/></config>"), 0);
}

// The zuv module prints nothing when its current version is not above the engine's 7.4.33. It
// prints AVAILABLE when current is newer but min is not, and REQUIRED when min is above the
// engine's version or missing. A version element with no module or another module prints nothing.
TEST_F(ServerConfigTest, EngineVersionNotices) {
  struct Case {
    const char* version;
    const char* line;  // null: no line
  } cases[] = {
      {"<version module=\"zuv\" current=\"7.4.33\" min=\"7.4.0\"/>", nullptr},
      {"<version module=\"zuv\" current=\"7.5.0\" min=\"7.4.0\"/>", "UPGRADE: AVAILABLE"},
      {"<version module=\"zuv\" current=\"7.5.0\" min=\"7.5.0\"/>", "UPGRADE: REQUIRED"},
      {"<version module=\"zuv\"/>", "UPGRADE: REQUIRED"},
      // A current of two parts stays unknown (all ones), which reads as newer.
      {"<version module=\"zuv\" current=\"7.5\" min=\"7.4.0\"/>", "UPGRADE: AVAILABLE"},
      {"<version current=\"9.0.0\" min=\"9.0.0\"/>", nullptr},
      {"<version module=\"other\" current=\"9.0.0\" min=\"9.0.0\"/>", nullptr},
  };
  for (const Case& c : cases) {
    // Each case starts from empty console tables. The vector holds raw pointers, so its entries
    // are deleted before clear().
    for (ConsoleType* t : app.consoleTypes) delete t;
    app.consoleTypes.clear();
    app.macPrefixes.clear();
    testing::internal::CaptureStdout();
    app.ReadServerConfig(ToWide(std::string("<config>") + c.version +
                                "<console id=\"Wii\" manufacturer=\"Nintendo\"><mac>0A0001</mac></console></config>"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.line ? std::string(c.line) + "\n" : std::string()) << c.version;
  }
}

// A webui version element whose current is above the installed archive's version sets
// webUiUpdateNeeded, and its server attribute replaces serverHost.
TEST_F(ServerConfigTest, WebUiVersionAndServer) {
  g_config->webUiUpdateNeeded = 0;
  Read("<config><version module=\"webui\" current=\"1.3\" server=\"archive.example.invalid\"/></config>");
  // No archive is installed in the test's configuration directory: version 0.
  EXPECT_EQ(g_config->webUiUpdateNeeded, 1);
  EXPECT_EQ(g_config->serverHost, L"archive.example.invalid");

  g_config->webUiUpdateNeeded = 0;
  // The host is reset to its default so that the second read can show that a missing server
  // attribute leaves it alone.
  g_config->serverHost = UserConfig::kDefaultServerHost;
  // A current of "0" is not above the missing archive's version, so no update is flagged.
  app.ReadServerConfig(L"<config><version module=\"webui\" current=\"0\"/></config>");
  EXPECT_EQ(g_config->webUiUpdateNeeded, 0);
  EXPECT_EQ(g_config->serverHost, UserConfig::kDefaultServerHost);
}

}  // namespace

namespace {

// The installed archive's version decides whether a new one is needed.
TEST_F(ServerConfigTest, WebUiUpdateAgainstTheInstalledArchive) {
  // mkdtemp fills in the X's in place, so dirTemplate holds the created path and is passed to
  // rmdir at the end.
  char dirTemplate[] = "/tmp/zuv-webui-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::string dir = std::string(dirTemplate) + "/";
  // The configuration directory points at the new folder, which is where webui.zip is put for each
  // case.
  g_config->configDir = ToWide(dir);
  std::string fixture = std::string(ZUV_SOURCE_DIR) + "/tests/fakes/vendor/binary/webui.zip";  // version 1.2
  std::string archive = dir + "webui.zip";

  // In every row an update is needed when current is above the installed version: 1.3 and 2.0 are
  // above the fixture's 1.2, while 1.2 and 1.1 are not. A missing archive and one with garbage
  // content both read as version 0, so 0.1 needs an update and 0 does not.
  struct Case {
    const char* installed;  // "fixture", "garbage" or nullptr (none)
    const char* current;
    uint8_t needed;
  } cases[] = {
      {"fixture", "1.3", 1}, {"fixture", "1.2", 0}, {"fixture", "1.1", 0}, {"fixture", "2.0", 1},
      {nullptr, "0.1", 1},   {"garbage", "0.1", 1}, {nullptr, "0", 0},
  };
  for (const Case& c : cases) {
    // The previous case's archive is removed first, so a row without an archive really has none.
    unlink(archive.c_str());
    if (c.installed && std::string(c.installed) == "fixture") {
      std::string bytes;
      ASSERT_TRUE(ReadWholeFile(fixture, bytes));
      ASSERT_TRUE(WriteFileAtomically(archive, bytes));
    } else if (c.installed) {
      ASSERT_TRUE(WriteFileAtomically(archive, "PK\x03\x04 not really"));
    }
    // The flag is reset before each read, so the expectation sees only this read's result.
    g_config->webUiUpdateNeeded = 0;
    Read(std::string("<config><version module=\"webui\" current=\"") + c.current + "\"/></config>");
    EXPECT_EQ(g_config->webUiUpdateNeeded, c.needed) << (c.installed ? c.installed : "none") << " " << c.current;
  }
  unlink(archive.c_str());
  rmdir(dirTemplate);
}

}  // namespace
