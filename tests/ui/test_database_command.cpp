// The UI's database query on a real SQLite file "zuv.dat" through the real UI
// server: result texts, empty results, errors, bound parameters, the fences
// around the UI's SQL (no ATTACH, no VACUUM INTO, no extensions, no
// tokenizer pointers, no virtual tables, only the pragmas that read the
// schema; bounded values, rows, heap, file, journal, time and result), the
// statement's own thread (a command meanwhile, the I/O thread meanwhile, the
// stop) and a missing database.
//
// Most commands come as web commands (fields separated by TAB, so an SQL
// text may hold ';') and are answered into the web queue; one test goes
// over a real datagram UI on loopback.

#include "base/ScopeExit.h"
#include "engine/EngineFixture.h"
#include "ui/DatabaseWorker.h"
#include "ui/UiCommand.h"
#include "ui/_uihandler.h"
#include "ui/web/PollBody.h"

#include <gmock/gmock.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

// Every allocation through operator new in this test program is counted, so
// that a test can tell how much the engine's own code held at most while it
// answered (SQLite's heap, which has a bound of its own, is not counted).
namespace allocations {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void* Take(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) return nullptr;
  const std::size_t size = malloc_usable_size(p);
  const std::size_t now = live.fetch_add(size) + size;
  std::size_t high = peak.load();
  while (now > high && !peak.compare_exchange_weak(high, now)) {
  }
  return p;
}

void Give(void* p) {
  if (!p) return;
  live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

// The most held at once since `from` was read (from = live.load()).
std::size_t RiseSince(std::size_t from) { return peak.load() - from; }
// Starts the peak again from what is held now; returns that.
std::size_t Restart() {
  const std::size_t now = live.load();
  peak.store(now);
  return now;
}

}  // namespace allocations

