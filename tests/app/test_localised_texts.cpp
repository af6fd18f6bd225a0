// Loading the localisation document into the three text maps.
#include "app/CZuvApp.h"
#include "app/LocalisedTexts.h"
#include "base/TextHelpers.h"

#include <gtest/gtest.h>

#include <chrono>

#include <unistd.h>

namespace {

// Each test gets a fresh CZuvApp, but the maps it checks (g_strings, g_guiStrings, g_languages)
// are not members of the app. The EveryLoadReplacesTheMaps test shows that each load empties them
// before filling them.
class LoadStringsTest : public ::testing::Test {
 protected:
  // The body as the HTTP client hands it over: one character per byte.
  void Load(const std::string& documentBytes) { app.LoadStrings(ToWide(documentBytes)); }
  CZuvApp app;
};

// For a repeated string id, g_strings ends with the later text while g_guiStrings keeps the
// earlier one. A guistring goes only into g_guiStrings and replaces a string's text there.
// Elements with no id, with empty text, or with another name are left out.
TEST_F(LoadStringsTest, DuplicatesAndGuiStrings) {
  Load(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<zuvstrings>"
      "<string id=\"ID_A\">first</string>"
      "<string id=\"ID_A\">second</string>"
      "<string id=\"ID_B\">bee</string>"
      "<guistring id=\"ID_B\">gui bee</guistring>"
      "<guistring id=\"GUI_ONLY\">only gui</guistring>"
      "<string>no id</string>"
      "<string id=\"ID_EMPTY\"></string>"
      "<language id=\"en\">English</language>"
      "<language id=\"en\">Anglais</language>"
      "<language id=\"de\">Deutsch</language>"
      "<other id=\"ID_C\">ignored</other>"
      "</zuvstrings>");
  EXPECT_EQ(g_strings["ID_A"], L"second");
  EXPECT_EQ(g_guiStrings["ID_A"], L"first");
  EXPECT_EQ(g_strings["ID_B"], L"bee");
  EXPECT_EQ(g_guiStrings["ID_B"], L"gui bee");
  EXPECT_EQ(g_guiStrings.count("GUI_ONLY"), 1u);
  EXPECT_EQ(g_strings.count("GUI_ONLY"), 0u);
  EXPECT_EQ(g_strings.count("ID_EMPTY"), 0u);
  EXPECT_EQ(g_strings.count("ID_C"), 0u);
  EXPECT_EQ(g_languages.size(), 2u);
  // Of the two "en" language elements the first holds; "Anglais" is dropped, which leaves two
  // entries.
  EXPECT_EQ(g_languages[L"en"], L"English");
  // An identifier the document does not define reads as empty text.
  EXPECT_EQ(g_strings["ID_UNDEFINED"], L"");
}

// A large document is read in one pass over the children of each name.
TEST_F(LoadStringsTest, LargeDocumentIsReadInOnePass) {
  // 25,000 string and 25,000 guistring elements make 50,000 children under one root.
  const int kElements = 25000;  // of each name
  std::string doc = "<zuvstrings>";
  for (int i = 0; i < kElements; ++i) {
    const std::string n = std::to_string(i);
    // The ID_n and G_n ids never collide. g_strings gets kElements entries, and g_guiStrings gets
    // 2 * kElements, because each string is also entered in the gui map.
    doc += "<string id=\"ID_" + n + "\">t" + n + "</string><guistring id=\"G_" + n + "\">g</guistring>";
  }
  doc += "</zuvstrings>";
  // Only Load is timed; building the document falls outside the measured span.
  const auto start = std::chrono::steady_clock::now();
  Load(doc);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(g_strings.size(), size_t(kElements));
  // The last element's text shows that the walk reached the end of the children.
  EXPECT_EQ(g_strings["ID_24999"], L"t24999");
  EXPECT_EQ(g_guiStrings.size(), size_t(2 * kElements));
  // Generous for a loaded machine under the sanitizers; the walk from the
  // first child took over a minute here.
  EXPECT_LT(took, std::chrono::seconds(5));
}

// g_strings keeps the CR LF pair as it is, while g_guiStrings replaces it: "one\r\ntwo" becomes
// "one<br/>two".
TEST_F(LoadStringsTest, LineBreaksBecomeHtmlOnlyForTheWebUi) {
  Load("<zuvstrings><string id=\"ID_X\">one\r\ntwo</string></zuvstrings>");
  EXPECT_EQ(g_strings["ID_X"], L"one\r\ntwo");
  EXPECT_EQ(g_guiStrings["ID_X"], L"one<br/>two");
}

// Every case reuses the id ID_T, so each load overwrites the previous row's entry. The case name
// streamed on failure tells which row broke.
TEST_F(LoadStringsTest, EncodingTable) {
  struct Case {
    const char* name;
    std::string text;       // bytes inside the element
    std::wstring expected;  // units in g_strings
  } cases[] = {
      {"ascii", "plain", L"plain"},
      {"utf8 two bytes", "caf\xC3\xA9", L"caf\u00E9"},
      {"beyond U+FFFF is a surrogate pair", "\xF0\x9F\x98\x80", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}},
      {"invalid utf8 read as latin-1", "caf\xE9", L"caf\u00E9"},
      {"character reference", "&#233;&amp;", L"\u00E9&"},
  };
  for (const Case& c : cases) {
    Load("<zuvstrings><string id=\"ID_T\">" + c.text + "</string></zuvstrings>");
    EXPECT_EQ(g_strings["ID_T"], c.expected) << c.name;
  }
}

