// The replacements of SQLite's string functions that stop with their
// statement (ui/StoppableSqlFunctions.h), against SQLite's own: the same
// value, type and error for a table of calls (the edges of UTF-8, blobs and
// numbers, NULLs, escapes, the length bound), and a call that asks to stop
// ends with "interrupted" after a few looks at the clock, not at its end.

#include "ui/StoppableSqlFunctions.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>

namespace {

// The engine's bound on a value.
constexpr int kValueBound = 1024 * 1024;

sqlite3* OpenMemory() {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kValueBound);
  return db;
}

// The value of `select <expression>` with its type, or the error.
std::string Evaluate(sqlite3* db, const std::string& expression) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, ("select " + expression).c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    return std::string("prepare error: ") + sqlite3_errmsg(db);
  }
  std::string out;
  if (sqlite3_step(statement) != SQLITE_ROW) {
    out = std::string("error: ") + sqlite3_errmsg(db);
  } else {
    switch (sqlite3_column_type(statement, 0)) {
      case SQLITE_NULL: out = "null"; break;
      case SQLITE_INTEGER: out = "integer " + std::to_string(sqlite3_column_int64(statement, 0)); break;
      case SQLITE_FLOAT: {
        char text[40];
        std::snprintf(text, sizeof text, "real %.17g", sqlite3_column_double(statement, 0));
        out = text;
        break;
      }
      default: {
        const bool blob = sqlite3_column_type(statement, 0) == SQLITE_BLOB;
        const void* bytes = blob ? sqlite3_column_blob(statement, 0) : sqlite3_column_text(statement, 0);
        out = (blob ? "blob " : "text ") +
              std::string(static_cast<const char*>(bytes), std::size_t(sqlite3_column_bytes(statement, 0)));
      }
    }
  }
  sqlite3_finalize(statement);
  return out;
}

class StoppableSqlFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    own = OpenMemory();
    replaced = OpenMemory();
    ASSERT_EQ(functions.Install(replaced), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_close(own);
    sqlite3_close(replaced);
  }

  sqlite3* own = nullptr;
  sqlite3* replaced = nullptr;
  StoppableSqlFunctions functions{[] { return false; }};
};