void* operator new(std::size_t n) {
  if (void* p = allocations::Take(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocations::Take(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocations::Take(n); }
void operator delete(void* p) noexcept { allocations::Give(p); }
void operator delete[](void* p) noexcept { allocations::Give(p); }
void operator delete(void* p, std::size_t) noexcept { allocations::Give(p); }
void operator delete[](void* p, std::size_t) noexcept { allocations::Give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { allocations::Give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { allocations::Give(p); }

namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;

// Waits until no statement of `worker` runs, then delivers what its thread
// posted to the I/O service.
void Settle(const DatabaseWorker& worker) {
  ASSERT_TRUE(RunUntil([&worker] { return !worker.Running(); }, 60000));
  g_ioService.restart();
  g_ioService.poll();
}

class DatabaseCommandTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    path = dir + "/zuv.dat";
    ASSERT_EQ(OpenEngineDatabase(path), DatabaseOpenResult::Sound);
    server = new _uihandler(0, 0, 0);
    g_uiHandler = server;
    server->attachment.attached = 1;
    server->attachment.webMode = 1;
    ASSERT_EQ(Db({L"1", L"create table t (k text, v text)"}), L"ZUV_CLIENT_DBRESULT;1;OK;;");
    ASSERT_EQ(Db({L"2", L"insert into t values ('a', '1'), ('b', NULL)"}), L"ZUV_CLIENT_DBRESULT;2;OK;;");
  }
  void TearDown() override {
    if (g_uiHandler == server) g_uiHandler = nullptr;
    delete server;
    EngineTest::TearDown();
  }

  // Dispatches one ZUV_CLIENT_DB command with these fields, as the web UI's.
  void Send(const std::vector<std::wstring>& fields) {
    std::wstring line = L"ZUV_CLIENT_DB";
    for (const std::wstring& field : fields) line += L"\t" + field;
    server->dispatch(new UiCommand(line));
  }
  // The answer lines of one ZUV_CLIENT_DB command with these fields, once
  // its statement has ended and its answer has been delivered.
  std::vector<std::wstring> Answers(const std::vector<std::wstring>& fields) {
    g_webQueue->clear();
    Send(fields);
    Settle(server->databaseWorker);
    return std::vector<std::wstring>(g_webQueue->begin(), g_webQueue->end());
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

// The process's peak resident memory starts again from what it holds now.
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The process's peak resident memory (VmHWM) in MiB (not read under
// ThreadSanitizer, whose shadow memory would swamp it).
[[maybe_unused]] long PeakMemoryMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  }
  return -1;
}

long CurrentMemoryMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  }
  return -1;
}

// `count` copies of `column`, separated by commas.
std::wstring Columns(const std::wstring& column, int count) {
  std::wstring out;
  for (int i = 0; i < count; ++i) out += (i ? L"," : L"") + column;
  return out;
}

// `count` copies of `term` added up, in columns of at most `perColumn` terms
// each (a sum of a thousand would pass SQLite's bound on the depth of an
// expression).
std::wstring Sums(const std::wstring& term, int count, int perColumn = 100) {
  std::wstring out;
  for (int i = 0; i < count; ++i) out += (i == 0 ? L"" : i % perColumn != 0 ? L" + " : L", ") + term;
  return out;
}

// A JSON object of `keys` keys, made by the statement itself.
std::wstring JsonObject(int keys) {
  return L"(with recursive c(i) as (select 1 union all select i + 1 from c where i < " + std::to_wstring(keys) +
         L") select '{' || group_concat('\"k' || i || '\":' || i) || '}' from c)";
}

// Each statement is answered within a second of its start.
constexpr std::chrono::seconds kAnswerBound(1);

// An SQL function hold() that keeps the statement's thread until the test
// opens the gate (or 20 s pass): a statement that runs as long as the test
// wants, and that nothing interrupts. The database query admits it as long
// as the test runs.
class Gate {
 public:
  void Install(sqlite3* db, _uihandler& server) {
    ASSERT_EQ(sqlite3_create_function_v2(db, "hold", 0, SQLITE_UTF8, this, &Gate::Hold, nullptr, nullptr, nullptr),
              SQLITE_OK);
    server.dbExtraFunctions.push_back("hold");
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [this] { return entered; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }

 private:
  static void Hold(sqlite3_context* context, int, sqlite3_value**) {
    Gate* gate = static_cast<Gate*>(sqlite3_user_data(context));
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->entered = true;
    gate->changed.notify_all();
    gate->changed.wait_for(lock, std::chrono::seconds(20), [gate] { return gate->open; });
    sqlite3_result_int(context, 1);
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
};

// Waits, without running the I/O service, until no statement of `worker`
// runs.
bool WaitUntilNoStatementRuns(const DatabaseWorker& worker) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (worker.Running()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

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
      {"a parameter",
       {L"r3", L"select v from t where k = ?", L"a"},
       L"ZUV_CLIENT_DBRESULT;r3;OK;{ \"rows\": 1, \"row\": [ {\"v\": \"1\", },] };"},
      {"a field beyond the last parameter is ignored",
       {L"r4", L"select ? as p", L"x", L"extra"},
       L"ZUV_CLIENT_DBRESULT;r4;OK;{ \"rows\": 1, \"row\": [ {\"p\": \"x\", },] };"},
      {"a parameter without a field stays NULL",
       {L"r5", L"select ?1 is null as a, ?2 is null as b", L"x"},
       L"ZUV_CLIENT_DBRESULT;r5;OK;{ \"rows\": 1, \"row\": [ {\"a\": \"0\", \"b\": \"1\", },] };"},
      {"texts go in unchanged",
       {L"r6", L"select ? as \"a;b\"", L"50% \"q\" ;x"},
       L"ZUV_CLIENT_DBRESULT;r6;OK;{ \"rows\": 1, \"row\": [ {\"a;b\": \"50% \"q\" ;x\", },] };"},
      {"UTF-16 both ways",
       {L"r7", L"select ? as v, length(?1) as n", L"Zo\u00EB \xD83D\xDE00"},
       L"ZUV_CLIENT_DBRESULT;r7;OK;{ \"rows\": 1, \"row\": [ {\"v\": \"Zo\u00EB \xD83D\xDE00\", \"n\": \"5\", },] };"},
      {"only the first statement runs",
       {L"r8", L"select 1 as one; drop table t"},
       L"ZUV_CLIENT_DBRESULT;r8;OK;{ \"rows\": 1, \"row\": [ {\"one\": \"1\", },] };"},
      {"a misspelt statement", {L"r9", L"selec 1"}, L"ZUV_CLIENT_DBRESULT;r9;ERROR;near \"selec\": syntax error;"},
      {"an error at the first step",
       {L"r10", L"select abs(-9223372036854775808)"},
       L"ZUV_CLIENT_DBRESULT;r10;ERROR;integer overflow;"},
      {"an error after two rows ends the list",
       {L"r11",
        L"select case when x < 3 then x else abs(-9223372036854775808) end as x from "
        L"(select 1 as x union all select 2 union all select 3)"},
       L"ZUV_CLIENT_DBRESULT;r11;OK;{ \"rows\": 2, \"row\": [ {\"x\": \"1\", },{\"x\": \"2\", },] };"},
      {"no statement at all", {L"r12", L"  -- nothing"}, L"ZUV_CLIENT_DBRESULT;r12;ERROR;not an error;"},
      {"a missing table", {L"r13", L"select * from nowhere"}, L"ZUV_CLIENT_DBRESULT;r13;ERROR;no such table: nowhere;"},
      {"a value up to its first NUL",
       {L"r15", L"select 'ab' || char(0) || 'cd' as v"},
       L"ZUV_CLIENT_DBRESULT;r15;OK;{ \"rows\": 1, \"row\": [ {\"v\": \"ab\", },] };"},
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

TEST_F(DatabaseCommandTest, OtherFilesExtensionsAndVirtualTablesAreRefused) {
  const std::wstring other = ToWide(dir + "/other.db");
  const std::wstring copy = ToWide(dir + "/copy.db");
  const std::wstring notAuthorized = L"ERROR;not authorized;";
  const QueryCase cases[] = {
      {"attach", {L"a1", L"attach database '" + other + L"' as o"}, L"ZUV_CLIENT_DBRESULT;a1;" + notAuthorized},
      {"attach with a parameter", {L"a2", L"attach ? as o", other}, L"ZUV_CLIENT_DBRESULT;a2;" + notAuthorized},
      {"a private temporary database", {L"a3", L"attach '' as scratch"}, L"ZUV_CLIENT_DBRESULT;a3;" + notAuthorized},
      {"detach", {L"a4", L"detach database main"}, L"ZUV_CLIENT_DBRESULT;a4;" + notAuthorized},
      {"vacuum into", {L"a5", L"vacuum into '" + copy + L"'"}, L"ZUV_CLIENT_DBRESULT;a5;ERROR;authorization denied;"},
      {"an extension",
       {L"a6", L"select load_extension('/nonexistent/x.so')"},
       L"ZUV_CLIENT_DBRESULT;a6;ERROR;not authorized to use function: load_extension;"},
      {"a virtual table", {L"a7", L"create virtual table v using fts4(c)"}, L"ZUV_CLIENT_DBRESULT;a7;" + notAuthorized},
      {"another module",
       {L"a8", L"create virtual table r using rtree(id, x0, x1)"},
       L"ZUV_CLIENT_DBRESULT;a8;" + notAuthorized},
      {"a temporary directory",
       {L"a9", L"pragma temp_store_directory = '" + ToWide(dir) + L"'"},
       L"ZUV_CLIENT_DBRESULT;a9;" + notAuthorized},
      {"reading it", {L"a10", L"pragma temp_store_directory"}, L"ZUV_CLIENT_DBRESULT;a10;" + notAuthorized},
      {"in other letters",
       {L"a11", L"PRAGMA main.Data_Store_Directory = '/tmp'"},
       L"ZUV_CLIENT_DBRESULT;a11;" + notAuthorized},
  };
  for (const QueryCase& c : cases) {
    EXPECT_EQ(Db(c.fields), c.answer) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/other.db"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/copy.db"));
  // A plain vacuum of the engine's own file is the UI's business.
  EXPECT_EQ(Db({L"b1", L"vacuum"}), L"ZUV_CLIENT_DBRESULT;b1;OK;;");
  EXPECT_EQ(Db({L"b3", L"select count(*) as n from main.t"}),
            L"ZUV_CLIENT_DBRESULT;b3;OK;{ \"rows\": 1, \"row\": [ {\"n\": \"2\", },] };");
}

// SQLite's fts3_tokenizer() hands out the address of a tokenizer module in
// the library and, with a second argument, takes one: a full-text table made
// with that tokenizer then calls whatever the address points at.
TEST_F(DatabaseCommandTest, TokenizerPointersCanNeitherBeReadNorSet) {
  const std::wstring refused = L"ERROR;not authorized to use function: ";
  const QueryCase cases[] = {
      {"the address of a tokenizer",
       {L"f1", L"select hex(fts3_tokenizer('simple'))"},
       L"ZUV_CLIENT_DBRESULT;f1;" + refused + L"fts3_tokenizer;"},
      {"in other letters",
       {L"f2", L"select FTS3_Tokenizer('porter') as p"},
       L"ZUV_CLIENT_DBRESULT;f2;" + refused + L"FTS3_Tokenizer;"},
      {"setting one",
       {L"f3", L"select fts3_tokenizer('simple', x'4141414141414141')"},
       L"ZUV_CLIENT_DBRESULT;f3;" + refused + L"fts3_tokenizer;"},
      {"with a parameter",
       {L"f4", L"select fts3_tokenizer(?, x'4141414141414141')", L"mine"},
       L"ZUV_CLIENT_DBRESULT;f4;" + refused + L"fts3_tokenizer;"},
      {"the table that would call it",
       {L"f5", L"create virtual table x using fts3(c, tokenize=simple)"},
       L"ZUV_CLIENT_DBRESULT;f5;ERROR;not authorized;"},
  };
  for (const QueryCase& c : cases) {
    EXPECT_EQ(Db(c.fields), c.answer) << c.name;
  }
  // Nor through a trigger or a view, which run it for a later statement.
  EXPECT_EQ(Db({L"f6",
                L"create trigger tr after insert on t begin "
                L"select fts3_tokenizer('simple', x'4141414141414141'); end"}),
            L"ZUV_CLIENT_DBRESULT;f6;OK;;");
  EXPECT_EQ(Db({L"f7", L"insert into t values ('c', '3')"}), L"ZUV_CLIENT_DBRESULT;f7;" + refused + L"fts3_tokenizer;");
  EXPECT_EQ(Db({L"f8", L"create view pointer as select fts3_tokenizer('simple') as p"}),
            L"ZUV_CLIENT_DBRESULT;f8;OK;;");
  EXPECT_THAT(Db({L"f9", L"select hex(p) from pointer"}), StartsWith(L"ZUV_CLIENT_DBRESULT;f9;ERROR;"));
  // The engine goes on.
  EXPECT_EQ(Db({L"f10", L"select count(*) as n from t"}),
            L"ZUV_CLIENT_DBRESULT;f10;OK;{ \"rows\": 1, \"row\": [ {\"n\": \"2\", },] };");
}

// One short statement may not make the engine hold more than its bounds: a
// value of at most 1 MiB, at most 100 columns, SQLite's heap at most 64 MiB,
// and an answer stopped as soon as it passes 8 MiB.
TEST_F(DatabaseCommandTest, WideRowsAreStoppedBeforeTheyAreBuilt) {
  // The memory bounds are under test here, not the time bound: a busy
  // machine must not turn an answer into "statement stopped".
  server->dbTimeLimit = std::chrono::milliseconds(60000);
  // The longest text printf() is asked for (a precision beyond 1 MiB is
  // refused at once), and one character longer than the value bound.
  const std::wstring big = L"with v(s) as (select printf('%.1048576c', 'x')) select ";
  const std::wstring hex = L"with v(s) as (select hex(zeroblob(4000000))) select ";
  // Just under 1 MiB (a value of exactly 1 MiB is the bound).
  const std::wstring mib = L"with v(s) as (select printf('%.1048000c', 'x')) select ";
  std::wstring emptyValues;
  for (int i = 0; i < 40; ++i) emptyValues += L"\"s\": \"\", ";
  struct WideCase {
    const char* name;
    std::wstring sql;
    std::wstring answer;
  };
  const WideCase cases[] = {
      // Forty columns past the value bound: SQLite's printf() makes the empty
      // text of a text longer than the value bound.
      {"40 values past the bound from printf", big + Columns(L"s", 40) + L" from v",
       L"ZUV_CLIENT_DBRESULT;w;OK;{ \"rows\": 1, \"row\": [ {" + emptyValues + L"},] };"},
      {"40 values of 8 MB", hex + Columns(L"s", 40) + L" from v",
       L"ZUV_CLIENT_DBRESULT;w;ERROR;string or blob too big;"},
      {"one value of 1 MiB and a byte", L"select zeroblob(1048577) as z",
       L"ZUV_CLIENT_DBRESULT;w;ERROR;string or blob too big;"},
      {"101 columns", L"select " + Columns(L"1", 101), L"ZUV_CLIENT_DBRESULT;w;ERROR;too many columns in result set;"},
      // SQLite would hold 100 MiB for the row.
      {"100 values of 1 MiB", mib + Columns(L"s || ''", 100) + L" from v",
       L"ZUV_CLIENT_DBRESULT;w;ERROR;out of memory;"},
      // Each value within the bounds: the answer passes 8 MiB at the ninth.
      {"9 values of 1 MiB", mib + Columns(L"s || ''", 9) + L" from v",
       L"ZUV_CLIENT_DBRESULT;w;ERROR;result larger than 8388608 bytes;"},
      {"the same in rows",
       L"with recursive c(x) as (select 1 union all select x + 1 from c) "
       L"select printf('%.1048000c', 'x') as s from c limit 9",
       L"ZUV_CLIENT_DBRESULT;w;ERROR;result larger than 8388608 bytes;"},
      // Each counts its whole size, though the answer shows it up to its
      // first NUL (the empty text).
      {"9 blobs of 1 MiB that begin with a NUL", L"select " + Columns(L"zeroblob(1048576)", 9),
       L"ZUV_CLIENT_DBRESULT;w;ERROR;result larger than 8388608 bytes;"},
  };
  for (const WideCase& c : cases) {
    [[maybe_unused]] const long before = CurrentMemoryMiB();
    ResetPeakMemory();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Db({L"w", c.sql}), c.answer) << c.name;
    // Stopped early, not after minutes; generous for a machine that runs the
    // other tests beside (the printf() case alone makes SQLite format 320 MB).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.name;
    // The bounds keep what the engine takes to SQLite's heap and an answer
    // of 8 MiB, with room for the allocator; the 40 values of 8 MB would take
    // 2.6 GB. (ThreadSanitizer keeps shadow memory of four times each
    // allocation: resident memory tells nothing there.)
#if !defined(__SANITIZE_THREAD__)
    const long peak = PeakMemoryMiB();
    EXPECT_LT(peak - before, 200) << c.name << ": peak " << peak << " MiB, " << before << " MiB before";
#endif
  }

  // What fits is answered: a value of exactly 1 MiB, 100 columns, seven
  // values of 1 MiB in one row.
  EXPECT_EQ(Db({L"o1", L"select length(zeroblob(1048576)) as n"}),
            L"ZUV_CLIENT_DBRESULT;o1;OK;{ \"rows\": 1, \"row\": [ {\"n\": \"1048576\", },] };");
  EXPECT_THAT(Db({L"o2", L"select " + Columns(L"1", 100)}), StartsWith(L"ZUV_CLIENT_DBRESULT;o2;OK;{ \"rows\": 1"));
  const std::wstring seven = Db({L"o3", mib + Columns(L"s || ''", 7) + L" from v"});
  EXPECT_THAT(seven, StartsWith(L"ZUV_CLIENT_DBRESULT;o3;OK;{ \"rows\": 1, \"row\": [ {\"s || ''\": \"xxx"));
  EXPECT_EQ(seven.size(), 7u * (1048000 + 15) + 55u);

  // The count is exact: an answer counted at 8 MiB (its row count counted
  // with ten digits) is answered, and reaches the web UI; a byte more is not.
  const std::wstring eight =
      L"with v(s) as (select printf('%.1048559c', 'x')) "
      L"select s as a, s as b, s as c, s as d, s as e, s as f, s as g, ";
  const std::wstring full = Db({L"e", eight + L"s || 'x' as h from v"});
  EXPECT_THAT(full, StartsWith(L"ZUV_CLIENT_DBRESULT;e;OK;{ \"rows\": 1, \"row\": [ {\"a\": \"xxx"));
  EXPECT_EQ(full.size(), 8u * 1024 * 1024 - 9);
  EXPECT_EQ(Db({L"e", eight + L"s || 'xy' as h from v"}),
            L"ZUV_CLIENT_DBRESULT;e;ERROR;result larger than 8388608 bytes;");
}

TEST_F(DatabaseCommandTest, SlowStatementsAreStoppedAndTheEngineGoesOn) {
  // Heavy string work in each of 2,000 rows: few steps, each slow (16 s in
  // all without the time bound).
  const std::wstring heavy =
      L"with recursive c(x) as (select 1 union all select x + 1 from c where x < 2000) select "
      L"sum(length(replace(replace(printf('%.*c', 300000 + x, 'a'), 'a', 'bc'), 'b', 'xy'))) as n from c";
  const std::wstring counter = L"with recursive c(x) as (select 1 union all select x + 1 from c) ";
  const QueryCase cases[] = {
      {"heavy string work", {L"s1", heavy}, L"ZUV_CLIENT_DBRESULT;s1;ERROR;statement stopped after 250 ms;"},
      // An optimised build can run the ten million steps within 250 ms:
      // whichever bound comes first stops it.
      {"endless work without a row",
       {L"s2", counter + L"select count(*) from c"},
       L"ZUV_CLIENT_DBRESULT;s2;ERROR;statement stopped after "},
      // Whichever bound comes first (time or the answer's size).
      {"endless rows",
       {L"s3", counter + L"select x, 'some text to fill the result' as t from c"},
       L"ZUV_CLIENT_DBRESULT;s3;ERROR;"},
  };
  for (const QueryCase& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(Db(c.fields), StartsWith(c.answer)) << c.name;
    // Answered within a generous bound, not after many seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.name;
  }
  // The next statement runs as ever, and work under the bounds is not
  // stopped.
  EXPECT_EQ(Db({L"s4", L"select count(*) as n from t"}),
            L"ZUV_CLIENT_DBRESULT;s4;OK;{ \"rows\": 1, \"row\": [ {\"n\": \"2\", },] };");
  EXPECT_EQ(Db({L"s5",
                L"with recursive c(x) as (select 1 union all select x + 1 from c where x < 10000) "
                L"select count(*) as n from c"}),
            L"ZUV_CLIENT_DBRESULT;s5;OK;{ \"rows\": 1, \"row\": [ {\"n\": \"10000\", },] };");

  // Given time enough, the step bound stops it.
  server->dbTimeLimit = std::chrono::milliseconds(60000);
  EXPECT_EQ(Db({L"s6", counter + L"select count(*) from c"}),
            L"ZUV_CLIENT_DBRESULT;s6;ERROR;statement stopped after 10000000 steps;");
  server->dbTimeLimit = std::chrono::milliseconds(250);
}

// One call of a string function on the largest values, at the cost of the
// product of their lengths, ran for minutes (trim of 1,000,000 by 87,000
// characters: 198 s) while every other command answered "another statement
// is still running". Now each statement answers within a second: the
// function stops with the statement's time bound, and printf() refuses
// widths and precisions beyond 1,048,576 in all.
TEST_F(DatabaseCommandTest, CostlyFunctionCallsAnswerWithinASecond) {
  const std::wstring a = L"printf('%.1000000c', 'a')";
  auto as = [](int n) { return L"printf('%." + std::to_wstring(n) + L"c', 'a')"; };
  auto bs = [](int n) { return L"printf('%." + std::to_wstring(n) + L"c', 'b')"; };
  const std::wstring stopped = L"ERROR;statement stopped after 250 ms;";
  const std::wstring refused = L"ERROR;printf() widths and precisions add up to more than 1048576;";
  struct Costly {
    const char* name;
    std::wstring sql;
    std::wstring answer;
  };
  const Costly cases[] = {
      {"trim, 1,000,000 by 87,000", L"select trim(" + a + L", " + bs(86999) + L" || 'a') as t", stopped},
      {"trim, 1,000,000 by 20,000", L"select trim(" + a + L", " + bs(19999) + L" || 'a') as t", stopped},
      {"ltrim", L"select ltrim(" + a + L", " + bs(50000) + L" || 'a') as t", stopped},
      {"rtrim", L"select rtrim(" + a + L", " + bs(50000) + L" || 'a') as t", stopped},
      {"instr", L"select instr(" + a + L", " + as(500000) + L" || 'b') as i", stopped},
      {"replace", L"select replace(" + a + L", " + as(500000) + L" || 'b', 'c') as r", stopped},
      {"like", L"select " + a + L" like '%' || " + as(25000) + L" || 'b' as l", stopped},
      {"glob", L"select " + a + L" glob '*' || " + as(25000) + L" || 'b' as g", stopped},
      {"printf with a precision of a billion", L"select printf('%.*c', 1000000000, 'x') as p", refused},
      {"format with 2,000 precisions of a million",
       L"select format(replace(hex(zeroblob(2000)), '00', '%.1000000c')) as p", refused},
  };
  std::chrono::steady_clock::duration slowest{};
  const char* slowestName = "";
  for (const Costly& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Db({L"c", c.sql}), L"ZUV_CLIENT_DBRESULT;c;" + c.answer) << c.name;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(1)) << c.name;
    if (took > slowest) {
      slowest = took;
      slowestName = c.name;
    }
  }
  std::printf("the slowest costly call (%s) answered after %lld ms\n", slowestName,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
  // The same functions on ordinary values answer as ever.
  EXPECT_EQ(Db({L"o",
                L"select trim('xxaxx', 'x') as t, instr('abc', 'c') as i, replace('abc', 'b', 'd') as r, "
                L"'abc' like 'A%' as l, printf('%5.1f', 2.25) as p"}),
            L"ZUV_CLIENT_DBRESULT;o;OK;{ \"rows\": 1, \"row\": [ {\"t\": \"a\", \"i\": \"3\", \"r\": \"adc\", "
            L"\"l\": \"1\", \"p\": \"  2.3\", },] };");
}

// SQLite looks at a statement's bounds only where its program jumps, so one
// row's calls ran whole, and the answer counted a blob that begins with a NUL
// as nothing: each of these held the statement's thread for seconds (every
// other command answering ERROR meanwhile). Each answers within a second now,
// and the next statement as usual.
TEST_F(DatabaseCommandTest, OneRowsWorkIsAnsweredWithinASecond) {
  const std::wstring a = L"printf('%.1000000c', 'a')";
  // One character of 49,991 bytes: a lead byte and its continuation bytes.
  const std::wstring huge = L"cast(x'C3' as text) || printf('%.49990c', cast(x'80' as text))";
  auto answer = [](const std::wstring& text) { return ::testing::Eq(L"ZUV_CLIENT_DBRESULT;s;" + text); };
  const auto stopped = answer(L"ERROR;statement stopped after 250 ms;");
  struct Slow {
    const char* name;
    std::vector<std::wstring> fields;
    ::testing::Matcher<std::wstring> answer;
  };
  const Slow cases[] = {
      {"json_patch of two objects of 40,000 keys",
       {L"s", L"with a(a) as materialized (select " + JsonObject(40000) + L"), b(b) as materialized (select " +
                  JsonObject(40000) + L") select length(json_patch(a, b)) as n from a, b"},
       answer(L"ERROR;not authorized to use function: json_patch;")},
      // Three calls each: 84 of them and the two that make the format are 254.
      // The text of the first conversion is already too long, so that the
      // others take no memory (with each a few bytes more past half the
      // bound, the copies of SQLite's reallocations under AddressSanitizer
      // took a minute).
      {"84 printf calls over 500,000 conversions",
       {L"s",
        L"with v(f) as materialized (select '%.1048576c' || replace(printf('%.500000c', 'x'), 'x', '%e')) "
        L"select " +
            Sums(L"ifnull(length(printf(f, 'x')), 0)", 84) + L" from v"},
       stopped},
      {"4,000 upper calls on 1 MB",
       {L"s",
        L"with v(s) as (select printf('%.500000c', char(233))) select " + Sums(L"length(upper(s))", 4000) + L" from v"},
       answer(L"ERROR;statement names more than 256 function calls;")},
      {"1,500 rtreenode calls",
       {L"s", L"select " + Sums(L"length(rtreenode(1, b))", 1500) +
                  L" from (select cast(x'00000fff' || zeroblob(65520) as blob) as b union all select 1)"},
       answer(L"ERROR;not authorized to use function: rtreenode;")},
      // The size bound, or on a busy machine the time bound: whichever comes
      // first.
      {"16 columns of blobs of 1 MiB, without end",
       {L"s", L"with recursive c(x) as (select 1 union all select x + 1 from c) select " +
                  Columns(L"zeroblob(1048576 + 0 * x)", 16) + L" from c"},
       ::testing::AnyOf(stopped, answer(L"ERROR;result larger than 8388608 bytes;"))},
      {"like with a character of 49,991 bytes", {L"s", L"select " + a + L" like '%a' || " + huge + L" as l"}, stopped},
      {"glob with it", {L"s", L"select " + a + L" glob '*a' || " + huge + L" as g"}, stopped},
  };
  for (const Slow& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(Db(c.fields), c.answer) << c.name;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, kAnswerBound) << c.name;
    std::printf("%s: answered after %lld ms\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(Db({L"n", L"select count(*) as n from t"}),
              L"ZUV_CLIENT_DBRESULT;n;OK;{ \"rows\": 1, \"row\": [ {\"n\": \"2\", },] };")
        << c.name;
  }
}