// The second document has no language element, so an empty g_languages proves that the first
// load's "xx" entry was cleared. ID_OLD is checked in both text maps for the same reason.
TEST_F(LoadStringsTest, EveryLoadReplacesTheMaps) {
  Load("<zuvstrings><string id=\"ID_OLD\">old</string><language id=\"xx\">X</language></zuvstrings>");
  Load("<zuvstrings><string id=\"ID_NEW\">new</string></zuvstrings>");
  EXPECT_EQ(g_strings.count("ID_OLD"), 0u);
  EXPECT_EQ(g_guiStrings.count("ID_OLD"), 0u);
  EXPECT_TRUE(g_languages.empty());
}

using LoadStringsDeathTest = LoadStringsTest;

// Each body lacks a complete zuvstrings root: it is empty, plain text, an HTML error page, or a
// cut-off start tag. EXPECT_EXIT runs Load in a child process, which must print the fixed message
// and exit with code 255.
TEST_F(LoadStringsDeathTest, DocumentWithoutTheRootEndsTheProcess) {
  const char* bodies[] = {"", "not xml at all", "<html><body>Error</body></html>", "<zuvstrings><string"};
  for (const char* body : bodies) {
    // Fatal writes to standard output; death tests read standard error.
    EXPECT_EXIT((dup2(2, 1), Load(body)), ::testing::ExitedWithCode(255),
                "The Zuv Engine encountered a problem loading data from the Mirel server. Please try again later.")
        << body;
  }
}

// A name made only of ASCII letters, digits, '-' and '_', at most 32 units long, comes back
// lowercased; any other name, empty included, becomes "en". The rows "x/", "x:", "x@", "x`" and
// "x{" use the characters just outside the digit and letter ranges, and the CR LF row shows a line
// break cannot pass.
TEST(LocaleRequestName, OnlySafeLanguageNamesReachTheRequest) {
  struct Case {
    std::wstring language, expected;
  } cases[] = {
      {L"English", L"english"},
      {L"de", L"de"},
      {L"pt_BR", L"pt_br"},
      {L"zh-TW", L"zh-tw"},
      {L"es-419", L"es-419"},
      {L"0123456789", L"0123456789"},
      {L"x/", L"en"},
      {L"x:", L"en"},
      {L"x`", L"en"},
      {L"x{", L"en"},
      {L"x@", L"en"},
      {L"", L"en"},
      {L"../x", L"en"},
      {L"a b", L"en"},
      {L"en\r\nX: y", L"en"},
      {L"caf\u00E9", L"en"},
      {std::wstring(32, L'a'), std::wstring(32, L'a')},
      {std::wstring(33, L'a'), L"en"},
  };
  for (const Case& c : cases) EXPECT_EQ(LocaleRequestName(c.language), c.expected) << ToNarrow(c.language);
}

}  // namespace
