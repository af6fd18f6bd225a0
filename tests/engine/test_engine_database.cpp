// The engine database on real files: the integrity check, the rebuild rule,
// the exclusive lock, the journal of a file that an earlier run left with a
// write-ahead log, and the connection's shared ownership.
#include "base/Files.h"
#include "engine/EngineDatabase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

class EngineDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zuv-db-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    path = dir + "/zuv.dat";
  }
  void TearDown() override {
    CloseEngineDatabase();
    std::filesystem::remove_all(dir);
  }

  // Opens the database and returns the result with the console lines.
  DatabaseOpenResult Open(std::string& out) {
    testing::internal::CaptureStdout();
    DatabaseOpenResult result = OpenEngineDatabase(path);
    out = testing::internal::GetCapturedStdout();
    return result;
  }

  std::string Bytes(const std::string& file) {
    std::string bytes;
    ReadWholeFile(file, bytes);
    return bytes;
  }

  // A sound database with one table of `rows` rows, made by another
  // connection that is closed again.
  void MakeDatabase(int rows) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(Exec(db, "create table t(id integer primary key, v text); create index tv on t(v);"), SQLITE_OK);
    ASSERT_EQ(Exec(db, "begin;"), SQLITE_OK);
    for (int i = 0; i < rows; ++i) {
      std::string sql = "insert into t(v) values('row " + std::to_string(i) + std::string(100, 'x') + "');";
      ASSERT_EQ(Exec(db, sql.c_str()), SQLITE_OK);
    }
    ASSERT_EQ(Exec(db, "commit;"), SQLITE_OK);
    sqlite3_close(db);
  }

  static int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

  // What another connection gets for a read and for a write.
  void OtherConnection(int& readResult, int& writeResult) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    readResult = Exec(other, "select count(*) from sqlite_master;");
    writeResult = Exec(other, "create table intruder(a);");
    sqlite3_close(other);
  }

  int CountRows(const char* table) {
    sqlite3_stmt* s = nullptr;
    std::string sql = std::string("select count(*) from ") + table + ";";
    if (sqlite3_prepare_v2(g_db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return -1;
    int n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
    sqlite3_finalize(s);
    return n;
  }

  std::string dir;
  std::string path;
};

TEST_F(EngineDatabaseTest, NewFilePassesTheCheckAndIsLockedForTheEngine) {
  std::string out;
  EXPECT_EQ(Open(out), DatabaseOpenResult::Sound);
  EXPECT_EQ(out, "");
  ASSERT_NE(g_db, nullptr);
  EXPECT_TRUE(std::filesystem::exists(path));
  int read = 0, write = 0;
  OtherConnection(read, write);
  EXPECT_EQ(read, SQLITE_BUSY);
  EXPECT_EQ(write, SQLITE_BUSY);
  // The engine's own connection (the UI's queries) works.
  EXPECT_EQ(Exec(g_db, "create table ui(a); insert into ui values(1);"), SQLITE_OK);
  EXPECT_EQ(CountRows("ui"), 1);
}

TEST_F(EngineDatabaseTest, SoundFileIsKeptWithItsData) {
  MakeDatabase(50);
  std::string out;
  EXPECT_EQ(Open(out), DatabaseOpenResult::Sound);
  EXPECT_EQ(out, "");
  EXPECT_EQ(CountRows("t"), 50);
  EXPECT_FALSE(std::filesystem::exists(path + ".bad"));
  int read = 0, write = 0;
  OtherConnection(read, write);
  EXPECT_EQ(write, SQLITE_BUSY);
}

TEST_F(EngineDatabaseTest, FileThatIsNoDatabaseIsRebuiltAndKeptAside) {
  std::string garbage(5000, 'g');
  ASSERT_TRUE(WriteFileAtomically(path, garbage));
  std::string out;
  EXPECT_EQ(Open(out), DatabaseOpenResult::Rebuilt);
  EXPECT_NE(out.find(path + ".bad"), std::string::npos) << out;
  EXPECT_EQ(Bytes(path + ".bad"), garbage);
  ASSERT_NE(g_db, nullptr);
  EXPECT_EQ(CountRows("sqlite_master"), 0);
  EXPECT_EQ(Exec(g_db, "create table ui(a);"), SQLITE_OK);
  int read = 0, write = 0;
  OtherConnection(read, write);
  EXPECT_EQ(write, SQLITE_BUSY);
}

TEST_F(EngineDatabaseTest, DamagedDatabaseIsRebuiltAndKeptAside) {
  MakeDatabase(400);
  // Overwrite the middle of the file: table and index pages no longer agree.
  std::string bytes = Bytes(path);
  ASSERT_GT(bytes.size(), 20000u);
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 8192; ++i) bytes[i] = char(0x5A);
  ASSERT_TRUE(WriteFileAtomically(path, bytes));
  std::string out;
  EXPECT_EQ(Open(out), DatabaseOpenResult::Rebuilt);
  EXPECT_EQ(Bytes(path + ".bad"), bytes);
  EXPECT_EQ(CountRows("sqlite_master"), 0);
}