// SQLite rolls back the whole transaction the UI began when it interrupts a
// statement that writes, but not when a function call ends a statement, nor
// when it interrupts one that only reads: the answer says which, and commit
// answers accordingly.
TEST_F(DatabaseCommandTest, AStoppedStatementSaysWhatBecameOfItsTransaction) {
  const std::wstring counter = L"with recursive c(x) as (select 1 union all select x + 1 from c) ";
  const std::wstring rolledBack = L"; the transaction was rolled back;";
  const std::wstring open = L"; the transaction is still open;";
  struct Fate {
    const char* name;
    std::wstring sql;
    // The start of the answer (the time or the step bound may stop it
    // first) and its end.
    std::wstring answer;
    std::wstring fate;
    std::wstring commit;
    // The time bound of the stopped statement.
    std::chrono::milliseconds limit;
  };
  const std::chrono::milliseconds usual(250);
  const Fate cases[] = {
      {"a write stopped by its bounds", L"insert into t " + counter + L"select 'c', x from c",
       L"ZUV_CLIENT_DBRESULT;f;ERROR;statement stopped after ", rolledBack,
       L"ZUV_CLIENT_DBRESULT;c;ERROR;cannot commit - no transaction is active;", usual},
      {"a read stopped by its bounds", counter + L"select count(*) from c",
       L"ZUV_CLIENT_DBRESULT;f;ERROR;statement stopped after ", open, L"ZUV_CLIENT_DBRESULT;c;OK;;", usual},
      {"a write stopped inside a function call",
       L"insert into t select 'c', instr(printf('%.1000000c', 'a'), printf('%.500000c', 'a') || 'b')",
       L"ZUV_CLIENT_DBRESULT;f;ERROR;statement stopped after 250 ms", open, L"ZUV_CLIENT_DBRESULT;c;OK;;", usual},
      // The size bound under test, not the time bound.
      {"an answer too large", L"select " + Columns(L"s", 9) + L" from (select printf('%.1000000c', 'x') as s)",
       L"ZUV_CLIENT_DBRESULT;f;ERROR;result larger than 8388608 bytes", open, L"ZUV_CLIENT_DBRESULT;c;OK;;",
       std::chrono::milliseconds(60000)},
  };
  for (const Fate& c : cases) {
    ASSERT_EQ(Db({L"b", L"begin"}), L"ZUV_CLIENT_DBRESULT;b;OK;;") << c.name;
    ASSERT_EQ(Db({L"i", L"insert into t values ('z', 'in the transaction')"}), L"ZUV_CLIENT_DBRESULT;i;OK;;") << c.name;
    server->dbTimeLimit = c.limit;
    const std::wstring answer = Db({L"f", c.sql});
    server->dbTimeLimit = usual;
    EXPECT_THAT(answer, StartsWith(c.answer)) << c.name;
    EXPECT_THAT(answer, EndsWith(c.fate)) << c.name;
    EXPECT_EQ(Db({L"c", L"commit"}), c.commit) << c.name;
    // The row of the transaction, kept by its commit; the stopped statement
    // left nothing.
    const bool kept = c.fate == open;
    EXPECT_EQ(Db({L"n", L"select count(*) as n from t"}),
              L"ZUV_CLIENT_DBRESULT;n;OK;{ \"rows\": 1, \"row\": [ {\"n\": \"" + std::wstring(kept ? L"3" : L"2") +
                  L"\", },] };")
        << c.name;
    ASSERT_EQ(Db({L"d", L"delete from t where k = 'z'"}), L"ZUV_CLIENT_DBRESULT;d;OK;;");
  }
  // Outside a transaction the answer is as ever.
  EXPECT_EQ(Db({L"o", L"select instr(printf('%.1000000c', 'a'), printf('%.500000c', 'a') || 'b') as i"}),
            L"ZUV_CLIENT_DBRESULT;o;ERROR;statement stopped after 250 ms;");
}

