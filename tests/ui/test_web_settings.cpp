// The settings page of the web UI: the settings script (exact text, passwords
// shown as a placeholder, read back by Node.js), and the settings save as a
// table of forms: what each one writes to the configuration file, which ones
// are refused with 400 and nothing written, and how the process ends.

#include "WebTestKit.h"

#include "app/LocalisedTexts.h"
#include "base/Base64.h"
#include "base/Files.h"
#include "base/Utf8Units.h"

#include <cstdio>

namespace {

using namespace webkit;

// The baseline's web UI password.
std::string Auth() { return Basic("user:web"); }

bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Runs a shell command; its standard output, and its exit status in `status`.
std::string RunCommand(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int raw = pclose(pipe);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

class WebSettings : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    if (IsSkipped()) return;
    file = dir + "/zuvUserConfig.txt";
  }
  void TearDown() override {
    g_languages.clear();
    WebServerTest::TearDown();
  }

  // The settings every save case starts from.
  void Baseline() {
    std::wstring configFile = g_config->configFile;
    std::wstring configDir = g_config->configDir;
    *g_config = UserConfig();
    g_config->configFile = configFile;
    g_config->configDir = configDir;
    g_config->acceptRemote = 0;
    g_config->username = L"bob";
    g_config->password = L"old";
    g_config->httpPassword = L"web";
    std::remove(file.c_str());
    g_endedWith.clear();
  }

  std::string file;
};

TEST_F(WebSettings, GoldenScript) {
  g_config->username = L"o'ne\\il \"x\"";
  g_config->password = L"secret";
  g_config->httpPassword.clear();
  g_config->autoLogin = 1;
  g_config->language.clear();
  g_config->proxyServer = L"198.18.0.9";
  g_config->proxyPort = 3128;
  g_config->codepage = -2;
  g_config->timeoutMinutes = 4294967295u;
  g_config->p2pPort = 40000;
  g_config->adapter = L"eth0";
  g_config->pspMode = 1;
  g_languages = {{L"de", L"Deutsch"}, {L"en", L"English"}, {L"fr", L"Fran\u00e7ais"}};

  // The fixture's network namespace holds no capture device.
  const std::wstring expected =
      L"var engine_platform = 'linux';\n"
      L"var engine_keychain = false;\n"
      L"var engine_settings = {\n"
      L"'zuvUsername': 'o\\'ne\\\\il \\\"x\\\"',\n"
      L"'zuvPassword': '#unchanged#',\n"
      L"'zuvAutoLogin': 1,\n"
      L"'zuvLaunchUI': 1,\n"
      L"'zuvHTTPPassword': '',\n"
      L"'zuvAutoOpenChat': 1,\n"
      L"'zuvDHCPAssignPS2': 1,\n"
      L"'zuvDHCPAssignPS3': 1,\n"
      L"'zuvDHCPAssignPS4': 1,\n"
      L"'zuvDHCPAssignGamecube': 1,\n"
      L"'zuvDHCPAssignXBoxOne': 1,\n"
      L"'zuvDHCPAssignXBoxHomeBrew': 0,\n"
      L"'zuvDHCPAssignXBox360HomeBrew': 0,\n"
      L"'zuvDHCPAssignSwitch': 1,\n"
      L"'zuvEnableXBoxHomeBrew': 0,\n"
      L"'zuvEnableXBox360HomeBrew': 0,\n"
      L"'zuvPSPMode': 1,\n"
      L"'zuvSwitchWirelessMode': 0,\n"
      L"'zuvProxyServer': '198.18.0.9',\n"
      L"'zuvProxyPort': 3128,\n"
      L"'zuvCodepage': -2,\n"
      L"'zuvLanguage': 'en',\n"
      L"'zuvPAT': 0,\n"
      L"'zuvPort': 40000,\n"
      L"'zuvWebUIPort': 34522,\n"
      L"'zuvAdapter': 'eth0',\n"
      L"'zuvTimeout': 4294967295,\n"
      L"'zuvUIClose': 0,\n"
      L"'zuvAcceptRemote': 0\n"
      L"};\n"
      L"\n"
      L"var adapter_list = {\n"
      L"};\n"
      L"\n"
      L"var language_list = {\n"
      L"'de': 'Deutsch',\n"
      L"'en': 'English',\n"
      L"'fr': 'Fran\u00e7ais'\n"
      L"};\n"
      L"\n";
  EXPECT_EQ(g_config->BuildSettingsScript(), expected);

  // Served as UTF-8 behind a byte-order mark; another site's page gets
  // nothing.
  EXPECT_EQ(HttpClient().Request(Get("/connector/getconfig", "Origin: http://elsewhere.example\r\n")).status, 403);
  HttpClient c;
  HttpAnswer a = c.Request(Get("/connector/getconfig"));
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.Has("Content-type: text/javascript; charset=utf-8"));
  EXPECT_EQ(a.body, kBom + UnitsToUtf8(expected));
  EXPECT_EQ(a.body.find("secret"), std::string::npos);

  // Nothing set: empty texts, and the same script whatever the query.
  g_config->password.clear();
  g_languages.clear();
  std::wstring empty = g_config->BuildSettingsScript();
  EXPECT_NE(empty.find(L"\n'zuvPassword': '',\n"), std::wstring::npos);
  EXPECT_NE(empty.find(L"\nvar language_list = {\n};\n\n"), std::wstring::npos);
  EXPECT_EQ(c.Request(Get("/connector/getconfig?x=1")).body, kBom + UnitsToUtf8(empty));
}

