// The UI's database query on a real SQLite file "zuv.dat" through the real UI
// server: result texts, empty results, errors, bound parameters, the fences
// around the UI's SQL (no ATTACH, no VACUUM INTO, no extensions, bounded
// work and result) and a missing database.
//
// Most commands come as web commands (fields separated by TAB, so an SQL
// text may hold ';') and are answered into the web queue; one test goes
// over a real datagram UI on loopback.

#include "engine/EngineFixture.h"
#include "ui/UiCommand.h"
#include "ui/_uihandler.h"

#include <gmock/gmock.h>
#include <sqlite3.h>

namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

class DatabaseCommandTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    path = dir + "/zuv.dat";
    ASSERT_EQ(OpenEngineDatabase(path), DatabaseOpenResult::Sound);
    server = new _uihandler(0, 0, 0);
    g_uiHandler = server;
    server->attached = 1;
    server->webMode = 1;
    ASSERT_EQ(Db({L"1", L"create table t (k text, v text)"}), L"ZUV_CLIENT_DBRESULT;1;OK;;");
    ASSERT_EQ(Db({L"2", L"insert into t values ('a', '1'), ('b', NULL)"}), L"ZUV_CLIENT_DBRESULT;2;OK;;");
  }
  void TearDown() override {
    if (g_uiHandler == server) g_uiHandler = nullptr;
    delete server;
    g_webQueue.clear();
    EngineTest::TearDown();
  }

  // The answer lines of one ZUV_CLIENT_DB command with these fields.
  std::vector<std::wstring> Answers(const std::vector<std::wstring>& fields) {
    std::wstring line = L"ZUV_CLIENT_DB";
    for (const std::wstring& field : fields) line += L"\t" + field;
    g_webQueue.clear();
    server->dispatch(new UiCommand(line));
    return std::vector<std::wstring>(g_webQueue.begin(), g_webQueue.end());
  }
  // The one answer line (or "<none>" / "<several>").
  std::wstring Db(const std::vector<std::wstring>& fields) {
    std::vector<std::wstring> answers = Answers(fields);
    if (answers.empty()) return L"<none>";
    if (answers.size() > 1) return L"<several>";
    return answers[0];
  }

  std::string path;
  _uihandler* server = nullptr;
};

struct QueryCase {
  const char* name;
  std::vector<std::wstring> fields;
  std::wstring answer;
};