// Only the functions whose one call costs at most in proportion to its
// arguments run, and a statement names at most 256 calls, those of the views
// and triggers it uses among them; SQLite's own statements (ALTER TABLE's,
// VACUUM's) still run.
TEST_F(DatabaseCommandTest, OnlyAdmittedFunctionsRunAndAtMost256Calls) {
  const std::wstring ok = L"ZUV_CLIENT_DBRESULT;q;OK;";
  const std::wstring refused = L"ZUV_CLIENT_DBRESULT;q;ERROR;not authorized to use function: ";
  const std::wstring tooMany = L"ZUV_CLIENT_DBRESULT;q;ERROR;statement names more than 256 function calls;";
  auto row = [&](const std::wstring& pairs) { return ok + L"{ \"rows\": 1, \"row\": [ {" + pairs + L"},] };"; };
  ASSERT_EQ(Db({L"v", L"create view many as select " + Sums(L"abs(1)", 200, 200) + L" as n"}),
            L"ZUV_CLIENT_DBRESULT;v;OK;;");
  ASSERT_EQ(Db({L"v", L"create view patch as select json_patch('{}', '{}') as p"}), L"ZUV_CLIENT_DBRESULT;v;OK;;");
  const QueryCase cases[] = {
      {"json_patch", {L"q", L"select json_patch('{\"a\":1}', '{\"b\":2}') as p"}, refused + L"json_patch;"},
      {"json_extract", {L"q", L"select json_extract('{\"a\":1}', '$.a', '$.a') as p"}, refused + L"json_extract;"},
      {"json_set", {L"q", L"select json_set('{}', '$.a', 1) as p"}, refused + L"json_set;"},
      {"in other letters", {L"q", L"select JSON_Patch('{}', '{}') as p"}, refused + L"JSON_Patch;"},
      {"rtreenode", {L"q", L"select rtreenode(1, x'00000000') as p"}, refused + L"rtreenode;"},
      {"sqlite_log", {L"q", L"select sqlite_log(1, 'x') as p"}, refused + L"sqlite_log;"},
      {"through a view", {L"q", L"select p from patch"}, refused + L"json_patch;"},
      {"the JSON functions admitted",
       {L"q",
        L"select json_object('a', json_array(1, 2)) -> '$.a' ->> '$[1]' as v, "
        L"json_array_length(json('[1,2,3]')) as n, json_type('{}') as t"},
       row(L"\"v\": \"2\", \"n\": \"3\", \"t\": \"object\", ")},
      {"dates, numbers and text",
       {L"q",
        L"select date('2024-02-28', '+1 day') as d, round(pi(), 2) as p, upper(substr('abc', 2)) as u, "
        L"hex(char(65)) as h"},
       row(L"\"d\": \"2024-02-29\", \"p\": \"3.14\", \"u\": \"BC\", \"h\": \"41\", ")},
      {"aggregates and windows",
       {L"q",
        L"select group_concat(k, '') as g, max(r) as r from "
        L"(select k, row_number() over (order by k) as r from t order by k)"},
       row(L"\"g\": \"ab\", \"r\": \"2\", ")},
      {"256 calls", {L"q", L"select " + Sums(L"abs(1)", 256)}, ok + L"{ \"rows\": 1"},
      {"257 calls", {L"q", L"select " + Sums(L"abs(1)", 257)}, tooMany},
      {"a view's calls count each time it is used", {L"q", L"select a.n + b.n from many as a, many as b"}, tooMany},
      {"the view once", {L"q", L"select n from many"}, row(L"\"n\": \"200\", ")},
  };
  for (const QueryCase& c : cases) {
    EXPECT_THAT(Db(c.fields), StartsWith(c.answer)) << c.name;
  }

  // A trigger's calls count with the statement that fires it.
  ASSERT_EQ(Db({L"r", L"create table log (n)"}), L"ZUV_CLIENT_DBRESULT;r;OK;;");
  ASSERT_EQ(Db({L"r", L"create trigger add_log after insert on t begin insert into log select " +
                          Sums(L"abs(1)", 200, 200) + L"; end"}),
            L"ZUV_CLIENT_DBRESULT;r;OK;;");
  EXPECT_EQ(Db({L"q", L"insert into t values ('c', 1)"}), L"ZUV_CLIENT_DBRESULT;q;OK;;");
  EXPECT_EQ(Db({L"q", L"insert into t select " + Columns(L"abs(1)", 2) + L" from many"}), tooMany);
  EXPECT_EQ(Db({L"q", L"select count(*) as n from t"}), row(L"\"n\": \"3\", "));

  // What ALTER TABLE and VACUUM call of their own runs.
  const wchar_t* const statements[] = {
      L"alter table t rename to t2",   L"alter table t2 rename column v to w", L"alter table t2 add column x default 1",
      L"alter table t2 drop column x", L"alter table t2 rename to t",          L"vacuum",
  };
  for (const wchar_t* sql : statements) EXPECT_EQ(Db({L"q", sql}), ok + L";") << ToNarrow(sql);
  EXPECT_EQ(Db({L"q", L"select k, w from t order by k limit 1"}), row(L"\"k\": \"a\", \"w\": \"1\", "));

  // SQLite compiles a column's default, and a generated column added later,
  // from the schema, without asking the authorizer: such a call is refused
  // when a row needs it (json_patch of a 40,000-key object there held the
  // statement's thread for 2 s).
  const wchar_t* const schemaCalls[] = {
      L"create table d (a, b default (json_patch('{}', '{}')))",
      L"create table g (a)",
      L"alter table g add column b as (json_patch(a, a))",
  };
  for (const wchar_t* sql : schemaCalls) ASSERT_EQ(Db({L"r", sql}), L"ZUV_CLIENT_DBRESULT;r;OK;;") << ToNarrow(sql);
  EXPECT_EQ(Db({L"q", L"insert into d (a) values (1)"}), refused + L"json_patch;");
  EXPECT_EQ(Db({L"q", L"insert into g (a) values ('{}')"}), refused + L"json_patch;");
  EXPECT_EQ(Db({L"q", L"select count(*) as n from g"}), row(L"\"n\": \"0\", "));
}

