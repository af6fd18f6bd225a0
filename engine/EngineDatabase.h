// The engine database "zuv.dat" (g_db). The engine opens it once, checks its
// integrity, rebuilds it only when it is damaged and keeps it locked for
// itself; the tables belong to the UI, which queries it through the engine.
#pragma once

#include <string>

struct sqlite3;

extern sqlite3* g_db;

enum class DatabaseOpenResult {
  Sound,        // opened, the check said "ok", locked
  Rebuilt,      // damaged: moved aside as "<path>.bad", a new empty one opened
  CheckFailed,  // the check could not run (busy, locked, I/O ...): file kept, g_db open
  Unavailable,  // it could not be opened: g_db null
};

// Opens `path` into g_db as described above, with one console line for every
// failure and for a rebuild.
DatabaseOpenResult OpenEngineDatabase(const std::string& path);

// Closes g_db (the process otherwise keeps it open to its end).
void CloseEngineDatabase();