TEST_F(DatabaseCommandTest, Answers) {
  const QueryCase cases[] = {
      {"two rows of two columns",
       {L"r1", L"select k, v from t order by k"},
       L"ZUV_CLIENT_DBRESULT;r1;OK;{ \"rows\": 2, \"row\": [ "
       L"{\"k\": \"a\", \"v\": \"1\", },{\"k\": \"b\", \"v\": \"\", },] };"},
      {"no row", {L"r2", L"select k from t where k = 'zz'"}, L"ZUV_CLIENT_DBRESULT;r2;OK;;"},
      {"a parameter", {L"r3", L"select v from t where k = ?", L"a"},
       L"ZUV_CLIENT_DBRESULT;r3;OK;{ \"rows\": 1, \"row\": [ {\"v\": \"1\", },] };"},
      {"a field beyond the last parameter is ignored", {L"r4", L"select ? as p", L"x", L"extra"},
       L"ZUV_CLIENT_DBRESULT;r4;OK;{ \"rows\": 1, \"row\": [ {\"p\": \"x\", },] };"},
      {"a parameter without a field stays NULL", {L"r5", L"select ?1 is null as a, ?2 is null as b", L"x"},
       L"ZUV_CLIENT_DBRESULT;r5;OK;{ \"rows\": 1, \"row\": [ {\"a\": \"0\", \"b\": \"1\", },] };"},
      {"texts go in unchanged", {L"r6", L"select ? as \"a;b\"", L"50% \"q\" ;x"},
       L"ZUV_CLIENT_DBRESULT;r6;OK;{ \"rows\": 1, \"row\": [ {\"a;b\": \"50% \"q\" ;x\", },] };"},
      {"UTF-16 both ways", {L"r7", L"select ? as v, length(?1) as n", L"Zo\u00EB \xD83D\xDE00"},
       L"ZUV_CLIENT_DBRESULT;r7;OK;{ \"rows\": 1, \"row\": [ {\"v\": \"Zo\u00EB \xD83D\xDE00\", \"n\": \"5\", },] };"},
      {"only the first statement runs", {L"r8", L"select 1 as one; drop table t"},
       L"ZUV_CLIENT_DBRESULT;r8;OK;{ \"rows\": 1, \"row\": [ {\"one\": \"1\", },] };"},
      {"a misspelt statement", {L"r9", L"selec 1"},
       L"ZUV_CLIENT_DBRESULT;r9;ERROR;near \"selec\": syntax error;"},
      {"an error at the first step", {L"r10", L"select abs(-9223372036854775808)"},
       L"ZUV_CLIENT_DBRESULT;r10;ERROR;integer overflow;"},
      {"an error after two rows ends the list",
       {L"r11", L"select case when x < 3 then x else abs(-9223372036854775808) end as x from "
                L"(select 1 as x union all select 2 union all select 3)"},
       L"ZUV_CLIENT_DBRESULT;r11;OK;{ \"rows\": 2, \"row\": [ {\"x\": \"1\", },{\"x\": \"2\", },] };"},
      {"no statement at all", {L"r12", L"  -- nothing"}, L"ZUV_CLIENT_DBRESULT;r12;ERROR;not an error;"},
      {"a missing table", {L"r13", L"select * from nowhere"},
       L"ZUV_CLIENT_DBRESULT;r13;ERROR;no such table: nowhere;"},
  };
  for (const QueryCase& c : cases) {
    EXPECT_EQ(Db(c.fields), c.answer) << c.name;
  }
  // The table survived the second statement of r8.
  EXPECT_EQ(Db({L"r14", L"select count(*) as n from t"}),
            L"ZUV_CLIENT_DBRESULT;r14;OK;{ \"rows\": 1, \"row\": [ {\"n\": \"2\", },] };");
}

TEST_F(DatabaseCommandTest, TooFewFieldsAreNotAnswered) {
  EXPECT_TRUE(Answers({L"only an id"}).empty());
  EXPECT_TRUE(Answers({}).empty());
}

TEST_F(DatabaseCommandTest, InsertWithParametersChangesTheFileAtOnce) {
  EXPECT_EQ(Db({L"7", L"insert into t values (?, ?)", L"key;1", L"val\u00E9"}), L"ZUV_CLIENT_DBRESULT;7;OK;;");
  // The engine's lock ends with its connection; the row is in the file.
  CloseEngineDatabase();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "select v from t where k = 'key;1'", -1, &statement, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))), "val\xC3\xA9");
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

TEST_F(DatabaseCommandTest, OtherFilesAndExtensionsAreRefused) {
  const std::wstring other = ToWide(dir + "/other.db");
  const std::wstring copy = ToWide(dir + "/copy.db");
  const QueryCase cases[] = {
      {"attach", {L"a1", L"attach database '" + other + L"' as o"}, L"ZUV_CLIENT_DBRESULT;a1;ERROR;not authorized;"},
      {"attach with a parameter", {L"a2", L"attach ? as o", other}, L"ZUV_CLIENT_DBRESULT;a2;ERROR;not authorized;"},
      {"detach", {L"a3", L"detach database main"}, L"ZUV_CLIENT_DBRESULT;a3;ERROR;not authorized;"},
      {"vacuum into", {L"a4", L"vacuum into '" + copy + L"'"},
       L"ZUV_CLIENT_DBRESULT;a4;ERROR;authorization denied;"},
      {"an extension", {L"a5", L"select load_extension('/nonexistent/x.so')"},
       L"ZUV_CLIENT_DBRESULT;a5;ERROR;not authorized;"},
  };
  for (const QueryCase& c : cases) {
    EXPECT_EQ(Db(c.fields), c.answer) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/other.db"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/copy.db"));
  // A plain vacuum of the engine's own file is the UI's business, and so is
  // a private temporary database.
  EXPECT_EQ(Db({L"a6", L"vacuum"}), L"ZUV_CLIENT_DBRESULT;a6;OK;;");
  EXPECT_EQ(Db({L"a7", L"attach '' as scratch"}), L"ZUV_CLIENT_DBRESULT;a7;OK;;");
  EXPECT_EQ(Db({L"a8", L"select count(*) as n from main.t"}),
            L"ZUV_CLIENT_DBRESULT;a8;OK;{ \"rows\": 1, \"row\": [ {\"n\": \"2\", },] };");
}