TEST_F(WebSettings, CaptureDevicesAreListed) {
  ASSERT_EQ(std::system("ip link add zuvweb0 type veth peer name zuvweb1 && ip link set zuvweb0 up && "
                        "ip link set zuvweb1 up"),
            0);
  std::wstring script = g_config->BuildSettingsScript();
  // Devices without a description show their name twice; libpcap decides
  // the order.
  bool listed =
      script.find(L"\nvar adapter_list = {\n'zuvweb0': 'zuvweb0',\n'zuvweb1': 'zuvweb1'\n};\n\n") !=
          std::wstring::npos ||
      script.find(L"\nvar adapter_list = {\n'zuvweb1': 'zuvweb1',\n'zuvweb0': 'zuvweb0'\n};\n\n") != std::wstring::npos;
  EXPECT_TRUE(listed) << ToNarrow(script);
}

// Node.js reads the script as the settings page would, so every text that
// was escaped comes back as it was.
TEST_F(WebSettings, NodeReadsTheScriptBack) {
  g_config->username = L"a'b\\c\"d\re\nf\u2028g\u2029h\u00e9\u20ac</script>";
  g_config->password = L"pw";
  g_config->httpPassword = L"web";
  g_config->adapter = L"it's";
  g_languages = {{L"de", L"Deutsch"}, {L"x'y", L"quote'd\nname"}};
  ASSERT_EQ(std::system("ip link add zuvweb0 type veth peer name zuvweb1"), 0);

  HttpClient c;
  HttpAnswer a = c.Request(Get("/connector/getconfig", Auth()));
  ASSERT_EQ(a.status, 200);
  const std::string path = dir + "/settings.js";
  WriteBytes(path, a.body);

  int status = 0;
  std::string syntax = RunCommand("node --check " + path + " 2>&1", status);
  ASSERT_EQ(status, 0) << syntax;

  const std::string program =
      "const vm = require('vm'); const c = {};"
      "vm.runInNewContext(require('fs').readFileSync(process.argv[1], 'utf8'), c);"
      "const s = c.engine_settings;"
      "process.stdout.write(JSON.stringify([c.engine_platform, c.engine_keychain, Object.keys(s).length,"
      " s.zuvUsername, s.zuvPassword, s.zuvHTTPPassword, s.zuvAdapter, s.zuvAcceptRemote, s.zuvWebUIPort,"
      " Object.keys(c.adapter_list).sort(), c.language_list]));";
  std::string json = RunCommand("node -e \"" + program + "\" " + path + " 2>&1", status);
  ASSERT_EQ(status, 0) << json;
  // JSON.stringify escapes the quote, the backslash, CR and LF itself and
  // writes every other character as it is.
  const std::string username = "a'b\\\\c\\\"d\\re\\nf\xE2\x80\xA8g\xE2\x80\xA9h\xC3\xA9\xE2\x82\xAC</script>";
  EXPECT_EQ(json, "[\"linux\",false,29,\"" + username +
                      "\",\"#unchanged#\",\"#unchanged#\",\"it's\",0,34522,"
                      "[\"zuvweb0\",\"zuvweb1\"],{\"de\":\"Deutsch\",\"x'y\":\"quote'd\\nname\"}]");
}

