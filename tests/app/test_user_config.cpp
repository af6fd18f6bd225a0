// The configuration directory and "zuvUserConfig.txt": where they are, how the
// file is read, and that the rewrite at every start keeps the user's settings
// safe.
#include "app/CZuvApp.h"
#include "app/LocalisedTexts.h"
#include "app/UserConfig.h"
#include "base/TextHelpers.h"
#include "lab/LabFolders.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

mode_t Mode(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool HasLine(const std::string& text, const std::string& line) {
  for (const std::string& l : Lines(text))
    if (l == line) return true;
  return false;
}

std::string Golden() {
  std::string text = ReadFile(std::string(ZUV_SOURCE_DIR) + "/tests/app/data/zuvUserConfig.golden");
  EXPECT_FALSE(text.empty());
  return text;
}

// A temporary directory used as HOME, and the application object that gives
// the configuration its version line. HOME and the umask are restored after.
class UserConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/zuv-userconfig-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    if (const char* home = std::getenv("HOME")) oldHome_ = home, hadHome_ = true;
    oldMask_ = umask(022);
    app_.reset(new CZuvApp());
    app_->SetVersion();
  }

  void TearDown() override {
    app_.reset();
    if (hadHome_)
      setenv("HOME", oldHome_.c_str(), 1);
    else
      unsetenv("HOME");
    umask(oldMask_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Loads `config` and returns what it printed.
  static std::string LoadCapturing(UserConfig& config) {
    ::testing::internal::CaptureStdout();
    config.Load();
    return ::testing::internal::GetCapturedStdout();
  }

  std::string dir_;
  std::string oldHome_;
  bool hadHome_ = false;
  mode_t oldMask_ = 022;
  std::unique_ptr<CZuvApp> app_;
};

TEST_F(UserConfigTest, FirstStartWritesTheDefaultFile) {
  setenv("HOME", dir_.c_str(), 1);
  umask(0);  // the modes must not depend on the umask
  ::testing::internal::CaptureStdout();
  g_config->InitPaths();
  std::string printed = ::testing::internal::GetCapturedStdout();
  const std::string configDir = dir_ + "/.mirel/";
  EXPECT_EQ(printed, "Config directory: " + configDir + "\n");
  EXPECT_EQ(ToNarrow(g_config->configDir), configDir);
  EXPECT_EQ(ToNarrow(g_config->configFile), configDir + "zuvUserConfig.txt");

  // Only the owner may enter the directory: the file holds passwords.
  ASSERT_TRUE(S_ISDIR(Mode(configDir)));
  EXPECT_EQ(Mode(configDir) & 07777, 0700u);

  EXPECT_EQ(LoadCapturing(*g_config), "");
  const std::string file = configDir + "zuvUserConfig.txt";
  EXPECT_EQ(ReadFile(file), Golden());
  EXPECT_TRUE(S_ISREG(Mode(file)));
  EXPECT_EQ(Mode(file) & 07777, 0600u);
  EXPECT_FALSE(Exists(file + ".bak"));

  EXPECT_EQ(g_config->codepage, 0);
  EXPECT_EQ(g_config->language, L"en");
  EXPECT_EQ(g_config->webUiPort, 34522u);
  EXPECT_TRUE(g_config->username.empty());

  // The next start reads what the first one wrote and writes it again.
  UserConfig again;
  again.configDir = g_config->configDir;
  again.configFile = g_config->configFile;
  EXPECT_EQ(LoadCapturing(again), "");
  EXPECT_EQ(ReadFile(file), Golden());
}

TEST_F(UserConfigTest, ExistingDirectoryIsKept) {
  setenv("HOME", dir_.c_str(), 1);
  const std::string configDir = dir_ + "/.mirel/";
  ASSERT_EQ(mkdir(configDir.c_str(), 0700), 0);
  WriteFile(configDir + "zuv.dat", "keep");
  ::testing::internal::CaptureStdout();
  g_config->InitPaths();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Config directory: " + configDir + "\n");
  EXPECT_EQ(ReadFile(configDir + "zuv.dat"), "keep");
}

TEST_F(UserConfigTest, ReadTable) {
  using Check = std::function<void(const UserConfig&, const std::string& rewritten)>;
  struct Case {
    const char* name;
    std::string file;
    std::size_t skipped;  // lines named on the console (and a .bak copy made when any)
    Check check;
  };
  const Case cases[] = {
      {"exclamation marks stand for empty texts",
       "[ZuvUserConfig]\nzuvUsername=!\nzuvPassword=!\nzuvLanguage=!\nzuvHTTPPassword=!\nzuvAdapter=!\n"
       "zuvProxyServer=!\n",
       0,
       [](const UserConfig& c, const std::string& w) {
         EXPECT_TRUE(c.username.empty());
         EXPECT_TRUE(c.password.empty());
         EXPECT_TRUE(c.httpPassword.empty());
         EXPECT_TRUE(c.adapter.empty());
         EXPECT_TRUE(c.proxyServer.empty());
         EXPECT_EQ(c.language, L"en");
         EXPECT_TRUE(HasLine(w, "zuvUsername=!"));
         EXPECT_TRUE(HasLine(w, "zuvLanguage=en"));
       }},
      // '#' starts a comment only as a line's first character that is not
      // blank; inside a value it is part of the value.
      {"texts: comments, trimming, first '=' splits",
       "[ZuvUserConfig]\n  \t# an indented comment\nzuvUsername =  bob  \nzuvPassword=ab#cd\nzuvLanguage=German\n"
       "zuvAdapter=\teth0\nzuvProxyServer=10.0.0.1 # the proxy\nzuvHTTPPassword=a=b\n",
       0,
       [](const UserConfig& c, const std::string& w) {
         EXPECT_EQ(c.username, L"bob");
         EXPECT_EQ(c.password, L"ab#cd");
         EXPECT_EQ(c.language, L"German");
         EXPECT_EQ(c.adapter, L"eth0");
         EXPECT_EQ(c.proxyServer, L"10.0.0.1 # the proxy");
         EXPECT_EQ(c.httpPassword, L"a=b");
         EXPECT_TRUE(HasLine(w, "zuvUsername=bob"));
         EXPECT_TRUE(HasLine(w, "zuvPassword=ab#cd"));
         EXPECT_TRUE(HasLine(w, "zuvHTTPPassword=a=b"));
       }},
      {"an empty language is written as English", "[ZuvUserConfig]\nzuvLanguage=\n", 0,
       [](const UserConfig& c, const std::string& w) {
         EXPECT_TRUE(c.language.empty());
         EXPECT_TRUE(HasLine(w, "zuvLanguage=English"));
       }},
      {"bytes above 0x7F survive a load and a save", "[ZuvUserConfig]\nzuvUsername=\xE9l\xE8ve\n", 0,
       [](const UserConfig& c, const std::string& w) {
         EXPECT_EQ(c.username, (std::wstring{wchar_t(0xE9), L'l', wchar_t(0xE8), L'v', L'e'}));
         EXPECT_TRUE(HasLine(w, "zuvUsername=\xE9l\xE8ve"));
       }},
      {"carriage returns and blank lines", "\r\n  [ZuvUserConfig]  \r\n\r\nzuvUsername=bob\r\nzuvAutoLogin=1\r\n", 0,
       [](const UserConfig& c, const std::string&) {
         EXPECT_EQ(c.username, L"bob");
         EXPECT_EQ(c.autoLogin, 1);
       }},
      {"flag words",
       "[ZuvUserConfig]\nzuvAutoLogin=YES\nzuvPSPMode=\nzuvPAT=true\nzuvLaunchUI=off\nzuvUIClose=On\n"
       "zuvAcceptRemote=No\nzuvAutoOpenChat=FALSE\nzuvSwitchWirelessMode=1\nzuvDHCPAssignPS2=0\n"
       "zuvEnableXBoxHomeBrew=yes\n",
       0,
       [](const UserConfig& c, const std::string& w) {
         EXPECT_EQ(c.autoLogin, 1);
         EXPECT_EQ(c.pspMode, 1);
         EXPECT_EQ(c.pat, 1);
         EXPECT_EQ(c.launchUi, 0);
         EXPECT_EQ(c.uiClose, 1);
         EXPECT_EQ(c.acceptRemote, 0);
         EXPECT_EQ(c.autoOpenChat, 0);
         EXPECT_EQ(c.switchWirelessMode, 1);
         EXPECT_EQ(c.dhcpAssignPs2, 0);
         EXPECT_EQ(c.enableXboxHomebrew, 1);
         EXPECT_TRUE(HasLine(w, "zuvAutoLogin=1"));
         EXPECT_TRUE(HasLine(w, "zuvPSPMode=1"));
         EXPECT_TRUE(HasLine(w, "zuvLaunchUI=0"));
       }},
      {"maybe is no flag", "[ZuvUserConfig]\nzuvAutoLogin=maybe\n", 1,
       [](const UserConfig& c, const std::string& w) {
         EXPECT_EQ(c.autoLogin, 0);
         EXPECT_TRUE(HasLine(w, "zuvAutoLogin=0"));
       }},
      {"numbers: code page -1 and web port 0 are replaced",
       "[ZuvUserConfig]\nzuvCodepage=-1\nzuvWebUIPort=0\nzuvPort=6000\nzuvProxyPort=8080\nzuvTimeout=30\n", 0,
       [](const UserConfig& c, const std::string& w) {
         EXPECT_EQ(c.codepage, 0);
         EXPECT_EQ(c.webUiPort, 34522u);
         EXPECT_EQ(c.p2pPort, 6000u);
         EXPECT_EQ(c.proxyPort, 8080u);
         EXPECT_EQ(c.timeoutMinutes, 30u);
         EXPECT_TRUE(HasLine(w, "zuvCodepage=0"));
         EXPECT_TRUE(HasLine(w, "zuvWebUIPort=34522"));
         EXPECT_TRUE(HasLine(w, "zuvPort=6000"));
       }},
      {"numbers at the ends of their ranges",
       "[ZuvUserConfig]\nzuvPort=65535\nzuvProxyPort=+0\nzuvWebUIPort=00080\nzuvTimeout=4294967295\n"
       "zuvCodepage=-2147483648\n",
       0,
       [](const UserConfig& c, const std::string& w) {
         EXPECT_EQ(c.p2pPort, 65535u);
         EXPECT_EQ(c.proxyPort, 0u);
         EXPECT_EQ(c.webUiPort, 80u);
         EXPECT_EQ(c.timeoutMinutes, 4294967295u);
         EXPECT_EQ(c.codepage, INT32_MIN);
         EXPECT_TRUE(HasLine(w, "zuvTimeout=4294967295"));
         EXPECT_TRUE(HasLine(w, "zuvCodepage=-2147483648"));
       }},
      {"code page -2 stays", "[ZuvUserConfig]\nzuvCodepage=-2\nzuvWebUIPort=8000\n", 0,
       [](const UserConfig& c, const std::string& w) {
         EXPECT_EQ(c.codepage, -2);
         EXPECT_EQ(c.webUiPort, 8000u);
         EXPECT_TRUE(HasLine(w, "zuvCodepage=-2"));
         EXPECT_TRUE(HasLine(w, "zuvWebUIPort=8000"));
       }},
      {"a number that does not convert takes the value of a missing key", "[ZuvUserConfig]\nzuvCodepage=12a\n", 1,
       [](const UserConfig& c, const std::string& w) {
         EXPECT_EQ(c.codepage, 0);
         EXPECT_TRUE(HasLine(w, "zuvCodepage=0"));
       }},
      // Keys before any section line are the engine's own; an unknown key
      // (keys compare with case), zuvLib a second time and the two keys of
      // another section are reported; zuvWebUI and zuvUI are written for
      // other programs and never read, silently.
      {"keys before the section are read; unknown keys and other sections are reported and vanish",
       "zuvUsername=early\nzuvLib=before\n[ZuvUserConfig]\nzuvBogus=1\nzuvusername=lowercase\nzuvWebUI=0\n"
       "zuvUI=myprogram9\nzuvLib=pcap\n[Other]\nzuvPassword=otherpw9\nkey=value\n",
       5,
       [](const UserConfig& c, const std::string& w) {
         EXPECT_EQ(c.username, L"early");
         EXPECT_TRUE(c.password.empty());
         EXPECT_EQ(c.webUi, 1);  // written, never read
         EXPECT_TRUE(c.uiProgram.empty());
         EXPECT_TRUE(HasLine(w, "zuvUsername=early"));
         for (const char* gone :
              {"zuvBogus", "lowercase", "myprogram9", "zuvLib", "pcap", "[Other]", "otherpw9", "key=value"})
           EXPECT_EQ(w.find(gone), std::string::npos) << gone;
         EXPECT_TRUE(HasLine(w, "zuvWebUI=1"));
         EXPECT_TRUE(HasLine(w, "zuvUI=!"));
       }},
      {"a repeated key: the first line holds, the second is skipped",
       "[ZuvUserConfig]\nzuvUsername=first\nzuvAutoLogin=1\nzuvUsername=second\nzuvPSPMode=1\nzuvPassword=pw\n", 1,
       [](const UserConfig& c, const std::string& w) {
         EXPECT_EQ(c.username, L"first");
         EXPECT_EQ(c.autoLogin, 1);
         EXPECT_EQ(c.pspMode, 1);
         EXPECT_EQ(c.password, L"pw");
         EXPECT_TRUE(HasLine(w, "zuvUsername=first"));
         EXPECT_TRUE(HasLine(w, "zuvPassword=pw"));
       }},
      {"a conversion error mid-file skips only its own line",
       "[ZuvUserConfig]\nzuvUsername=alice\nzuvAutoLogin=1\nzuvCodepage=-2\nzuvLanguage=German\n"
       "zuvWebUIPort=abc\nzuvPassword=secret\nzuvPSPMode=1\nzuvProxyPort=99\n",
       1,
       [](const UserConfig& c, const std::string& w) {
         EXPECT_EQ(c.username, L"alice");
         EXPECT_EQ(c.autoLogin, 1);
         EXPECT_EQ(c.codepage, -2);
         EXPECT_EQ(c.language, L"German");
         EXPECT_EQ(c.webUiPort, 34522u);
         EXPECT_EQ(c.password, L"secret");
         EXPECT_EQ(c.pspMode, 1);
         EXPECT_EQ(c.proxyPort, 99u);
         EXPECT_TRUE(HasLine(w, "zuvUsername=alice"));
         EXPECT_TRUE(HasLine(w, "zuvCodepage=-2"));
         EXPECT_TRUE(HasLine(w, "zuvPassword=secret"));
         EXPECT_TRUE(HasLine(w, "zuvPSPMode=1"));
         EXPECT_TRUE(HasLine(w, "zuvWebUIPort=34522"));
       }},
      {"a malformed line is skipped and the others are read",
       "[ZuvUserConfig]\nzuvUsername=alice\nzuvCodepage=5\nzuvAutoLogin=1\nthis line is malformed\n", 1,
       [](const UserConfig& c, const std::string& w) {
         EXPECT_EQ(c.username, L"alice");
         EXPECT_EQ(c.codepage, 5);
         EXPECT_EQ(c.autoLogin, 1);
         EXPECT_EQ(c.language, L"en");
         EXPECT_TRUE(HasLine(w, "zuvCodepage=5"));
         EXPECT_TRUE(HasLine(w, "zuvLanguage=en"));
         EXPECT_TRUE(HasLine(w, "zuvUsername=alice"));
         EXPECT_EQ(w.find("malformed"), std::string::npos);
       }},
  };

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/case" + std::to_string(n++) + ".txt";
    WriteFile(path, c.file);
    UserConfig config;
    config.configFile = ToWide(path);
    std::string printed = LoadCapturing(config);
    const std::string rewritten = ReadFile(path);
    if (c.skipped != 0) {
      EXPECT_EQ(Lines(printed).size(), c.skipped) << printed;
      EXPECT_EQ(ReadFile(path + ".bak"), c.file);
    } else {
      EXPECT_EQ(printed, "");
      EXPECT_FALSE(Exists(path + ".bak"));
    }
    // The rewrite always has the full form: the lines of the default file.
    EXPECT_EQ(Lines(rewritten).size(), Lines(Golden()).size());
    const std::string head = "# Mirel Zuv Engine Configuration\n#  Version 7.4.33\n\n[ZuvUserConfig]\n";
    EXPECT_EQ(rewritten.compare(0, head.size(), head), 0);
    c.check(config, rewritten);
  }
}