TEST_F(EngineDatabaseTest, FileLockedByAnotherProcessIsReportedAndKept) {
  MakeDatabase(10);
  std::string before = Bytes(path);
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    char c = Exec(db, "begin exclusive;") == SQLITE_OK ? 'L' : 'F';
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');

  std::string out;
  EXPECT_EQ(Open(out), DatabaseOpenResult::CheckFailed);
  EXPECT_EQ(out.rfind("Error checking sqlite database " + path + ": 5", 0), 0u) << out;
  EXPECT_NE(g_db, nullptr);

  (void)!write(release[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);

  EXPECT_EQ(Bytes(path), before);
  EXPECT_FALSE(std::filesystem::exists(path + ".bad"));
}

// A database that an earlier run left with a write-ahead log (the process
// ended without closing it): the log's content goes into the file, the log
// is removed, and the file keeps the rollback journal from then on.
TEST_F(EngineDatabaseTest, AWriteAheadLogLeftByAnEarlierRunIsWrittenIntoTheFile) {
  MakeDatabase(10);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(Exec(db, "pragma journal_mode=wal; pragma wal_autocheckpoint=0;"), SQLITE_OK);
  ASSERT_EQ(Exec(db, "create table late(a); insert into late values(1), (2), (3); delete from t;"), SQLITE_OK);
  // The files as a process that ended here leaves them (closing would
  // write the log into the file).
  const std::string copy = dir + "/copy.dat";
  ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
  ASSERT_GT(std::filesystem::file_size(path + "-wal"), 0u);
  std::filesystem::copy_file(path, copy);
  std::filesystem::copy_file(path + "-wal", copy + "-wal");
  sqlite3_close(db);
  path = copy;

  std::string out;
  EXPECT_EQ(Open(out), DatabaseOpenResult::Sound);
  EXPECT_EQ(out, "");
  EXPECT_EQ(CountRows("late"), 3);
  EXPECT_EQ(CountRows("t"), 0);
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(g_db, "pragma journal_mode", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "delete");
  sqlite3_finalize(s);
  // The next run finds the rollback journal too.
  CloseEngineDatabase();
  ASSERT_TRUE(ReadWholeFile(path, out));
  ASSERT_GT(out.size(), 19u);
  EXPECT_EQ(out[18], 1);
  EXPECT_EQ(out[19], 1);
}

// A holder of the connection (a UI statement's thread) keeps it open when
// the engine closes the database; it closes when the holder lets go.
TEST_F(EngineDatabaseTest, AHolderKeepsTheConnectionOpenUntilItLetsGo) {
  std::string out;
  ASSERT_EQ(Open(out), DatabaseOpenResult::Sound);
  std::shared_ptr<sqlite3> held = EngineDatabaseConnection();
  ASSERT_EQ(held.get(), g_db);
  CloseEngineDatabase();
  EXPECT_EQ(g_db, nullptr);
  EXPECT_EQ(EngineDatabaseConnection(), nullptr);
  EXPECT_EQ(Exec(held.get(), "create table ui(a);"), SQLITE_OK);
  int read = 0, write = 0;
  OtherConnection(read, write);
  EXPECT_EQ(write, SQLITE_BUSY);
  held.reset();
  OtherConnection(read, write);
  EXPECT_EQ(read, SQLITE_OK);
  EXPECT_EQ(write, SQLITE_OK);
}

TEST_F(EngineDatabaseTest, FileThatCannotBeOpenedIsReported) {
  path = dir + "/missing/zuv.dat";
  std::string out;
  EXPECT_EQ(Open(out), DatabaseOpenResult::Unavailable);
  EXPECT_EQ(out, "Error opening sqlite database " + path + ": 14\n");
  EXPECT_EQ(g_db, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));
}

}  // namespace