TEST_F(StoppableSqlFunctionsTest, TheSameResultsAsSqlitesOwn) {
  const char* const calls[] = {
      // trim, ltrim, rtrim with a set of characters
      "trim('  abc  ', ' ')",
      "trim('xyxabcyx', 'xy')",
      "ltrim('xyxabcyx', 'yx')",
      "rtrim('xyxabcyx', 'yx')",
      "trim('abc', '')",
      "trim('abc', 'cba')",
      "trim('', 'a')",
      "trim('abc', NULL)",
      "trim(NULL, 'a')",
      "trim(1231, '1')",
      "rtrim(12.50, '05')",
      "trim(x'61626361', 'a')",
      "trim('\xC3\xA9\xC3\xA9x\xC3\xA9', '\xC3\xA9')",
      "trim('\xE2\x82\xAC"
      "a\xC3\xA9', '\xC3\xA9\xE2\x82\xAC')",
      // Bytes that are no UTF-8: a lead byte alone in the set, before or
      // after the same lead with its continuation byte.
      "trim(cast(x'C3A961C3' as text), cast(x'C3' as text))",
      "ltrim(cast(x'C3A9C3A961' as text), cast(x'C361C3A9' as text))",
      "ltrim(cast(x'C3A9C3A961' as text), cast(x'C3A9C361' as text))",
      "rtrim(cast(x'61C3A9C3' as text), cast(x'A9C3' as text))",
      "ltrim(cast(x'610062' as text), 'a')",
      "trim(printf('%.3000c', 'a') || 'b' || printf('%.3000c', 'c'), 'ca')",
      // The set's work memory takes 12 bytes a character: past the value
      // bound the set is too big.
      "length(trim('x', printf('%.87381c', 'y')))",
      "trim('x', printf('%.87382c', 'y'))",
      // instr
      "instr('hello', 'l')",
      "instr('hello', 'lo')",
      "instr('hello', 'z')",
      "instr('hello', '')",
      "instr('', '')",
      "instr(NULL, 'a')",
      "instr('a', NULL)",
      "instr('\xC3\xA9\xC3\xA9\xE2\x82\xACx', '\xE2\x82\xACx')",
      "instr(x'01020302', x'0302')",
      "instr(x'010203', x'')",
      "instr(x'616263', 'c')",
      "instr('abc', x'63')",
      "instr(123456, 34)",
      "instr(12.5, '.')",
      "instr(cast(x'80C3A9A9' as text), cast(x'A9' as text))",
      "instr(cast(x'A961' as text), cast(x'A9' as text))",
      "instr('aaab', 'ab')",
      // replace
      "replace('abcabc', 'b', 'xy')",
      "replace('abc', '', 'x')",
      "replace(123, '', 'x')",
      "replace(123, 2, 9)",
      "replace('aaaa', 'aa', 'b')",
      "replace(NULL, 'a', 'b')",
      "replace('a', NULL, 'b')",
      "replace('a', 'a', NULL)",
      "replace('h\xC3\xA9llo', '\xC3\xA9', 'e')",
      "replace(x'616263', 'b', 'z')",
      "replace('abc', 'abcd', 'z')",
      "replace(cast(x'61006200' as text), 'b', 'c')",
      "length(replace(printf('%.1000c', 'a'), 'a', 'bcd'))",
      "length(replace(printf('%.524288c', 'a'), 'a', 'bc'))",
      "replace(printf('%.524289c', 'a'), 'a', 'bc')",
      // like and glob
      "'abc' like 'a%'",
      "'ABC' like 'a%'",
      "'abc' like 'a_c'",
      "'abc' like 'a__c'",
      "'a%c' like 'a\\%c' escape '\\'",
      "'abc' like 'a\\%c' escape '\\'",
      "'a_c' like 'a%_c' escape '%'",
      "'abc' like 'a%' escape 'ab'",
      "'abc' like 'a%' escape ''",
      "'abc' like 'a%' escape NULL",
      "'a' like 'a\\' escape '\\'",
      "'\xC3\xA9' like '\xC3\x89'",
      "'\xC3\xA9t\xC3\xA9' like '_t_'",
      "'aXb' like '%x%'",
      "'xyz\xC3\xA9' like '%\xC3\xA9'",
      "NULL like 'a'",
      "'a' like NULL",
      "x'61' like 'a'",
      "'a' like x'61'",
      "123 like '1%'",
      "'' like ''",
      "'' like '%'",
      "'abc' like ''",
      "'abc' like '%%%c%'",
      "'abc' like '%_%_%_%_'",
      "like('a%', 'abc')",
      "like('a|%', 'a%', '|')",
      "'a' like printf('%.50000c', '%')",
      "'a' like printf('%.50001c', '%')",
      "'abc' glob 'a*'",
      "'abc' glob 'A*'",
      "'abc' glob '[a-c]bc'",
      "'abc' glob '[^a]bc'",
      "'a]c' glob 'a[]]c'",
      "'abc' glob '*[c]'",
      "'abc' glob '*[d]'",
      "'-' glob '[a-]'",
      "'b' glob '[a-c'",
      "'abc' glob 'a?c'",
      "'\xC3\xA9' glob '?'",
      "'\xC3\xA9"
      "a' glob '[\xC3\xA9]a'",
      "'\xC3\xA9' glob '[a-\xE2\x82\xAC]'",
      "'a*b' glob 'a[*]b'",
      "'ab' glob '*?*?*'",
      "x'61' glob 'a'",
      "glob('a*', 'abc')",
      // printf and format
      "printf('%d %s %5.2f', 42, 'x', 3.14159)",
      "printf('%q|%Q|%Q|%w', 'it''s', 'a', NULL, 'a\"b')",
      "printf('%c|%.3c|%c', '\xC3\xA9', 'x', cast(x'C3A9A9A9' as text))",
      "printf('%*d|%-*d|%.*s', 5, 3, 5, 3, 2, 'abcdef')",
      "printf('%*c|%.*c', -3, 'x', -3, 'y')",
      "printf('%x %X %o %u %i', 255, 255, 8, -1, 7)",
      "printf('%,d %!.3g %lld %lli', 1234567, 1.0, 1099511627776, 5)",
      "printf('%e %E %g %G', 12345.678, 0.5, 1e-10, 1e20)",
      "printf('%10s|%-10s|%010d', 'ab', 'ab', 42)",
      "printf('%d|%s|%f', '12abc', x'6162', 'x')",
      "printf('%n|%%|%p|%z', 255, 'z')",
      "printf('%d %d %d', 1)",
      "printf('%')",
      "printf('%5')",
      "printf('abc%T')",
      "printf('%y%d', 1)",
      "printf()",
      "printf(NULL, 1)",
      "printf(12)",
      "format('%s-%s', 'a', 'b')",
      "length(printf('%.1000000c', 'x'))",
      "printf('%.1048576c', 'x')",
      "length(printf('%1048575d', 7))",
      "printf('%1048576d', 7)",
  };
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    EXPECT_EQ(Evaluate(replaced, call), Evaluate(own, call));
  }
}

