// The command line: options compared exactly after trimming, value options
// take the next argument as it stands, everything else is ignored.
#include "app/CZuvApp.h"
#include "app/UserConfig.h"
#include "base/TextHelpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The fields the command line may set, as one comparable value.
struct Flags {
  // The fields are int rather than bool because they are compared and printed as numbers.
  int help = 0;
  int config = 0;
  std::wstring configFile = L"/default/zuvUserConfig.txt";
  // These defaults must equal what a fresh UserConfig yields after an empty command line, or the
  // "no arguments" case fails.
  int mesh = 8;
  std::wstring syl;
  int dev = 0;
  int devCrossOrigin = 0;
  int utf8 = 0;

  // Every field is compared, so a case that sets an unexpected field also fails.
  bool operator==(const Flags& o) const {
    return help == o.help && config == o.config && configFile == o.configFile && mesh == o.mesh && syl == o.syl &&
           dev == o.dev && devCrossOrigin == o.devCrossOrigin && utf8 == o.utf8;
  }
};

// Lets gtest print both sides when EXPECT_EQ fails.
std::ostream& operator<<(std::ostream& os, const Flags& f) {
  return os << "help=" << f.help << " config=" << f.config << " configFile=" << ToNarrow(f.configFile)
            << " mesh=" << f.mesh << " syl=" << ToNarrow(f.syl) << " dev=" << f.dev
            << " devCrossOrigin=" << f.devCrossOrigin << " utf8=" << f.utf8;
}

// A program name is prepended as argv[0] because ApplyCommandLine skips that entry. The pointers
// refer to the strings in args, which outlive the call.
Flags Apply(const std::vector<std::string>& args) {
  UserConfig config;
  // The same path as Flags::configFile, so the value stays equal unless --configfile changes it.
  config.configFile = L"/default/zuvUserConfig.txt";
  std::vector<const char*> argv{"zuvengine"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  ApplyCommandLine(config, int(argv.size()), argv.data());
  Flags f;
  f.help = config.helpRequested;
  f.config = config.configMode;
  f.configFile = config.configFile;
  f.mesh = config.mesh;
  f.syl = config.preferredSylvane;
  f.dev = config.devMode;
  f.devCrossOrigin = config.devCrossOrigin;
  f.utf8 = config.utf8;
  return f;
}

// Builds the expected Flags as the defaults plus the change made by one lambda.
template <typename Change>
Flags With(Change change) {
  Flags f;
  change(f);
  return f;
}

// The table shows that a value option missing its value leaves the field untouched (mesh stays 8),
// while a value that is not a plain decimal number sets mesh to 0.
TEST(CommandLine, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Flags expected;
  };
  const Case cases[] = {
      {"no arguments", {}, Flags()},
      {"help", {"--help"}, With([](Flags& f) { f.help = 1; })},
      {"config mode", {"--config"}, With([](Flags& f) { f.config = 1; })},
      {"dev", {"--dev"}, With([](Flags& f) { f.dev = 1; })},
      {"dev cross origin", {"--dev-cross-origin"}, With([](Flags& f) { f.devCrossOrigin = 1; })},
      {"utf8", {"--utf8"}, With([](Flags& f) { f.utf8 = 1; })},
      {"log has no effect", {"--log"}, Flags()},
      {"blanks around an option", {"  --dev  "}, With([](Flags& f) { f.dev = 1; })},
      {"tabs and line ends around an option", {"\t--utf8\r\n"}, With([](Flags& f) { f.utf8 = 1; })},
      {"capitals match nothing", {"--DEV", "--Help", "--UTF8"}, Flags()},
      {"prefix matches nothing", {"--de", "--devx", "-dev", "dev"}, Flags()},
      {"unknown arguments ignored", {"--verbose", "x", "", "--dev"}, With([](Flags& f) { f.dev = 1; })},
      {"mesh", {"--mesh", "3"}, With([](Flags& f) { f.mesh = 3; })},
      {"mesh negative", {"--mesh", "-2"}, With([](Flags& f) { f.mesh = -2; })},
      {"mesh not a number", {"--mesh", "abc"}, With([](Flags& f) { f.mesh = 0; })},
      {"mesh value not trimmed", {"--mesh", " 5"}, With([](Flags& f) { f.mesh = 0; })},
      {"mesh 0x10", {"--mesh", "0x10"}, With([](Flags& f) { f.mesh = 0; })},
      {"mesh as the last argument", {"--mesh"}, Flags()},
      {"trimmed value option", {" --mesh ", "4"}, With([](Flags& f) { f.mesh = 4; })},
      {"mesh repeated", {"--mesh", "3", "--mesh", "5"}, With([](Flags& f) { f.mesh = 5; })},
      {"mesh repeated, the last one without a value", {"--mesh", "3", "--mesh"}, With([](Flags& f) { f.mesh = 3; })},
      {"syl", {"--syl", "7"}, With([](Flags& f) { f.syl = L"7"; })},
      {"syl value untrimmed", {"--syl", "  s1 "}, With([](Flags& f) { f.syl = L"  s1 "; })},
      {"syl repeated", {"--syl", "a", "--syl", "b"}, With([](Flags& f) { f.syl = L"b"; })},
      {"syl as the last argument", {"--dev", "--syl"}, With([](Flags& f) { f.dev = 1; })},
      {"a value is taken even when it looks like an option", {"--syl", "--dev"}, With([](Flags& f) {
         f.syl = L"--dev";
       })},
      {"syl value bytes widened", {"--syl", "\xE9t\xE9"}, With([](Flags& f) {
         // Each byte becomes one wide character of the same value; it is not decoded as UTF-8.
         f.syl = std::wstring{wchar_t(0xE9), L't', wchar_t(0xE9)};
       })},
      {"configfile", {"--configfile", "/tmp/other.txt"}, With([](Flags& f) { f.configFile = L"/tmp/other.txt"; })},
      {"configfile value untrimmed", {"--configfile", " a b "}, With([](Flags& f) { f.configFile = L" a b "; })},
      {"configfile as the last argument", {"--configfile"}, Flags()},
      {"configfile repeated", {"--configfile", "/a", "--configfile", "/b"}, With([](Flags& f) {
         f.configFile = L"/b";
       })},
      {"everything",
       {"--config", "--mesh", "1", "--syl", "s", "--dev", "--dev-cross-origin", "--utf8", "--log", "--help"},
       With([](Flags& f) {
         f.config = 1;
         f.mesh = 1;
         f.syl = L"s";
         f.dev = 1;
         f.devCrossOrigin = 1;
         f.utf8 = 1;
         f.help = 1;
       })},
  };
  // Streaming the case name attaches it to any failure message.
  for (const Case& c : cases) EXPECT_EQ(Apply(c.args), c.expected) << c.name;
}

// The program name is never an option.
TEST(CommandLine, ProgramNameSkipped) {
  UserConfig config;
  // With argc 1 the only entry is the program name, so "--dev" here must not set devMode.
  const char* argv[] = {"--dev"};
  ApplyCommandLine(config, 1, argv);
  EXPECT_EQ(config.devMode, 0);
}

}  // namespace