// The pragmas that read the schema run; every other one (those that change
// how the engine keeps the file, and those that only read a setting) is
// refused, in any spelling, with any schema name, and as a function.
TEST_F(DatabaseCommandTest, OnlyPragmasThatReadTheSchemaRun) {
  ASSERT_EQ(Db({L"p0", L"create index ik on t (k)"}), L"ZUV_CLIENT_DBRESULT;p0;OK;;");
  ASSERT_EQ(Db({L"p0", L"create table c (k text references t (k))"}), L"ZUV_CLIENT_DBRESULT;p0;OK;;");
  const QueryCase allowed[] = {
      {"table_info", {L"p", L"pragma table_info(t)"}, L"ZUV_CLIENT_DBRESULT;p;OK;{ \"rows\": 2, \"row\": [ {\"cid\": "},
      {"with the schema", {L"p", L"PRAGMA main.Table_Info('t')"}, L"ZUV_CLIENT_DBRESULT;p;OK;{ \"rows\": 2"},
      {"table_xinfo",
       {L"p", L"pragma temp.table_xinfo(sqlite_temp_master)"},
       L"ZUV_CLIENT_DBRESULT;p;OK;{ \"rows\": 5"},
      {"table_list", {L"p", L"pragma table_list"}, L"ZUV_CLIENT_DBRESULT;p;OK;{ \"rows\": "},
      {"index_list", {L"p", L"pragma index_list(t)"}, L"ZUV_CLIENT_DBRESULT;p;OK;{ \"rows\": 1"},
      {"index_info", {L"p", L"pragma index_info(ik)"}, L"ZUV_CLIENT_DBRESULT;p;OK;{ \"rows\": 1"},
      {"index_xinfo", {L"p", L"pragma main.index_xinfo(ik)"}, L"ZUV_CLIENT_DBRESULT;p;OK;{ \"rows\": 2"},
      {"foreign_key_list", {L"p", L"pragma foreign_key_list(c)"}, L"ZUV_CLIENT_DBRESULT;p;OK;{ \"rows\": 1"},
      {"reading user_version",
       {L"p", L"pragma user_version"},
       L"ZUV_CLIENT_DBRESULT;p;OK;{ \"rows\": 1, \"row\": [ {\"user_version\": \"0\", },] };"},
      {"as a function",
       {L"p", L"select name from pragma_table_info('t') order by cid"},
       L"ZUV_CLIENT_DBRESULT;p;OK;{ \"rows\": 2, \"row\": [ {\"name\": \"k\", },{\"name\": \"v\", },] };"},
      {"as a function with the schema",
       {L"p", L"select count(*) as n from pragma_index_list('t', 'main')"},
       L"ZUV_CLIENT_DBRESULT;p;OK;{ \"rows\": 1, \"row\": [ {\"n\": \"1\", },] };"},
  };
  for (const QueryCase& c : allowed) EXPECT_THAT(Db(c.fields), StartsWith(c.answer)) << c.name;

  const std::wstring refused = L"ZUV_CLIENT_DBRESULT;p;ERROR;not authorized;";
  const wchar_t* const denied[] = {
      L"pragma journal_mode=wal",
      L"PRAGMA JOURNAL_MODE = WAL",
      L"pragma main.journal_mode=wal",
      L"pragma temp.journal_mode=memory",
      L"pragma journal_mode",
      L"pragma wal_autocheckpoint=0",
      L"pragma journal_size_limit=-1",
      L"pragma mmap_size=2000000000",
      L"pragma main.mmap_size=2000000000",
      L"pragma cache_size=-1000000",
      L"pragma temp.cache_size=-1000000",
      L"pragma temp_store=file",
      L"pragma page_size=65536",
      L"pragma max_page_count=1000000",
      L"pragma Main.Max_Page_Count=1000000",
      L"pragma locking_mode=normal",
      L"pragma synchronous=off",
      L"pragma user_version=7",
      L"pragma main.user_version=7",
      L"pragma integrity_check",
      L"pragma writable_schema=1",
  };
  for (const wchar_t* sql : denied) EXPECT_EQ(Db({L"p", sql}), refused) << ToNarrow(sql);
  // The function forms fail one way or another; none changes a setting.
  const wchar_t* const deniedFunctions[] = {
      L"select * from pragma_journal_mode",        L"select * from pragma_cache_size",
      L"select * from pragma_journal_mode('wal')", L"select * from pragma_user_version(7)",
      L"select * from pragma_compile_options",
  };
  for (const wchar_t* sql : deniedFunctions) {
    EXPECT_THAT(Db({L"p", sql}), StartsWith(L"ZUV_CLIENT_DBRESULT;p;ERROR;")) << ToNarrow(sql);
  }

  // The engine's settings are as it made them.
  auto setting = [](const char* sql) {
    sqlite3_stmt* statement = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(g_db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    return value;
  };
  EXPECT_EQ(setting("pragma journal_mode"), "delete");
  EXPECT_EQ(setting("pragma journal_size_limit"), "0");
  EXPECT_EQ(setting("pragma temp_store"), "2");
  EXPECT_EQ(setting("pragma mmap_size"), "0");
  EXPECT_EQ(setting("pragma cache_size"), "-2000");
  EXPECT_EQ(setting("pragma user_version"), "0");
  EXPECT_EQ(setting("pragma locking_mode"), "exclusive");
}

// The database file stays within 64 MiB, and so does its journal: a
// statement that rewrites the whole full file, run with the process's file
// size limit at 64 MiB, completes (a write past the limit would fail it).
// The pragmas that would give the file a log that grows without bound are
// refused; temporary tables are kept in memory under the heap's bound.
TEST_F(DatabaseCommandTest, TheDatabaseFileAndItsJournalStayWithin64MiB) {
  // The bounds are under test, not the time bound (a busy disk is slow).
  server->dbTimeLimit = std::chrono::milliseconds(60000);
  const std::string file = dir + "/zuv.dat";
  const uintmax_t limit = 64u * 1024 * 1024;
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit bounded = before;
  bounded.rlim_cur = limit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &bounded), 0);
  ScopeExit unbound([&] {
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
  });

  // The attack that grew a log of 584 MB: refused.
  EXPECT_EQ(Db({L"w1", L"pragma journal_mode=wal"}), L"ZUV_CLIENT_DBRESULT;w1;ERROR;not authorized;");
  EXPECT_EQ(Db({L"w2", L"pragma wal_autocheckpoint=0"}), L"ZUV_CLIENT_DBRESULT;w2;ERROR;not authorized;");

  // One statement that would write 400 MB.
  EXPECT_EQ(Db({L"d1",
                L"insert into t select 'z', zeroblob(1000000) from (with recursive c(x) as "
                L"(select 1 union all select x + 1 from c where x < 400) select x from c)"}),
            L"ZUV_CLIENT_DBRESULT;d1;ERROR;database or disk is full;");
  EXPECT_LE(std::filesystem::file_size(file), limit);

  // Fills table `table` with rows of 1 MB until it is full; the count of
  // rows that went in (at most 200).
  auto fill = [&](const std::wstring& table) {
    int rows = 0;
    for (; rows < 200; ++rows) {
      const std::wstring answer = Db({L"i", L"insert into " + table + L" values ('z', zeroblob(1000000))"});
      if (answer != L"ZUV_CLIENT_DBRESULT;i;OK;;") {
        EXPECT_EQ(answer, L"ZUV_CLIENT_DBRESULT;i;ERROR;database or disk is full;") << rows;
        break;
      }
    }
    return rows;
  };
  const int rows = fill(L"t");
  EXPECT_GT(rows, 50);
  EXPECT_LE(rows, 66);
  EXPECT_LE(std::filesystem::file_size(file), limit);

  // Every page of the full file rewritten in one statement, twice: its
  // journal holds the old content of them all.
  for (const wchar_t* value : {L"randomblob(1000000)", L"zeroblob(1000000)"}) {
    EXPECT_EQ(Db({L"u", L"update t set v = " + std::wstring(value) + L" where k = 'z'"}),
              L"ZUV_CLIENT_DBRESULT;u;OK;;");
  }
  EXPECT_LE(std::filesystem::file_size(file), limit);
  EXPECT_FALSE(std::filesystem::exists(file + "-wal"));
  // The journal is cut back after its transaction.
  EXPECT_EQ(std::filesystem::exists(file + "-journal") ? std::filesystem::file_size(file + "-journal") : 0u, 0u);

  // Temporary tables take no file; they end at a third of the heap's bound,
  // so that there is room left to change or drop them.
  EXPECT_EQ(Db({L"d6", L"create temp table scratch (k text, v blob)"}), L"ZUV_CLIENT_DBRESULT;d6;OK;;");
  const int temporary = fill(L"scratch");
  EXPECT_GT(temporary, 12);
  EXPECT_LE(temporary, 19);
  EXPECT_EQ(Db({L"d7", L"update scratch set v = randomblob(1000000)"}), L"ZUV_CLIENT_DBRESULT;d7;OK;;");
  EXPECT_EQ(Db({L"d7", L"drop table scratch"}), L"ZUV_CLIENT_DBRESULT;d7;OK;;");

  // The rows already stored stay readable, and the engine goes on.
  EXPECT_EQ(Db({L"d8", L"select count(*) as n from t where k <> 'z'"}),
            L"ZUV_CLIENT_DBRESULT;d8;OK;{ \"rows\": 1, \"row\": [ {\"n\": \"2\", },] };");
}