// Widths and precisions beyond the bound, in one conversion or added up,
// answer the bound's error at once; a string's precision, which only cuts,
// and a format that SQLite stops reading before them, do not.
TEST_F(StoppableSqlFunctionsTest, PrintfRefusesWidthsBeyondTheBound) {
  const std::string refused = std::string("error: ") + StoppableSqlFunctions::kFormatBoundMessage;
  struct Case {
    const char* call;
    bool refusedHere;
  };
  const Case cases[] = {
      {"printf('%.*c', 1000000000, 'x')", true},
      {"printf('%.1048577c', 'x')", true},
      {"printf('%1048577d', 1)", true},
      {"format('%*s', 2000000, 'x')", true},
      {"printf('%.600000c%.600000c', 'x', 'y')", true},
      {"printf(replace(hex(zeroblob(2000)), '00', '%.1000000c'))", true},
      {"printf('%.50000000g', 1.5)", true},
      {"printf('%d%.*c', 1, 2000000, 'x')", true},
      {"printf('%.*s', 1000000000, 'abc')", false},
      {"printf('%.2000000q', 'abc')", false},
      {"printf('%.1048576c', 'x')", false},
      {"printf('%y%.2000000c', 'x')", false},
      // SQLite ignores the width and precision of %n and the precision of
      // %%; the width of %% pads.
      {"printf('%2000000n')", false},
      {"printf('%.*%', 2000000)", false},
      {"printf('%.2000000%|%.*n', 2000000)", false},
      {"printf('%2000000%')", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    if (c.refusedHere) {
      EXPECT_EQ(Evaluate(replaced, c.call), refused);
    } else {
      EXPECT_EQ(Evaluate(replaced, c.call), Evaluate(own, c.call));
    }
  }
}

// A call that would compare for minutes asks whether to stop every
// kCheckEvery bytes compared, and ends with "interrupted" once told so.
TEST(StoppableSqlFunctions, ACallAsksAsItGoesAndStopsWhenTold) {
  const char* const costly[] = {
      "trim(printf('%.1000000c', 'a'), printf('%.50000c', 'b') || 'a')",
      "ltrim(printf('%.1000000c', 'a'), printf('%.50000c', 'b') || 'a')",
      "rtrim(printf('%.1000000c', 'a'), printf('%.50000c', 'b') || 'a')",
      "instr(printf('%.1000000c', 'a'), printf('%.500000c', 'a') || 'b')",
      "replace(printf('%.1000000c', 'a'), printf('%.500000c', 'a') || 'b', 'c')",
      "printf('%.1000000c', 'a') like '%' || printf('%.25000c', 'a') || 'b'",
      "printf('%.1000000c', 'a') glob '*' || printf('%.25000c', 'a') || 'b'",
      "printf('%.1000000c', 'a') glob '*[b]'",
  };
  for (const char* call : costly) {
    SCOPED_TRACE(call);
    int asked = 0;
    StoppableSqlFunctions functions([&asked] { return ++asked == 3; });
    sqlite3* db = OpenMemory();
    ASSERT_EQ(functions.Install(db), SQLITE_OK);
    EXPECT_EQ(Evaluate(db, call).substr(0, 40), "error: interrupted");
    EXPECT_EQ(asked, 3);
    // Once removed, nothing asks the object any more.
    ASSERT_EQ(StoppableSqlFunctions::Remove(db), SQLITE_OK);
    EXPECT_EQ(Evaluate(db, "trim('xax', 'x')"), "text a");
    sqlite3_close(db);
  }
}

// One character can be thousands of bytes long (a lead byte with all the
// continuation bytes after it): a call asks whether to stop by the bytes it
// passes over, not by the characters, with the same results as SQLite's own.
// printf() counts its conversions and the bytes it reads before SQLite's
// own printf() runs the call whole.
TEST(StoppableSqlFunctions, ACallAsksByTheBytesItPassesOver) {
  // One character of 40,001 bytes.
  const std::string huge = "(cast(x'C3' as text) || printf('%.40000c', cast(x'80' as text)))";
  struct Case {
    std::string call;
    int asks;
  };
  const Case cases[] = {
      // The rest of the pattern, a character of 40,001 bytes, is read at
      // each of 200 places: 8 MB.
      {"printf('%.200c', 'a') like '%a' || " + huge, 100},
      {"printf('%.200c', 'a') glob '*a' || " + huge, 100},
      {"printf('%.200c', 'a') glob '*[' || " + huge + " || ']'", 100},
      // 25 characters of 40,001 bytes: 1 MB.
      {"instr(replace(printf('%.25c', 'x'), 'x', " + huge + "), 'b')", 10},
      // 300,000 conversions in a format of 600,000 bytes, in one call (the
      // format was made before the functions were put on the connection).
      {"length(printf((select f from format)))", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    int asked = 0;
    StoppableSqlFunctions counting([&asked] {
      ++asked;
      return false;
    });
    sqlite3* own = OpenMemory();
    sqlite3* replaced = OpenMemory();
    for (sqlite3* db : {own, replaced}) {
      ASSERT_EQ(sqlite3_exec(db, "create table format as select replace(hex(zeroblob(150000)), '0', '%e') as f",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
    ASSERT_EQ(counting.Install(replaced), SQLITE_OK);
    EXPECT_EQ(Evaluate(replaced, c.call), Evaluate(own, c.call));
    EXPECT_GE(asked, c.asks);
    sqlite3_close(own);
    sqlite3_close(replaced);
  }
}

}  // namespace
