// Text helpers and Base64: conversions between wide and 8-bit text, small
// value readers and writers, and the engine log ring.
#include "base/Base64.h"
#include "base/EngineLog.h"
#include "base/HtmlEscape.h"
#include "base/JsEscape.h"
#include "base/TextHelpers.h"
#include "base/Utf8Units.h"
#include "base/VendorTick.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

TEST(TextHelpers, NarrowAndWideConvertByValue) {
  struct Case {
    std::wstring wide;
    std::string narrow;
  };
  const Case cases[] = {
      {L"", ""},
      {L"abc", "abc"},
      {std::wstring(1, wchar_t(0xE9)), Bytes({0xE9})},
      {std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
      {std::wstring(1, wchar_t(0xFF)), Bytes({0xFF})},
      {std::wstring(1, wchar_t(0x80)), Bytes({0x80})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToNarrow(c.wide), c.narrow);
    EXPECT_EQ(ToWide(c.narrow), c.wide);
  }
  // Above 255 only the low eight bits survive: no encoding, no replacement.
  EXPECT_EQ(ToNarrow(std::wstring(1, wchar_t(0x20AC))), Bytes({0xAC}));
  EXPECT_EQ(ToNarrow(std::wstring(1, wchar_t(0x0141))), "A");
  EXPECT_EQ(ToNarrow(std::wstring(1, wchar_t(0x1F600))), Bytes({0x00}));

  // Every byte survives a round trip.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::wstring wide = ToWide(all);
  ASSERT_EQ(wide.size(), 256u);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(static_cast<uint32_t>(wide[b]), uint32_t(b));
  EXPECT_EQ(ToNarrow(wide), all);
}

TEST(TextHelpers, ToIntConvertsWholeTextOrGivesDefault) {
  struct Case {
    const char* text;
    int def;
    int expected;
  };
  const Case cases[] = {
      {"-17", 99, -17},
      {"+5", 99, 5},
      {"0", 99, 0},
      {"007", 99, 7},
      {"2147483647", 99, 2147483647},
      {"-2147483648", 99, -2147483647 - 1},
      {"2147483648", 99, 99},   // out of range
      {"-2147483649", 99, 99},  // out of range
      {"99999999999999999999", 99, 99},
      {"0x10", 99, 99},
      {"", 99, 99},
      {"12a", 99, 99},
      {" 5", 99, 99},
      {"5 ", 99, 99},
      {"+", 99, 99},
      {"-", 99, 99},
      {"1.5", 99, 99},
      {"abc", -3, -3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToInt(std::string(c.text), c.def), c.expected) << "text [" << c.text << "]";
    EXPECT_EQ(ToInt(ToWide(c.text), c.def), c.expected) << "wide text [" << c.text << "]";
  }
  // A character whose low byte is a digit is no digit.
  EXPECT_EQ(ToInt(std::wstring(1, wchar_t(0x131)), 42), 42);
}

TEST(TextHelpers, ParseHexReadsLeadingDigits) {
  struct Case {
    std::string text;
    uint32_t expected;
  };
  const Case cases[] = {
      {"0050F2", 0x50F2},
      {"ff:00", 0xFF},
      {"G1", 0},
      {"", 0},
      {"aBcDeF", 0xABCDEF},
      {"12345678", 0x12345678},
      {"123456789", 0x23456789},  // only the last eight digits count
      {"FFFFFFFF", 0xFFFFFFFF},
      {"0123456789abcdef", 0x89ABCDEF},           // 16 digits
      {"0123456789abcdef0123", 0xCDEF0123},       // 20 digits
      {std::string(100, 'f') + "1", 0xFFFFFFF1},  // a long run
      {std::string(200, '0') + "7z9", 0x7},       // ends at the first non-digit
      {"1 2", 0x1},
      {Bytes({'4', 0xC1}), 0x4},  // a byte above 0x7F is no digit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseHex(c.text.c_str()), c.expected) << c.text;
    EXPECT_EQ(ParseHex(c.text), c.expected) << c.text;
    EXPECT_EQ(ParseHex(ToWide(c.text)), c.expected) << c.text;
  }
  EXPECT_EQ(ParseHex(static_cast<const char*>(nullptr)), 0u);
  // The wide overload narrows first: U+0141 reads as 'A'.
  EXPECT_EQ(ParseHex(std::wstring{wchar_t(0x141), L'1'}), 0xA1u);
}

TEST(TextHelpers, UrlDecode) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"a+b%20c", "a b c"},
      {"%41", "A"},
      {"%41%42", "AB"},
      {"%4a%4A", "JJ"},
      {"%4", Bytes({0x04})},   // one digit at the end
      {"%zz", Bytes({0x00})},  // both bytes consumed
      {"%zzA", Bytes({0x00, 'A'})},
      {"%4z", Bytes({0x04})},  // "4z" reads as 4, z consumed
      {"100%", Bytes({'1', '0', '0', 0x00})},
      {"%41%", Bytes({'A', 0x00})},
      {"%", Bytes({0x00})},
      {"%%41", Bytes({0x00, '1'})},  // the first % reads "%4": no digit
      {"%FF", Bytes({0xFF})},
      {"%2B+", "+ "},
      {"plain", "plain"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UrlDecode(c.text), c.expected) << c.text;
    EXPECT_EQ(UrlDecode(ToWide(c.text)), ToWide(c.expected)) << c.text;
  }
  // The wide overload keeps characters above 255 that need no decoding.
  EXPECT_EQ(UrlDecode(std::wstring{wchar_t(0x20AC), L'%', L'4', L'1'}), (std::wstring{wchar_t(0x20AC), L'A'}));
}