// Each line is read on its own: a line that cannot be read is skipped and
// named by its number (never by what it holds: a mistyped line may hold a
// password), and every other line keeps its value. A typo anywhere must not
// turn the web password off or open the engine to other hosts.
TEST_F(UserConfigTest, ABadLineIsSkippedAndTheAccessSettingsKeepTheirValues) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // of the file
    int badLine;                     // its number; 0: none is bad
    std::string reason;
    std::function<void(const UserConfig&)> check;
  };
  const std::string head = "# mine\n[ZuvUserConfig]\nzuvUsername=alice\nzuvPassword=pw-alice\n";
  const std::string access = "zuvHTTPPassword=web-s3cret\nzuvAcceptRemote=0\n";
  const Case cases[] = {
      {"a malformed line before the access settings",
       {head, "zuvAutoLogin hidden-value\n", access},
       5,
       "not a key=value line",
       [](const UserConfig& c) { EXPECT_EQ(c.autoLogin, 0); }},
      {"a malformed line between them",
       {head, "zuvHTTPPassword=web-s3cret\n[hidden-value\nzuvAcceptRemote=0\n"},
       6,
       "not a key=value line",
       nullptr},
      {"a flag that does not convert",
       {head, access, "zuvAutoLogin=hidden-value\n"},
       7,
       "the value of zuvAutoLogin does not convert",
       [](const UserConfig& c) { EXPECT_EQ(c.autoLogin, 0); }},
      {"a port that does not convert, in another spelling of the section",
       {"[ZuvUserConfig.]\nzuvWebUIPort=80hidden-value\n", head, access},
       2,
       "the value of zuvWebUIPort does not convert",
       [](const UserConfig& c) { EXPECT_EQ(c.webUiPort, 34522u); }},
      {"the access setting given a second time",
       {head, access, "zuvAcceptRemote=1 # hidden-value\n"},
       7,
       "zuvAcceptRemote is given a second time",
       nullptr},
      {"an unknown key",
       {head, "zuvAutoLgin=hidden-value\n", access},
       5,
       "unknown key",
       [](const UserConfig& c) { EXPECT_EQ(c.autoLogin, 0); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file;
    for (const std::string& part : c.lines) file += part;
    const std::string path = dir_ + "/access" + std::to_string(n++) + ".txt";
    WriteFile(path, file);
    UserConfig config;
    config.configFile = ToWide(path);
    const std::string printed = LoadCapturing(config);

    EXPECT_EQ(config.httpPassword, L"web-s3cret");
    EXPECT_EQ(config.acceptRemote, 0);
    EXPECT_EQ(config.username, L"alice");
    EXPECT_EQ(config.password, L"pw-alice");
    if (c.check) c.check(config);
    const std::string rewritten = ReadFile(path);
    for (const char* line :
         {"zuvHTTPPassword=web-s3cret", "zuvAcceptRemote=0", "zuvUsername=alice", "zuvPassword=pw-alice"}) {
      EXPECT_TRUE(HasLine(rewritten, line)) << line;
    }
    EXPECT_EQ(rewritten.find("hidden-value"), std::string::npos);

    if (c.badLine == 0) {
      EXPECT_EQ(printed, "");
      EXPECT_FALSE(Exists(path + ".bak"));
    } else {
      EXPECT_EQ(printed, "Error reading the configuration file: " + path + ", line " + std::to_string(c.badLine) +
                             ": " + c.reason + "; the line is skipped\n");
      EXPECT_EQ(ReadFile(path + ".bak"), file);
    }
  }
}

// The file as people write it by hand: no section line, a byte-order mark,
// CR line ends, blanks inside the brackets, '#' inside a password, another
// section's keys, numbers beyond their key's range. Each file holds the two
// access settings; a line that is not used is named by its number and
// reason (never by its value), and the user's file is then kept as ".bak".
TEST_F(UserConfigTest, AFileAsPeopleWriteItIsRead) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> skipped;  // "line N: reason" of each line not used
    const char* hidden;                // a value no console line may show
    std::function<void(const UserConfig&)> check;
  };
  const std::string access = "zuvHTTPPassword=secret\nzuvAcceptRemote=0\n";
  auto webPassword = [](const wchar_t* expected) {
    return [expected](const UserConfig& c) { EXPECT_EQ(c.httpPassword, expected); };
  };
  const Case cases[] = {
      {"no section line", "zuvUsername=alice\n" + access, {}, "", nullptr},
      {"blanks inside the brackets", "[ ZuvUserConfig\t]\nzuvUsername=alice\n" + access, {}, "", nullptr},
      {"lone CR line ends",
       "# mine\r[ZuvUserConfig]\rzuvUsername=alice\rzuvHTTPPassword=secret\rzuvAcceptRemote=0\r",
       {},
       "",
       nullptr},
      {"LF, CR LF and CR mixed, and a last line without an end",
       "[ZuvUserConfig]\r\nzuvUsername=alice\rzuvHTTPPassword=secret\n\r\nzuvAcceptRemote=0",
       {},
       "",
       nullptr},
      {"a byte-order mark before the section line",
       "\xEF\xBB\xBF[ZuvUserConfig]\nzuvUsername=alice\n" + access,
       {},
       "",
       nullptr},
      {"a byte-order mark before a key", "\xEF\xBB\xBFzuvUsername=alice\r\n" + access, {}, "", nullptr},
      {"'#' inside a value is part of it",
       "[ZuvUserConfig]\nzuvUsername=alice\nzuvHTTPPassword=#secret\n  # mine\nzuvAcceptRemote=0\n",
       {},
       "",
       webPassword(L"#secret")},
      {"keys under another section's header",
       "[ZuvUserConfig]\nzuvUsername=alice\n" + access +
           "[Other]\nzuvAutoLogin=hidden\nzuvPort=\n[ZuvUserConfig]\nzuvPSPMode=1\n",
       {"line 6: a key of another section than [ZuvUserConfig]",
        "line 7: a key of another section than [ZuvUserConfig]"},
       "hidden",
       [](const UserConfig& c) {
         EXPECT_EQ(c.autoLogin, 0);
         EXPECT_EQ(c.pspMode, 1);  // its own section again
       }},
      {"a web UI port beyond 65535",
       "[ZuvUserConfig]\nzuvUsername=alice\nzuvWebUIPort=70000\n" + access,
       {"line 3: the value of zuvWebUIPort is outside 0 to 65535"},
       "70000",
       [](const UserConfig& c) { EXPECT_EQ(c.webUiPort, 34522u); }},
      {"a negative peer port",
       "[ZuvUserConfig]\nzuvUsername=alice\n" + access + "zuvPort=-1\n",
       {"line 5: the value of zuvPort is outside 0 to 65535"},
       "-1",
       [](const UserConfig& c) { EXPECT_EQ(c.p2pPort, 0u); }},
      {"a negative count and numbers beyond 32 bits",
       "zuvUsername=alice\n" + access +
           "zuvTimeout=-30\nzuvProxyPort=99999999999999999999999\nzuvCodepage=2147483648\n",
       {"line 4: the value of zuvTimeout is outside 0 to 4294967295",
        "line 5: the value of zuvProxyPort is outside 0 to 65535",
        "line 6: the value of zuvCodepage is outside -2147483648 to 2147483647"},
       "99999",
       [](const UserConfig& c) {
         EXPECT_EQ(c.timeoutMinutes, 0u);
         EXPECT_EQ(c.proxyPort, 0u);
         EXPECT_EQ(c.codepage, 0);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/written" + std::to_string(n++) + ".txt";
    WriteFile(path, c.file);
    UserConfig config;
    config.configFile = ToWide(path);
    const std::string printed = LoadCapturing(config);

    EXPECT_EQ(config.username, L"alice");
    EXPECT_EQ(config.acceptRemote, 0);
    if (c.check) {
      c.check(config);
    } else {
      EXPECT_EQ(config.httpPassword, L"secret");
    }
    const std::string rewritten = ReadFile(path);
    EXPECT_TRUE(HasLine(rewritten, "zuvAcceptRemote=0"));
    EXPECT_TRUE(HasLine(rewritten, "zuvHTTPPassword=" + ToNarrow(config.httpPassword)));

    std::string expected;
    for (const std::string& line : c.skipped) {
      expected += "Error reading the configuration file: " + path + ", " + line + "; the line is skipped\n";
    }
    EXPECT_EQ(printed, expected);
    if (*c.hidden != 0) {
      std::string said = printed;  // without the file's path, which may hold anything
      for (std::size_t at; (at = said.find(path)) != std::string::npos;) said.erase(at, path.size());
      EXPECT_EQ(said.find(c.hidden), std::string::npos);
    }
    if (c.skipped.empty()) {
      EXPECT_FALSE(Exists(path + ".bak"));
    } else {
      EXPECT_EQ(ReadFile(path + ".bak"), c.file);
    }
  }
}

TEST_F(UserConfigTest, MalformedLineAtStart) {
  setenv("HOME", dir_.c_str(), 1);
  ::testing::internal::CaptureStdout();
  g_config->InitPaths();
  ::testing::internal::GetCapturedStdout();
  const std::string file = ToNarrow(g_config->configFile);
  const std::string old =
      "# mine\n[ZuvUserConfig]\nzuvUsername=alice\nzuvPassword=secret\nzuvCodepage=1252\nzuvLanguage=German\n"
      "no equals sign here\n";
  WriteFile(file, old);

  std::string printed = LoadCapturing(*g_config);
  std::vector<std::string> lines = Lines(printed);
  ASSERT_EQ(lines.size(), 1u) << printed;
  // The localised texts are not loaded yet, so the line is a fixed English
  // one; it names the file and the line, not what the line holds.
  EXPECT_EQ(lines[0],
            "Error reading the configuration file: " + file + ", line 7: not a key=value line; the line is skipped");

  // The start goes on with every other line's value, and the user's file is
  // kept beside the rewritten one, byte for byte.
  EXPECT_EQ(g_config->codepage, 1252);
  EXPECT_EQ(g_config->username, L"alice");
  const std::string rewritten = ReadFile(file);
  EXPECT_TRUE(HasLine(rewritten, "zuvCodepage=1252"));
  EXPECT_TRUE(HasLine(rewritten, "zuvLanguage=German"));
  EXPECT_TRUE(HasLine(rewritten, "zuvUsername=alice"));
  EXPECT_TRUE(HasLine(rewritten, "zuvPassword=secret"));
  EXPECT_EQ(ReadFile(file + ".bak"), old);
  EXPECT_EQ(Mode(file + ".bak") & 07777, 0600u);

  // A second bad start replaces the copy with the file it found then.
  const std::string second = rewritten + "broken again\n";
  WriteFile(file, second);
  UserConfig again;
  again.configFile = g_config->configFile;
  EXPECT_EQ(Lines(LoadCapturing(again)).size(), 1u);
  EXPECT_EQ(ReadFile(file + ".bak"), second);
}

TEST_F(UserConfigTest, ReadErrorUsesTheLocalisedLine) {
  struct Case {
    std::wstring text;
    std::string prefix;
  };
  const Case cases[] = {
      {L"Config error: %1%", "Config error: "},
      {L"Config error without placeholder", "Config error without placeholder\n"},
      {L"Broken %2% format", "Broken %2% format\n"},
  };
  for (const Case& c : cases) {
    g_strings["ID_ERROR_11"] = c.text;
    const std::string path = dir_ + "/localised.txt";
    WriteFile(path, "[ZuvUserConfig]\nzuvAutoLogin=maybe\n");
    UserConfig config;
    config.configFile = ToWide(path);
    std::string printed = LoadCapturing(config);
    EXPECT_EQ(Lines(printed).size(), 1u) << printed;
    EXPECT_EQ(printed.compare(0, c.prefix.size(), c.prefix), 0) << printed;
  }
  g_strings.erase("ID_ERROR_11");
}

// When even the copy of the old file cannot be written, the old file stays;
// the copy's failure is told after the read error.
TEST_F(UserConfigTest, NoRewriteWithoutTheCopy) {
  const std::string path = dir_ + "/zuvUserConfig.txt";
  const std::string old = "[ZuvUserConfig]\nzuvUsername=alice\nbroken\n";
  WriteFile(path, old);
  ASSERT_EQ(mkdir((path + ".bak").c_str(), 0700), 0);
  WriteFile(path + ".bak/inside", "x");
  UserConfig config;
  config.configFile = ToWide(path);
  std::vector<std::string> lines = Lines(LoadCapturing(config));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Error: cannot write " + path + ".bak: " + std::strerror(EISDIR));
  EXPECT_EQ(ReadFile(path), old);
}

// A full configuration folder: the start's rewrite fails, one line names the
// file and the system's reason, the old file stays and its settings hold.
TEST_F(UserConfigTest, AFullFolderIsToldAndTheOldFileStays) {
  const std::string folder = dir_ + "/full";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string path = folder + "/zuvUserConfig.txt";
  const std::string old = "[ZuvUserConfig]\nzuvUsername=alice\n";
  lab::FullFolder full;
  if (!full.Make(folder, {{"zuvUserConfig.txt", old}})) GTEST_FAIL() << "needs root to mount a file system";
  UserConfig config;
  config.configFile = ToWide(path);
  EXPECT_EQ(LoadCapturing(config), "Error: cannot write " + path + ": " + std::strerror(ENOSPC) + "\n");
  EXPECT_EQ(config.username, L"alice");
  EXPECT_EQ(ReadFile(path), old);
}

// A read-only folder: the rewrite's failure is told once until a write of
// the file succeeds again, then told again at the next failure.
TEST_F(UserConfigTest, AFailedWriteIsToldOnceUntilAWriteSucceeds) {
  const std::string folder = dir_ + "/readonly";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string path = folder + "/zuvUserConfig.txt";
  lab::ReadOnlyFolder readOnly;
  if (!readOnly.Make(folder)) GTEST_FAIL() << "needs root to mount a file system";
  UserConfig config;
  config.configFile = ToWide(path);
  const std::string line = "Error: cannot write " + path + ": " + std::strerror(EROFS) + "\n";
  EXPECT_EQ(LoadCapturing(config), line);
  EXPECT_EQ(LoadCapturing(config), "");
  ASSERT_TRUE(readOnly.SetReadOnly(false));
  EXPECT_EQ(LoadCapturing(config), "");
  EXPECT_EQ(ReadFile(path), Golden());
  ASSERT_TRUE(readOnly.SetReadOnly(true));
  EXPECT_EQ(LoadCapturing(config), line);
}

TEST_F(UserConfigTest, InitPathsFromHome) {
  // A HOME whose first 200 bytes name a directory that exists.
  std::string longHome = dir_ + "/";
  longHome += std::string(200 - longHome.size(), 'h');
  ASSERT_EQ(mkdir(longHome.c_str(), 0755), 0);
  longHome += std::string(50, 't');
  ASSERT_EQ(longHome.size(), 250u);

  struct Case {
    std::string home;
    std::string configDir;
  };
  const Case cases[] = {
      {"/", "./"},
      {"ab", "./"},
      {"", "./"},
      {dir_, dir_ + "/.mirel/"},
      {longHome, longHome.substr(0, 200) + "/.mirel/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home);
    setenv("HOME", c.home.c_str(), 1);
    UserConfig config;
    ::testing::internal::CaptureStdout();
    config.InitPaths();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Config directory: " + c.configDir + "\n");
    EXPECT_EQ(ToNarrow(config.configDir), c.configDir);
    EXPECT_EQ(ToNarrow(config.configFile), c.configDir + "zuvUserConfig.txt");
  }
  EXPECT_TRUE(S_ISDIR(Mode(longHome.substr(0, 200) + "/.mirel")));
  EXPECT_FALSE(Exists(longHome));
}

TEST_F(UserConfigTest, SymbolicLinkIsReplacedNotFollowed) {
  const std::string target = dir_ + "/target.txt";
  const std::string targetText = "[ZuvUserConfig]\nzuvUsername=linked\n";
  WriteFile(target, targetText);
  const std::string path = dir_ + "/zuvUserConfig.txt";
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);

  UserConfig config;
  config.configFile = ToWide(path);
  LoadCapturing(config);
  EXPECT_TRUE(S_ISREG(Mode(path)));
  EXPECT_EQ(Mode(path) & 07777, 0600u);
  EXPECT_EQ(ReadFile(target), targetText);

  // A link to a file that does not exist: the file is not created there.
  const std::string dangling = dir_ + "/nowhere.txt";
  const std::string path2 = dir_ + "/second.txt";
  ASSERT_EQ(symlink(dangling.c_str(), path2.c_str()), 0);
  UserConfig config2;
  config2.configFile = ToWide(path2);
  LoadCapturing(config2);
  EXPECT_TRUE(S_ISREG(Mode(path2)));
  EXPECT_FALSE(Exists(dangling));

  // The same for the copy kept after a read error.
  const std::string path3 = dir_ + "/third.txt";
  const std::string bakTarget = dir_ + "/bak-target.txt";
  WriteFile(path3, "broken\n");
  WriteFile(bakTarget, "untouched");
  ASSERT_EQ(symlink(bakTarget.c_str(), (path3 + ".bak").c_str()), 0);
  UserConfig config3;
  config3.configFile = ToWide(path3);
  LoadCapturing(config3);
  EXPECT_TRUE(S_ISREG(Mode(path3 + ".bak")));
  EXPECT_EQ(ReadFile(path3 + ".bak"), "broken\n");
  EXPECT_EQ(ReadFile(bakTarget), "untouched");
}

TEST_F(UserConfigTest, ConfigFileInMissingDirectory) {
  const std::string missing = dir_ + "/missing";
  UserConfig config;
  config.configFile = ToWide(missing + "/zuvUserConfig.txt");
  // Nothing is written, and the user hears why.
  EXPECT_EQ(LoadCapturing(config),
            "Error: cannot write " + missing + "/zuvUserConfig.txt: " + std::strerror(ENOENT) + "\n");
  EXPECT_FALSE(Exists(missing));
  // Defaults of a first start.
  EXPECT_EQ(config.codepage, 0);
  EXPECT_EQ(config.language, L"en");
  // Nothing else appeared beside it either.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// Every setting at once, away from its default: the file a start rewrites
// from it, the settings script the web UI shows for it, and the file a saved
// form with every key writes. The three texts are kept byte for byte in
// tests/app/data (settings-*.golden): the settings table must reproduce the
// key order, the comments and the value spelling of each.
TEST_F(UserConfigTest, EverySettingGolden) {
  const std::string data = std::string(ZUV_SOURCE_DIR) + "/tests/app/data/";
  const std::string file = dir_ + "/zuvUserConfig.txt";
  WriteFile(file,
            "[ZuvUserConfig]\nzuvUsername=al ice\nzuvPassword=pw1\nzuvAutoLogin=1\nzuvWebUI=0\nzuvLaunchUI=0\n"
            "zuvUI=ui-prog\nzuvHTTPPassword=web1\nzuvAutoOpenChat=0\nzuvDHCPAssignPS2=0\nzuvDHCPAssignPS3=0\n"
            "zuvDHCPAssignPS4=0\nzuvDHCPAssignGamecube=0\nzuvDHCPAssignXBoxOne=0\nzuvDHCPAssignSwitch=0\n"
            "zuvDHCPAssignXBoxHomeBrew=1\nzuvDHCPAssignXBox360HomeBrew=1\nzuvEnableXBoxHomeBrew=1\n"
            "zuvEnableXBox360HomeBrew=1\nzuvPSPMode=1\nzuvSwitchWirelessMode=1\nzuvCodepage=1252\n"
            "zuvLanguage=German\nzuvPAT=1\nzuvPort=40001\nzuvWebUIPort=34600\nzuvProxyServer=198.18.0.7\n"
            "zuvProxyPort=3128\nzuvAdapter=eth7\nzuvTimeout=90\nzuvUIClose=1\nzuvAcceptRemote=0\nzuvLib=pcap\n");
  UserConfig config;
  config.configFile = ToWide(file);
  // Written, never read: these two keep what the process holds.
  config.webUi = 0;
  config.uiProgram = L"ui prog";
  EXPECT_EQ(LoadCapturing(config), "");
  const std::string loaded = ReadFile(file);
  EXPECT_EQ(loaded, config.FileText());
  EXPECT_EQ(loaded, ReadFile(data + "settings-loaded.golden"));

  // The settings object of the script; the lists after it come from the
  // capture devices and the languages, not from the settings.
  const std::string script = ToNarrow(config.BuildSettingsScript());
  const std::string settings = script.substr(0, script.find("var adapter_list"));
  EXPECT_EQ(settings, ReadFile(data + "settings-script.golden"));

  const std::map<std::wstring, std::wstring> form = {
      {L"zuvUsername", L"bob"},
      {L"zuvPassword", L"pw2"},
      {L"zuvAutoLogin", L"0"},
      {L"zuvLaunchUI", L"1"},
      {L"zuvHTTPPassword", L"web2"},
      {L"zuvAutoOpenChat", L"1"},
      {L"zuvDHCPAssignPS2", L"1"},
      {L"zuvDHCPAssignPS3", L"1x"},
      {L"zuvDHCPAssignPS4", L"0"},
      {L"zuvDHCPAssignGamecube", L"1"},
      {L"zuvDHCPAssignXBoxOne", L"1"},
      {L"zuvDHCPAssignSwitch", L"1"},
      {L"zuvDHCPAssignXBoxHomeBrew", L"0"},
      {L"zuvDHCPAssignXBox360HomeBrew", L"2"},
      {L"zuvEnableXBoxHomeBrew", L"0"},
      {L"zuvEnableXBox360HomeBrew", L"1"},
      {L"zuvPSPMode", L"0"},
      {L"zuvSwitchWirelessMode", L"1"},
      {L"zuvCodepage", L"-7"},
      {L"zuvLanguage", L" FR "},
      {L"zuvPAT", L"0"},
      {L"zuvPort", L"65535"},
      {L"zuvWebUIPort", L"8080"},
      {L"zuvTimeout", L"-1"},
      {L"zuvUIClose", L"0"},
      {L"zuvAdapter", L"wlan0"},
      {L"zuvAcceptRemote", L"1"},
      {L"zuvProxyServer", L"proxy.example"},
      {L"zuvProxyPort", L"0"},
      {L"zuvWebUI", L"1"},
      {L"zuvUI", L"other"},
  };
  ::testing::internal::CaptureStdout();
  const bool applied = config.ApplyWebSettings(form, [](int) {});
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(applied);
  EXPECT_EQ(printed, "Config saved, please start the engine again\n");
  EXPECT_EQ(ReadFile(file), ReadFile(data + "settings-saved.golden"));
}

}  // namespace
