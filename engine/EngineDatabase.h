// The engine database "zuv.dat" (g_db). The engine opens it once, checks its
// integrity, rebuilds it only when it is damaged and keeps it locked for
// itself; the tables belong to the UI, which queries it through the engine.
#pragma once

#include <memory>
#include <string>

struct sqlite3;

extern sqlite3* g_db;

// g_db with a share in its ownership: the connection stays open while the
// holder (a database statement's thread) uses it, even when the engine
// closes g_db meanwhile. Null when no database is open.
std::shared_ptr<sqlite3> EngineDatabaseConnection();

enum class DatabaseOpenResult {
  Sound,        // opened, the check said "ok", locked
  Rebuilt,      // damaged: moved aside as "<path>.bad", a new empty one opened
  CheckFailed,  // the check could not run (busy, locked, I/O ...): file kept, g_db open
  Unavailable,  // it could not be opened: g_db null
};

// Opens `path` into g_db as described above, with one console line for every
// failure and for a rebuild. The engine's own settings of the connection,
// which the UI may not change, go with it: the rollback journal (a
// write-ahead log left by an earlier run is written into the file and
// removed), cut back to nothing after each transaction; temporary tables and
// sorts in memory, under the database heap's bound; the file read, not
// mapped.
DatabaseOpenResult OpenEngineDatabase(const std::string& path);

// Closes g_db (the process otherwise keeps it open to its end); a holder of
// EngineDatabaseConnection() keeps it open until it lets go.
void CloseEngineDatabase();