TEST(TextHelpers, UrlEncodeReplacesSixCharacters) {
  struct Case {
    std::wstring text;
    std::wstring expected;
  };
  const Case cases[] = {
      {L"a b/c", L"a%20b%2Fc"},
      {L"x&y", L"x&y"},
      {L"<a=b>", L"%3Ca%3Db%3E"},
      {L"100%", L"100%25"},
      {L"+?#\r\n", L"+?#\r\n"},
      {std::wstring{wchar_t(0xE9), wchar_t(0x20AC)}, std::wstring{wchar_t(0xE9), wchar_t(0x20AC)}},
      {L"", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UrlEncode(c.text), c.expected);
    // The same on the UTF-8 bytes, appended after what is there.
    const std::string bytes = UnitsToUtf8(c.text);
    std::string out = "x";
    AppendUrlEncoded(out, bytes);
    EXPECT_EQ(out, "x" + UnitsToUtf8(c.expected));
    EXPECT_EQ(UrlEncodedLength(bytes), out.size() - 1);
  }
}

TEST(TextHelpers, JsEscapeQuotesAndLineBreaks) {
  struct Case {
    std::wstring text;
    std::wstring expected;
  };
  const Case cases[] = {
      {L"it's", L"it\\'s"},
      {L"a\\b", L"a\\\\b"},
      {L"say \"hi\"", L"say \\\"hi\\\""},
      // A raw line break or line separator would end the literal.
      {L"a\rb", L"a\\rb"},
      {L"a\nb", L"a\\nb"},
      {L"\r\n", L"\\r\\n"},
      {std::wstring{L'a', wchar_t(0x2028), L'b'}, L"a\\u2028b"},
      {std::wstring{wchar_t(0x2029)}, L"\\u2029"},
      {L"\t<>&", L"\t<>&"},
      {std::wstring{wchar_t(0xE9)}, std::wstring{wchar_t(0xE9)}},
      {L"", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(JsEscape(c.text), c.expected);
}

TEST(TextHelpers, HtmlEscapeLeavesNoMarkup) {
  struct Case {
    std::wstring text;
    std::wstring expected;
  };
  const Case cases[] = {
      {L"<img src=x onerror=\"go()\">", L"&lt;img src=x onerror=&quot;go()&quot;&gt;"},
      {L"it's", L"it&#39;s"},
      // An entity of the text stays text.
      {L"&amp; &", L"&amp;amp; &amp;"},
      {L"\u00E9\r\n;%", L"\u00E9\r\n;%"},
      {L"", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(HtmlEscape(c.text), c.expected);
}

TEST(TextHelpers, WildcardMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"/api/*", "/api/v1/status", true},
      {"/api/*", "/apix", false},
      {"/api/*", "/api/", true},
      {"/?", "/a", true},
      {"/?", "/", false},
      {"/?", "/ab", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"**", "x", true},
      {"a", "", false},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ABC", false},  // case-sensitive
      {"a*", "a", true},
      {"a*b", "ab", true},
      {"a*b", "axxb", true},
      {"a*b", "axxbx", false},
      // Backtracking: the first candidate for the run after a star is wrong.
      {"*ab*cd", "abxabcd", true},
      {"*ab*cd", "abxabce", false},
      {"*aab", "aaab", true},
      {"*a?c", "abcabc", true},
      {"a*b*c", "abbbbc", true},
      {"a*b*c", "abbbb", false},
      {"*.js", "/scripts/settings.js", true},
      {"*.js", "/scripts/settings.json", false},
      {"*x*", "abc", false},
      {"?*", "", false},
      {"*?", "a", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.expected) << "pattern [" << c.pattern << "] text [" << c.text << "]";
  // Bytes above 0x7F compare as themselves.
  EXPECT_TRUE(WildcardMatch("\xE9*", "\xE9tude"));
  EXPECT_FALSE(WildcardMatch("\xE9*", "etude"));
}

TEST(TextHelpers, FormatMacAndIpv4) {
  const uint8_t mac[6] = {0x00, 0x1f, 0xa7, 0x0b, 0x22, 0x3c};
  EXPECT_EQ(FormatMac(mac), L"001FA70B223C");
  const uint8_t ff[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(FormatMac(ff), L"FFFFFFFFFFFF");
  const uint8_t zero[6] = {0, 0, 0, 0, 0, 0};
  EXPECT_EQ(FormatMac(zero), L"000000000000");
  // A MAC key holds byte 0 in its least significant byte.
  EXPECT_EQ(FormatMacKey(0x3C220BA71F00ull), L"001FA70B223C");

  // The four bytes as they lie in memory, lowest address first.
  const uint8_t ip[4] = {198, 18, 0, 255};
  uint32_t address;
  std::memcpy(&address, ip, 4);
  EXPECT_EQ(FormatIpv4(address), L"198.18.0.255");
  EXPECT_EQ(FormatIpv4(0), L"0.0.0.0");
  EXPECT_EQ(FormatIpv4(0xFFFFFFFFu), L"255.255.255.255");
}

TEST(TextHelpers, EngineLogKeepsTheLast1000Lines) {
  g_engineLog.clear();
  EngineLog(L"first");
  ASSERT_EQ(g_engineLog.size(), 1u);
  const std::wregex line(L"<b>[0-2][0-9]:[0-5][0-9]:[0-6][0-9]:</b> first");
  EXPECT_TRUE(std::regex_match(g_engineLog.front(), line)) << ToNarrow(g_engineLog.front());

  for (int i = 2; i <= 1000; ++i) EngineLog(L"line " + std::to_wstring(i));
  ASSERT_EQ(g_engineLog.size(), 1000u);
  EXPECT_NE(g_engineLog.front().find(L"</b> first"), std::wstring::npos);

  // The 1001st line removes the first one.
  EngineLog(boost::wformat(L"line %1%") % 1001);
  ASSERT_EQ(g_engineLog.size(), 1000u);
  EXPECT_NE(g_engineLog.front().find(L"</b> line 2"), std::wstring::npos);
  EXPECT_NE(g_engineLog.back().find(L"</b> line 1001"), std::wstring::npos);

  // A text holding format characters is logged as it is.
  EngineLog(L"100% %1% %s");
  EXPECT_NE(g_engineLog.back().find(L"</b> 100% %1% %s"), std::wstring::npos);
  // The lines are HTML of the log page: a text's markup is escaped.
  EngineLog(L"vector <i>a</i> & \"b\"");
  EXPECT_NE(g_engineLog.back().find(L"</b> vector &lt;i&gt;a&lt;/i&gt; &amp; &quot;b&quot;"), std::wstring::npos);
  // A broken format adds nothing and throws nothing.
  size_t before = g_engineLog.size();
  EngineLog(boost::wformat(L"%1% %2%") % 1);
  EXPECT_EQ(g_engineLog.size(), before);
  g_engineLog.clear();
}

TEST(TextHelpers, MakeTickGivesSixteenLowerCaseHexDigits) {
  for (int i = 0; i < 4; ++i) {
    std::wstring tick = MakeTick();
    EXPECT_TRUE(std::regex_match(tick, std::wregex(L"[0-9a-f]{16}"))) << ToNarrow(tick);
  }
}

// The generator is process-wide, so the first two values of a run are read by
// a fresh helper process.
TEST(TextHelpers, MakeTickFirstValuesOfARun) {
  std::string helper = std::string(ZUV_BINARY_DIR) + "/tests/lab_tick";
  FILE* out = popen(helper.c_str(), "r");
  ASSERT_NE(out, nullptr) << helper;
  std::string text;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  int status = pclose(out);
  EXPECT_EQ(status, 0) << helper;
  EXPECT_EQ(text, "d022e7d520f8e938\na14e188c47308cfe\n");
}

TEST(TextHelpers, FormatTextNeverThrows) {
  struct Case {
    std::wstring format;
    std::wstring expected;
  };
  // Filled in order; a value is written by its own type.
  EXPECT_EQ(FormatText(std::wstring(L"%1%.%2%.%3%"), 7, 4, 33), L"7.4.33");
  EXPECT_EQ(FormatText(std::wstring(L"%2%-%1%"), 1, 2), L"2-1");
  EXPECT_EQ(FormatText(std::wstring(L"%u"), -5), L"-5");
  EXPECT_EQ(FormatText(std::wstring(L"%s=%s"), std::wstring(L"a"), 3), L"a=3");
  EXPECT_EQ(FormatText(std::string("%1%!"), std::string("x")), "x!");

  const Case broken[] = {
      {L"%1% and %2%", L"%1% and %2%"},        // too few arguments
      {L"no placeholder", L"no placeholder"},  // too many arguments
      {L"%", L"%"},                            // bad format
      {L"%1", L"%1"},
      {L"%|", L"%|"},
      {L"%1% %", L"%1% %"},
  };
  for (const Case& c : broken) {
    std::wstring result;
    EXPECT_NO_THROW(result = FormatText(c.format, 1));
    EXPECT_EQ(result, c.expected) << ToNarrow(c.format);
  }
  EXPECT_NO_THROW(EXPECT_EQ(FormatText(std::string("%1% %2% %3%"), 1), "%1% %2% %3%"));
  EXPECT_NO_THROW(EXPECT_EQ(FormatText(std::string("x"), 1, 2, 3), "x"));
  EXPECT_NO_THROW(EXPECT_EQ(FormatText(std::wstring(L"%1%")), L"%1%"));
}

// The one splitter of fields (peer datagrams, Sylvane messages, the persist
// file, UI commands): every piece between separators, empty ones kept, so a
// trailing separator gives a last empty field and n separators n + 1 fields.
TEST(TextHelpers, SplitAtEachKeepsEveryEmptyField) {
  struct Case {
    std::string text;
    char separator;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"", ';', {""}},
      {";", ';', {"", ""}},
      {";;", ';', {"", "", ""}},
      {"a", ';', {"a"}},
      {"a;", ';', {"a", ""}},
      {";a", ';', {"", "a"}},
      {"2;abc;;1.0;", ';', {"2", "abc", "", "1.0", ""}},
      {"a b;c", ';', {"a b", "c"}},                                    // white space is text
      {std::string("a\0b;c", 5), ';', {std::string("a\0b", 3), "c"}},  // a NUL is text too
      {"ZUV_CLIENT_PM\tbob\t\thi", '\t', {"ZUV_CLIENT_PM", "bob", "", "hi"}},
      {"a;b", '\t', {"a;b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitAtEach(c.text, c.separator), c.fields) << c.text;
    std::vector<std::wstring> wide;
    for (const std::string& field : c.fields) wide.push_back(ToWide(field));
    EXPECT_EQ(SplitAtEach(ToWide(c.text), wchar_t(c.separator)), wide) << c.text;
  }
  // A wide separator is compared whole: U+013B is no ';' (0x3B).
  EXPECT_EQ(SplitAtEach(std::wstring(L"a\u013Bb"), L';'), std::vector<std::wstring>{L"a\u013Bb"});
}

// The one trim: the six white-space characters of the classic locale, at
// either end only; anything else (no-break space, NEL, ideographic space)
// is text.
TEST(TextHelpers, TrimmedRemovesAsciiWhiteSpaceAtBothEnds) {
  struct Case {
    std::wstring text;
    std::wstring trimmed;
  };
  const Case cases[] = {
      {L"", L""},
      {L" \t\n\v\f\r", L""},
      {L"  --dev  ", L"--dev"},
      {L"\ta b\r\n", L"a b"},
      {L"a \t b", L"a \t b"},
      {L"\u00A0x\u00A0", L"\u00A0x\u00A0"},
      {L"\u0085x", L"\u0085x"},
      {L"\u3000x", L"\u3000x"},
      {std::wstring(L" \0 ", 3), std::wstring(L"\0", 1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::wstring(Trimmed(c.text)), c.trimmed) << ToNarrow(c.text);
    // The narrow form, byte by byte (0xA0 and 0x85 are text there too).
    if (c.text.find(L'\u3000') == std::wstring::npos) {
      EXPECT_EQ(std::string(Trimmed(ToNarrow(c.text))), ToNarrow(c.trimmed)) << ToNarrow(c.text);
    }
  }
  EXPECT_EQ(TrimmedAsciiLower(L" \tEN-gb\n"), L"en-gb");
}

// --- Base64 ---

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* bytes;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(std::string(c.bytes)), c.text);
    EXPECT_EQ(Base64Decode(std::string(c.text)), c.bytes);
  }
  // Both ends of the alphabet.
  EXPECT_EQ(Base64Encode(Bytes({0xFB, 0xFF, 0xBF})), "+/+/");
  EXPECT_EQ(Base64Decode(std::string("+/+/")), Bytes({0xFB, 0xFF, 0xBF}));
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
}

TEST(Base64, TwentyBytesGiveTwentyEightCharacters) {
  uint8_t bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = uint8_t(i * 13 + 1);
  char text[30];
  std::memset(text, 0, sizeof text);
  ASSERT_EQ(Base64Encode(bytes, 20, text, sizeof text), 28u);
  EXPECT_EQ(text[27], '=');
  EXPECT_NE(text[26], '=');
  EXPECT_EQ(text[28], '\0');  // nothing written past the encoding

  // Too little room: nothing written.
  char small[27];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(Base64Encode(bytes, 20, small, sizeof small), 0u);
  EXPECT_EQ(std::string(small, sizeof small), std::string(sizeof small, 'x'));

  // 28 characters could need 21 bytes, so that is the room to give.
  uint8_t back[21];
  EXPECT_EQ(Base64Decode(text, 28, back, sizeof back), 20u);
  EXPECT_EQ(std::memcmp(back, bytes, 20), 0);
}

TEST(Base64, TwentyCharactersFillFifteenBytes) {
  const char challenge[] = "AAECAwQFBgcICQoLDA0O";  // bytes 0..14
  uint8_t bytes[16];
  std::memset(bytes, 0xAA, sizeof bytes);
  ASSERT_EQ(Base64Decode(challenge, 20, bytes, 15), 15u);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(bytes[i], i);
  EXPECT_EQ(bytes[15], 0xAA);
}

TEST(Base64, LongerTextIntoFifteenBytesWritesNothing) {
  for (const char* text : {"AAECAwQFBgcICQoLDA0OD", "AAECAwQFBgcICQoLDA0ODw==", "AAECAwQFBgcICQoLDA0O\n"}) {
    uint8_t bytes[15];
    std::memset(bytes, 0xAA, sizeof bytes);
    EXPECT_EQ(Base64Decode(text, std::strlen(text), bytes, sizeof bytes), 0u) << text;
    for (uint8_t b : bytes) EXPECT_EQ(b, 0xAA) << text;
  }
}

TEST(Base64, SkipsForeignCharactersAndStopsAtPadding) {
  EXPECT_EQ(Base64Decode(std::string("Zm9v\r\nYmFy")), "foobar");
  EXPECT_EQ(Base64Decode(std::string(" Z m 9 v ")), "foo");
  EXPECT_EQ(Base64Decode(std::string("Zm9v*YmFy!")), "foobar");
  EXPECT_EQ(Base64Decode(std::string("Zg==Zm9v")), "f");
  EXPECT_EQ(Base64Decode(std::string("=Zm9v")), "");
  EXPECT_EQ(Base64Decode(std::string("Zm9v") + Bytes({0xC3, 0xA9})), "foo");
  // A trailing incomplete group yields only whole bytes.
  EXPECT_EQ(Base64Decode(std::string("Zm9vY")), "foo");
  // Basic authentication credentials.
  EXPECT_EQ(Base64Decode(std::string("dXNlcjpwYXNz")), "user:pass");
}

// HTTP's case-insensitive names: only A-Z fold; bytes beyond ASCII and
// other characters compare as they are.
TEST(TextHelpers, AsciiCaseFoldsOnlyLetters) {
  struct Case {
    std::string text;
    const char* other;
    bool equal;
    std::string lower;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true, "content-length"},
      {"HOST", "host", true, "host"},
      {"Host", "Hosts", false, "host"},
      {"", "", true, ""},
      {"\xC9t\xC9", "\xE9t\xE9", false, "\xC9t\xC9"},
      {"[@]", "{`}", false, "[@]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsNoCase(c.text, c.other), c.equal) << c.text;
    EXPECT_EQ(AsciiLower(c.text), c.lower) << c.text;
  }
  for (int c = 0; c < 256; ++c) EXPECT_EQ(IsDigit(static_cast<unsigned char>(c)), c >= '0' && c <= '9') << c;
}

}  // namespace