TEST_F(WebSettings, SaveTable) {
  struct Case {
    std::string form;
    std::vector<std::string> lines;  // lines the rewritten file holds
  };
  const std::vector<Case> saved = {
      // Flags: 1 only when the value starts with the digit 1.
      {"zuvAutoLogin=1abc", {"zuvAutoLogin=1"}},
      {"zuvAutoLogin=true&zuvLaunchUI=yes&zuvAcceptRemote=", {"zuvAutoLogin=0", "zuvLaunchUI=0", "zuvAcceptRemote=0"}},
      {"zuvDHCPAssignPS2=0&zuvDHCPAssignXBoxHomeBrew=1&zuvPAT=1&zuvUIClose=10&zuvSwitchWirelessMode=01",
       {"zuvDHCPAssignPS2=0", "zuvDHCPAssignXBoxHomeBrew=1", "zuvPAT=1", "zuvUIClose=1", "zuvSwitchWirelessMode=0"}},
      // The language without white space at its ends, in lower case.
      {"zuvLanguage=+DE+", {"zuvLanguage=de"}},
      {"zuvLanguage=%09Fr%0D%0A", {"zuvLanguage=fr"}},
      {"zuvLanguage=", {"zuvLanguage=English"}},
      // Numbers: not a number stores 0, -1 its 32-bit pattern.
      {"zuvWebUIPort=abc", {"zuvWebUIPort=0"}},
      {"zuvCodepage=-2&zuvTimeout=-1", {"zuvCodepage=-2", "zuvTimeout=4294967295"}},
      {"zuvPort=65535&zuvProxyPort=0&zuvWebUIPort=34600", {"zuvPort=65535", "zuvProxyPort=0", "zuvWebUIPort=34600"}},
      {"zuvProxyPort=99999999999", {"zuvProxyPort=0"}},
      // Texts as they are: blanks and '!' inside a text are characters of it.
      {"zuvUsername=!x&zuvProxyServer=198.18.0.9&zuvAdapter=eth1",
       {"zuvUsername=!x", "zuvProxyServer=198.18.0.9", "zuvAdapter=eth1"}},
      {"zuvUsername=al+ice&zuvAdapter=my%09nic", {"zuvUsername=al ice", "zuvAdapter=my\tnic"}},
      {"zuvUsername=Jos%C3%A9+M", {"zuvUsername=Jos\xE9 M"}},
      // The placeholder keeps the stored password; anything else replaces it.
      {"zuvPassword=%23unchanged%23&zuvHTTPPassword=%23unchanged%23", {"zuvPassword=old", "zuvHTTPPassword=web"}},
      {"zuvPassword=new+pw&zuvHTTPPassword=", {"zuvPassword=new pw", "zuvHTTPPassword=!"}},
      // Up to U+00FF a character is one byte of the file; "!" inside a
      // password is just a character.
      {"zuvPassword=%C3%BF!&zuvHTTPPassword=!x", {"zuvPassword=\xFF!", "zuvHTTPPassword=!x"}},
      // No setting at all still saves.
      {"", {"zuvUsername=bob", "zuvPassword=old", "zuvAutoLogin=0", "zuvLanguage=English"}},
      {"other=1&zuvusername=x", {"zuvUsername=bob"}},
  };
  for (const Case& k : saved) {
    SCOPED_TRACE(k.form);
    Baseline();
    HttpClient c;
    c.Send(Post("/connector/saveconfig", k.form, Auth()));
    // No answer: the process ends and with it the connection.
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(c.pending, "");
    EXPECT_EQ(g_endedWith, std::vector<int>{0});
    std::string written;
    ASSERT_TRUE(ReadWholeFile(file, written));
    EXPECT_EQ(written, g_config->FileText());
    for (const std::string& line : k.lines) EXPECT_TRUE(HasLine(written, line)) << line << "\n" << written;
    // The next start reads back every text that was saved, as it was saved
    // (an empty language is the default, English), and reports nothing.
    testing::internal::CaptureStdout();
    UserConfig next;
    next.configDir = g_config->configDir;
    next.configFile = g_config->configFile;
    next.Load();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(next.password, g_config->password);
    EXPECT_EQ(next.httpPassword, g_config->httpPassword);
    EXPECT_EQ(next.username, g_config->username);
    EXPECT_EQ(next.adapter, g_config->adapter);
    EXPECT_EQ(next.proxyServer, g_config->proxyServer);
    EXPECT_EQ(next.language, g_config->language.empty() ? L"English" : g_config->language);
  }

  struct Refused {
    std::string form;
    std::string key;
  };
  const std::vector<Refused> refused = {
      {"zuvAutoLogin=1&zuvUsername=a%0Ab", "zuvUsername"},
      {"zuvPassword=a%0Db", "zuvPassword"},
      {"zuvHTTPPassword=a%00b", "zuvHTTPPassword"},
      {"zuvProxyServer=a%23b", "zuvProxyServer"},
      {"zuvPassword=%23unchanged", "zuvPassword"},
      // Characters whose low byte is LF or '#' once narrowed.
      {"zuvAdapter=%C4%8A", "zuvAdapter"},
      {"zuvUsername=%C4%A3", "zuvUsername"},
      {"zuvLanguage=d%23e", "zuvLanguage"},
      {"zuvLanguage=de%0Aen", "zuvLanguage"},
      // Characters the file can't hold (it would give back their low byte),
      // and passwords it would give back as something else.
      {"zuvUsername=%CE%A9x", "zuvUsername"},
      {"zuvAutoLogin=1&zuvPassword=%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C", "zuvPassword"},
      {"zuvAdapter=eth%F0%9F%98%800", "zuvAdapter"},
      {"zuvProxyServer=%E2%80%8B198.18.0.9", "zuvProxyServer"},
      {"zuvLanguage=%D1%80%D1%83", "zuvLanguage"},
      {"zuvHTTPPassword=!", "zuvHTTPPassword"},
      {"zuvPassword=!", "zuvPassword"},
      {"zuvPassword=+secret", "zuvPassword"},
      {"zuvHTTPPassword=secret%09", "zuvHTTPPassword"},
      {"zuvHTTPPassword=%0Bsecret", "zuvHTTPPassword"},
      // Every other text, too: the file reads "!" as an empty text (or the
      // default language) and trims blanks at the ends of a value.
      {"zuvUsername=!", "zuvUsername"},
      {"zuvAutoLogin=1&zuvUsername=+bob", "zuvUsername"},
      {"zuvUsername=bob%09", "zuvUsername"},
      {"zuvAdapter=eth0+", "zuvAdapter"},
      {"zuvProxyServer=!", "zuvProxyServer"},
      {"zuvProxyServer=%0C198.18.0.9", "zuvProxyServer"},
      {"zuvLanguage=!", "zuvLanguage"},
      {"zuvLanguage=+!%09", "zuvLanguage"},
      // The password placeholder is no text of its own for the others.
      {"zuvUsername=%23unchanged%23", "zuvUsername"},
      {"zuvProxyServer=%23unchanged%23", "zuvProxyServer"},
      {"zuvPort=65536", "zuvPort"},
      {"zuvWebUIPort=-1", "zuvWebUIPort"},
      {"zuvProxyPort=-5&zuvLanguage=de", "zuvProxyPort"},
  };
  for (const Refused& k : refused) {
    SCOPED_TRACE(k.form);
    Baseline();
    const std::string before = g_config->FileText();
    HttpClient c;
    HttpAnswer a = c.Request(Post("/connector/saveconfig", k.form, Auth()));
    EXPECT_EQ(a.raw, "HTTP/1.1 400 Bad Request\r\nServer: Mirel Zuv Engine/7.4.33\r\nContent-type: text/html\r\n" +
                         Tail(uint32_t(17 + k.key.size())) + "400 Bad Request: " + k.key);
    // Nothing stored, nothing written, the process and the connection go on.
    EXPECT_EQ(g_config->FileText(), before);
    std::string written;
    EXPECT_FALSE(ReadWholeFile(file, written));
    EXPECT_TRUE(g_endedWith.empty());
    EXPECT_EQ(c.Request(Get("/api/v1/isalive", Auth())).body, "OK\n");
  }
}

TEST_F(WebSettings, AFailedWriteEndsWith255) {
  Baseline();
  g_config->configFile = ToWide(dir + "/missing/zuvUserConfig.txt");
  testing::internal::CaptureStdout();
  HttpClient c;
  c.Send(Post("/connector/saveconfig", "zuvAutoLogin=1", Auth()));
  EXPECT_TRUE(c.WaitClosed());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_endedWith, std::vector<int>{255});
  EXPECT_EQ(out, "Error: config not saved, cannot write " + dir + "/missing/zuvUserConfig.txt\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));
}

TEST_F(WebSettings, ASavedFormPrintsItsLine) {
  Baseline();
  testing::internal::CaptureStdout();
  HttpClient c;
  c.Send(Post("/connector/saveconfig", "zuvAutoLogin=1", Auth()));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Config saved, please start the engine again\n");
  EXPECT_EQ(g_endedWith, std::vector<int>{0});
}

}  // namespace
