#include "engine/EngineDatabase.h"

#include "base/Console.h"
#include "base/TextHelpers.h"

#include <sqlite3.h>

#include <unistd.h>
#include <cstdio>

sqlite3* g_db = nullptr;

namespace {

// The owner behind g_db.
std::shared_ptr<sqlite3> g_dbOwner;

void SetEngineDatabase(sqlite3* db) {
  g_dbOwner = std::shared_ptr<sqlite3>(db, [](sqlite3* connection) { sqlite3_close_v2(connection); });
  g_db = db;
}

// The connection is used by the I/O thread and by the thread of a UI
// statement in turn; SQLite's own lock keeps a mistake from corrupting it.
const int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;

enum class Check { Sound, Damaged, Failed };

bool IsDamage(int rc) {
  int primary = rc & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Exclusive locking mode keeps every lock the connection takes until it
// closes; the integrity check then reads the whole file.
Check CheckDatabase(sqlite3* db, int& rc) {
  rc = sqlite3_exec(db, "pragma locking_mode=exclusive;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return IsDamage(rc) ? Check::Damaged : Check::Failed;
  sqlite3_stmt* statement = nullptr;
  rc = sqlite3_prepare_v2(db, "pragma integrity_check(1);", -1, &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    return IsDamage(rc) ? Check::Damaged : Check::Failed;
  }
  rc = sqlite3_step(statement);
  Check result;
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    result = text && std::string(reinterpret_cast<const char*>(text)) == "ok" ? Check::Sound : Check::Damaged;
    rc = SQLITE_OK;
  } else {
    // A check that yields no row proves nothing about the file.
    if (rc == SQLITE_DONE) rc = SQLITE_ERROR;
    result = IsDamage(rc) ? Check::Damaged : Check::Failed;
  }
  sqlite3_finalize(statement);
  return result;
}

// Takes the exclusive lock now, so that no other process reads or writes the
// file while the engine runs (the lock mode keeps it after the commit).
int Lock(sqlite3* db) { return sqlite3_exec(db, "BEGIN EXCLUSIVE; COMMIT;", nullptr, nullptr, nullptr); }

void ReportFailure(const char* what, const std::string& path, int rc) {
  ConsoleLine(FormatText(std::string("Error %1% sqlite database %2%: %3% (%4%)"), what, path, rc, sqlite3_errstr(rc)));
}

// Runs one pragma of the engine's; `value` gets the first column of its row.
int Pragma(sqlite3* db, const char* sql, std::string* value = nullptr) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW && value) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      *value = text ? reinterpret_cast<const char*>(text) : "";
    }
    rc = rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
  }
  sqlite3_finalize(statement);
  return rc;
}

// The settings the UI's statements may not change (they may read the schema
// only). With exclusive locking a rollback journal stays on disk after its
// transaction, at the largest size it reached, unless its size is limited;
// a write-ahead log (the other journal mode) grows without bound until it is
// checkpointed. Temporary tables and sorts would otherwise take files of any
// size in the temporary directory; in memory they count against SQLite's
// heap bound.
void ApplySettings(sqlite3* db, const std::string& path) {
  std::string mode;
  int rc = Pragma(db, "pragma journal_mode=delete", &mode);
  if (rc == SQLITE_OK && mode != "delete") rc = SQLITE_ERROR;
  if (rc != SQLITE_OK) ReportFailure("setting the journal of", path, rc);
  for (const char* sql : {"pragma journal_size_limit=0", "pragma temp_store=memory", "pragma mmap_size=0"}) {
    rc = Pragma(db, sql);
    if (rc != SQLITE_OK) ReportFailure("setting up", path, rc);
  }
}

// Moves the damaged file and its journals aside: "<path>.bad" with
// "<path>.bad-journal" and so on, which SQLite opens together again.
bool MoveAside(const std::string& path) {
  if (std::rename(path.c_str(), (path + ".bad").c_str()) != 0) return false;
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::string side = path + suffix;
    if (access(side.c_str(), F_OK) == 0) std::rename(side.c_str(), (path + ".bad" + suffix).c_str());
  }
  return true;
}

}  // namespace

DatabaseOpenResult OpenEngineDatabase(const std::string& path) {
  CloseEngineDatabase();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
  bool damaged;
  if (rc != SQLITE_OK) {
    ConsoleLine(FormatText(std::string("Error opening sqlite database %1%: %2%"), path, rc));
    sqlite3_close(db);
    db = nullptr;
    if (!IsDamage(rc)) return DatabaseOpenResult::Unavailable;
    damaged = true;
  } else {
    Check check = CheckDatabase(db, rc);
    if (check == Check::Failed) {
      ReportFailure("checking", path, rc);
      ApplySettings(db, path);
      SetEngineDatabase(db);
      return DatabaseOpenResult::CheckFailed;
    }
    damaged = check == Check::Damaged;
  }

  if (!damaged) {
    ApplySettings(db, path);
    rc = Lock(db);
    if (rc != SQLITE_OK) ReportFailure("locking", path, rc);
    SetEngineDatabase(db);
    return DatabaseOpenResult::Sound;
  }

  sqlite3_close(db);
  if (!MoveAside(path)) {
    ConsoleLine(FormatText(std::string("Error: the damaged sqlite database %1% could not be moved aside"), path));
    return DatabaseOpenResult::Unavailable;
  }
  rc = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    ConsoleLine(FormatText(std::string("Error opening sqlite database %1%: %2%"), path, rc));
    sqlite3_close(db);
    return DatabaseOpenResult::Unavailable;
  }
  rc = sqlite3_exec(db, "pragma locking_mode=exclusive;", nullptr, nullptr, nullptr);
  ApplySettings(db, path);
  if (rc == SQLITE_OK) rc = Lock(db);
  if (rc != SQLITE_OK) ReportFailure("locking", path, rc);
  ConsoleLine(
      FormatText(std::string("The sqlite database %1% was damaged: a new one was made, the old one is %1%.bad"), path));
  SetEngineDatabase(db);
  return DatabaseOpenResult::Rebuilt;
}

std::shared_ptr<sqlite3> EngineDatabaseConnection() { return g_dbOwner; }

void CloseEngineDatabase() {
  g_dbOwner.reset();
  g_db = nullptr;
}