TEST_F(DatabaseCommandTest, RunawayStatementsAreStoppedAndTheEngineGoesOn) {
  const std::wstring counter = L"with recursive c(x) as (select 1 union all select x + 1 from c) ";
  // Endless work without a row.
  EXPECT_EQ(Db({L"w1", counter + L"select count(*) from c"}),
            L"ZUV_CLIENT_DBRESULT;w1;ERROR;statement stopped after 10000000 steps;");
  // Endless rows: whichever bound comes first, no rows are answered.
  EXPECT_THAT(Db({L"w2", counter + L"select x, 'some text to fill the result' as t from c"}),
              StartsWith(L"ZUV_CLIENT_DBRESULT;w2;ERROR;"));
  // Rows that together pass the result bound.
  EXPECT_EQ(Db({L"w3", counter + L"select replace(hex(zeroblob(500)), '0', 'x') as t from c limit 9000"}),
            L"ZUV_CLIENT_DBRESULT;w3;ERROR;result larger than 8388608 characters;");
  // One value that large is not even made.
  EXPECT_EQ(Db({L"w4", L"select zeroblob(9000000) as z"}), L"ZUV_CLIENT_DBRESULT;w4;ERROR;string or blob too big;");
  // The next statement runs as ever.
  EXPECT_EQ(Db({L"w5", L"select count(*) as n from t"}),
            L"ZUV_CLIENT_DBRESULT;w5;OK;{ \"rows\": 1, \"row\": [ {\"n\": \"2\", },] };");
  // Work under the bound is not stopped.
  EXPECT_EQ(Db({L"w6", L"with recursive c(x) as (select 1 union all select x + 1 from c where x < 100000) "
                       L"select count(*) as n from c"}),
            L"ZUV_CLIENT_DBRESULT;w6;OK;{ \"rows\": 1, \"row\": [ {\"n\": \"100000\", },] };");
}

TEST_F(DatabaseCommandTest, WithoutADatabase) {
  CloseEngineDatabase();
  EXPECT_EQ(Db({L"m1", L"select 1"}), L"ZUV_CLIENT_DBRESULT;m1;ERROR;the engine database is not open;");
}

TEST_F(DatabaseCommandTest, WithoutAUiTheStatementStillRuns) {
  server->attached = 0;
  EXPECT_TRUE(Answers({L"n1", L"insert into t values ('c', '3')"}).empty());
  server->attached = 1;
  EXPECT_EQ(Db({L"n2", L"select count(*) as n from t"}),
            L"ZUV_CLIENT_DBRESULT;n2;OK;{ \"rows\": 1, \"row\": [ {\"n\": \"3\", },] };");
}

TEST_F(DatabaseCommandTest, OverADatagramUi) {
  server->attached = 0;
  server->webMode = 0;
  UdpProbe ui;
  const boost::asio::ip::udp::endpoint engineUi(boost::asio::ip::address_v4::loopback(), server->udp_port());
  auto send = [&](const std::string& text) { ui.SendTo(engineUi, text); };
  auto receive = [&] {
    std::string got;
    RunUntil([&] { return ui.Receive(got, 0); });
    return got;
  };
  send("ZUV_CLIENT_ATTACH;");
  EXPECT_EQ(receive(), "ZUV_CLIENT_ATTACH;");
  send("ZUV_CLIENT_DB;5;select k from t where v = ?;1;");
  EXPECT_EQ(receive(), "ZUV_CLIENT_DBRESULT;5;OK;{ \"rows\": 1, \"row\": [ {\"k\": \"a\", },] };");
}

}  // namespace