// The statement runs on a thread of its own: a command that comes meanwhile
// is answered at once, and the statement's answer comes through the I/O
// service once the statement is done.
TEST_F(DatabaseCommandTest, ACommandWhileAStatementRunsIsAnsweredAtOnce) {
  // The held statement outlasts the time bound, which is not under test.
  server->dbTimeLimit = std::chrono::milliseconds(60000);
  Gate gate;
  gate.Install(g_db, *server);
  g_webQueue->clear();
  Send({L"slow", L"select hold() as h"});
  ASSERT_TRUE(gate.WaitEntered());
  EXPECT_TRUE(server->databaseWorker.Running());
  Send({L"second", L"select 1 as one"});
  const std::wstring busy = L"ZUV_CLIENT_DBRESULT;second;ERROR;another statement is still running;";
  EXPECT_THAT(std::vector<std::wstring>(g_webQueue->begin(), g_webQueue->end()), ElementsAre(busy));

  gate.Open();
  ASSERT_TRUE(WaitUntilNoStatementRuns(server->databaseWorker));
  // Done, and its answer waits for the I/O thread.
  EXPECT_EQ(g_webQueue->size(), 1u);
  g_ioService.restart();
  g_ioService.poll();
  EXPECT_THAT(std::vector<std::wstring>(g_webQueue->begin(), g_webQueue->end()),
              ElementsAre(busy, L"ZUV_CLIENT_DBRESULT;slow;OK;{ \"rows\": 1, \"row\": [ {\"h\": \"1\", },] };"));
  // The next command runs as ever.
  EXPECT_EQ(Db({L"third", L"select count(*) as n from t"}),
            L"ZUV_CLIENT_DBRESULT;third;OK;{ \"rows\": 1, \"row\": [ {\"n\": \"2\", },] };");
}

// One string function on large texts runs for the whole time bound within
// one step of its statement (SQLite's own ran for seconds, and no bound
// inside SQLite stopped it): the I/O thread goes on meanwhile.
TEST_F(DatabaseCommandTest, TheIoThreadGoesOnWhileOneStepRunsForSeconds) {
  // One call of a few seconds in SQLite's own instr() (the statement of three
  // calls on texts of twice the length took 13 s on the I/O thread).
  const std::wstring instr =
      L"with t(a,b) as (select printf('%.*c',500000,'a'), printf('%.*c',249999,'a')||'b') "
      L"select instr(a,b) from t";
  g_webQueue->clear();
  boost::asio::steady_timer timer(g_ioService);
  std::optional<std::chrono::steady_clock::duration> timerAfter;
  const auto start = std::chrono::steady_clock::now();
  timer.expires_after(std::chrono::milliseconds(50));
  timer.async_wait([&](const boost::system::error_code&) { timerAfter = std::chrono::steady_clock::now() - start; });
  Send({L"i", instr});
  ASSERT_TRUE(RunUntil([&] { return timerAfter || !g_webQueue->empty(); }, 60000));
  ASSERT_TRUE(timerAfter) << "the statement was answered first";
  EXPECT_TRUE(g_webQueue->empty());
  EXPECT_LT(*timerAfter, std::chrono::seconds(2));
  // Another command is answered at once too.
  Send({L"j", L"select 1 as one"});
  EXPECT_EQ(g_webQueue->back(), L"ZUV_CLIENT_DBRESULT;j;ERROR;another statement is still running;");
  // The time bound stops the statement, the function call with it.
  ASSERT_TRUE(RunUntil([] { return g_webQueue->size() == 2; }, 120000));
  EXPECT_EQ(g_webQueue->back(), L"ZUV_CLIENT_DBRESULT;i;ERROR;statement stopped after 250 ms;");
  std::printf(
      "the timer came after %lld ms, the statement's answer after %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*timerAfter).count()),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
}

// The end of the UI server waits for a statement at most a second: one the
// interrupt reaches ends at once; one that runs on (a function call that
// does not look at the interrupt) is left to its thread, whose answer goes
// nowhere, and nothing it touches afterwards is gone.
TEST_F(DatabaseCommandTest, TheStopWaitsForAStatementAtMostASecond) {
  server->dbTimeLimit = std::chrono::milliseconds(60000);
  using std::chrono::steady_clock;
  g_webQueue->clear();
  Send({L"c", L"with recursive c(x) as (select 1 union all select x + 1 from c) select count(*) from c"});
  EXPECT_TRUE(server->databaseWorker.Stop(std::chrono::milliseconds(1000)));
  Settle(server->databaseWorker);
  EXPECT_THAT(std::vector<std::wstring>(g_webQueue->begin(), g_webQueue->end()),
              ElementsAre(L"ZUV_CLIENT_DBRESULT;c;ERROR;interrupted;"));

  Gate gate;
  gate.Install(g_db, *server);
  g_webQueue->clear();
  Send({L"h", L"select hold() as h"});
  ASSERT_TRUE(gate.WaitEntered());
  auto start = steady_clock::now();
  EXPECT_FALSE(server->databaseWorker.Stop(std::chrono::milliseconds(1000)));
  EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
  // The server ends (the orderly stop) while the statement still runs.
  start = steady_clock::now();
  g_uiHandler = nullptr;
  delete server;
  server = nullptr;
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
  // Nor does it reach a server that comes after.
  server = new _uihandler(0, 0, 0);
  g_uiHandler = server;
  server->attachment.attached = 1;
  server->attachment.webMode = 1;
  // The statement's thread lets go of the engine's connection as it ends.
  const std::weak_ptr<sqlite3> connection = EngineDatabaseConnection();
  gate.Open();
  ASSERT_TRUE(RunUntil([&] { return connection.use_count() == 1; }, 60000));
  RunFor(100);
  EXPECT_TRUE(g_webQueue->empty());
}

// A statement that ends normally posts its answer to the I/O service; when
// its server ended before that runs, the answer reaches neither the queue of
// the server that comes after nor a freed one.
TEST_F(DatabaseCommandTest, AnAnswerPostedAfterItsServerEndedReachesNoOther) {
  g_webQueue->clear();
  Send({L"late", L"select 1 as one"});
  // The statement's thread ends, its answer posted; the I/O service has not
  // run it yet.
  const auto start = std::chrono::steady_clock::now();
  while (server->databaseWorker.Running() && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(server->databaseWorker.Running());
  g_uiHandler = nullptr;
  delete server;
  server = new _uihandler(0, 0, 0);
  g_uiHandler = server;
  server->attachment.attached = 1;
  server->attachment.webMode = 1;
  g_ioService.restart();
  g_ioService.poll();
  EXPECT_TRUE(g_webQueue->empty());
  // The new server's own statements are answered.
  EXPECT_EQ(Db({L"next", L"select 1 as one"}),
            L"ZUV_CLIENT_DBRESULT;next;OK;{ \"rows\": 1, \"row\": [ {\"one\": \"1\", },] };");
}

// One answer of 8 MB on its way to a datagram UI (which gets its first
// 65,507 bytes) takes the engine's own code one copy of it, and on its way
// to the web UI one as well (the queued line: the poll answer's body is made
// a slice at a time as it is written); in UTF-16 and wide copies it took
// about 100 MB, and with the poll's body built whole two copies.
TEST_F(DatabaseCommandTest, AnAnswerOf8MBIsKeptOnceOnItsWay) {
  server->dbTimeLimit = std::chrono::milliseconds(60000);
  const std::string sql =
      "with recursive c(x) as (select 1 union all select x + 1 from c where x < 8) "
      "select printf('%.1000000c', 'x') as s from c";
  // Its line start, eight rows of {"s": "x...", }, and its end.
  const std::size_t answer = 47 + 8 * (1000000 + 12) + 4;
  const double mb = 1e6;

  server->attachment.attached = 0;
  server->attachment.webMode = 0;
  UdpProbe ui;
  const boost::asio::ip::udp::endpoint engineUi(boost::asio::ip::address_v4::loopback(), server->udp_port());
  std::string got;
  ui.SendTo(engineUi, "ZUV_CLIENT_ATTACH;");
  ASSERT_TRUE(RunUntil([&] { return ui.Receive(got, 0); }));
  std::size_t before = allocations::Restart();
  ui.SendTo(engineUi, "ZUV_CLIENT_DB;m;" + sql);
  ASSERT_TRUE(RunUntil([&] { return ui.Receive(got, 0); }, 60000));
  Settle(server->databaseWorker);
  const std::size_t datagramRise = allocations::RiseSince(before);
  EXPECT_EQ(got.size(), _uihandler::kDatagramLineLimit);
  EXPECT_THAT(got, StartsWith("ZUV_CLIENT_DBRESULT;m;OK;{ \"rows\": 8, \"row\": [ {\"s\": \"xxx"));
  EXPECT_LT(datagramRise, answer + answer / 4);

  server->attachment.webMode = 1;
  g_webQueue->clear();
  before = allocations::Restart();
  Send({L"w", ToWide(sql)});
  Settle(server->databaseWorker);
  ASSERT_EQ(g_webQueue->size(), 1u);
  EXPECT_EQ(g_webQueue->line(0).size(), answer);
  // What the poll answers, slice by slice.
  PollBody body(server->webServer.TakeQueuedLines());
  while (!body.Count()) {
  }
  std::string slice;
  std::size_t made = 0;
  while (body.NextSlice(slice)) made += slice.size();
  const std::size_t webRise = allocations::RiseSince(before);
  // Each of its 22 blanks as %20, and the 0x01 after the line.
  EXPECT_EQ(body.Length(), answer + 22 * 2 + 1);
  EXPECT_EQ(made, body.Length());
  EXPECT_LT(webRise, answer + answer / 4);
  std::printf("an answer of %.1f MB took the engine's code at most %.1f MB to a datagram UI, %.1f MB to the web UI\n",
              answer / mb, datagramRise / mb, webRise / mb);
}

TEST_F(DatabaseCommandTest, WithoutADatabase) {
  CloseEngineDatabase();
  EXPECT_EQ(Db({L"m1", L"select 1"}), L"ZUV_CLIENT_DBRESULT;m1;ERROR;the engine database is not open;");
}

TEST_F(DatabaseCommandTest, WithoutAUiTheStatementStillRuns) {
  server->attachment.attached = 0;
  EXPECT_TRUE(Answers({L"n1", L"insert into t values ('c', '3')"}).empty());
  server->attachment.attached = 1;
  EXPECT_EQ(Db({L"n2", L"select count(*) as n from t"}),
            L"ZUV_CLIENT_DBRESULT;n2;OK;{ \"rows\": 1, \"row\": [ {\"n\": \"3\", },] };");
}

TEST_F(DatabaseCommandTest, OverADatagramUi) {
  server->attachment.attached = 0;
  server->attachment.webMode = 0;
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
