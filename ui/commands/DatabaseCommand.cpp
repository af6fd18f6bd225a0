// One SQL statement from the UI on the engine database, its rows answered in
// one event line.
//
// The statement runs on a thread of its own (ui/DatabaseWorker.h): SQLite
// looks at the bounds below only between its steps, and one step can take
// seconds. A command that comes while a statement runs is answered ERROR at
// once; the answer of the one that runs goes to the UI attached when it is
// done.
//
// The UI's SQL runs with the engine's rights, and any host that may send UI
// commands can send it, so it is fenced in:
// - no other database file may be attached (which also refuses VACUUM INTO)
//   or detached, no extension loaded, no virtual table created;
//   fts3_tokenizer() is refused, since it hands out and takes function
//   pointers of the process;
// - of the pragmas only those that read the schema run (kSchemaPragmas and
//   reading user_version): the others change how the engine keeps the file
//   (its journal, its caches, its bounds) or name files;
// - SQLite's defensive mode is on (no writable schema, no raw page writes);
// - a value holds at most kMaxValueBytes, a row at most kMaxColumns columns,
//   SQLite's heap at most kMaxHeapBytes (temporary tables and sorts are kept
//   there, see engine/EngineDatabase.h; the temporary tables in a third of
//   it), a database file at most kMaxFileBytes, and so does its journal;
// - a statement stops after its time bound or kMaxSteps virtual-machine
//   steps, whichever comes first, and once its answer passes
//   kMaxResultBytes (counted value by value, before the value is added);
// - the string functions whose one call SQLite cannot stop (trim, ltrim and
//   rtrim with a set of characters, instr, replace, like, glob) are replaced
//   by versions with the same results that stop with the statement's time
//   bound, and printf() refuses widths and precisions of more than a bound
//   (ui/StoppableSqlFunctions.h): SQLite looks at the bounds above only
//   between its steps, and one such call ran for minutes.
// Each of these answers the ERROR line, and the next command runs as ever.
#include "base/Utf8Units.h"
#include "engine/EngineDatabase.h"
#include "ui/DatabaseWorker.h"
#include "ui/StoppableSqlFunctions.h"
#include "ui/UiCommand.h"
#include "ui/_uihandler.h"

#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const uint32_t kMaxSteps = 10000000;
const std::size_t kMaxResultBytes = 8 * 1024 * 1024;
const int kMaxValueBytes = 1024 * 1024;
const int kMaxColumns = 100;
// One command may raise the engine's memory by at most 64 MiB: SQLite's heap
// and the answer it builds share them.
const sqlite3_int64 kMaxHeapBytes = 64 * 1024 * 1024 - sqlite3_int64(kMaxResultBytes);
const sqlite3_int64 kMaxFileBytes = 64 * 1024 * 1024;
// The rollback journal of a transaction holds the old content of each page
// it changes with 8 bytes of its own, behind a header of up to one sector
// for every time the changes are written out while the transaction runs.
// The page bound leaves room for those, so that the journal of a statement
// that rewrites the whole file stays within kMaxFileBytes as well.
const sqlite3_int64 kJournalPageOverhead = 8;
const sqlite3_int64 kJournalHeaderRoom = 1024 * 1024;
// How often (in virtual-machine steps) the bounds are looked at: at least
// once in each row of a recursive statement, so that slow steps (string
// functions on values near the value bound) do not run far past the time
// bound.
const int kProgressInterval = 10;

// The pragmas that only read the schema (with or without a schema name);
// user_version only without an argument.
const char* const kSchemaPragmas[] = {"table_info", "table_xinfo", "table_list",      "index_list",
                                      "index_info", "index_xinfo", "foreign_key_list"};

const wchar_t kNoRowsLine[] = L"ZUV_CLIENT_DBRESULT;%1%;OK;;";
const wchar_t kErrorLine[] = L"ZUV_CLIENT_DBRESULT;%1%;ERROR;%2%;";
// The OK line with a result text, in pieces: the row count goes between the
// first two, and the rows between the last two.
const wchar_t kResultLineStart[] = L"ZUV_CLIENT_DBRESULT;%1%;OK;{ \"rows\": ";
const char kResultRowsStart[] = ", \"row\": [ ";
const char kResultLineEnd[] = "] };";
// Room for any row count (a 32-bit number).
const std::size_t kRowCountDigits = 10;

std::wstring FromUtf16(const void* text) {
  std::wstring out;
  if (!text) return out;
  for (const char16_t* p = static_cast<const char16_t*>(text); *p; ++p) out.push_back(wchar_t(*p));
  return out;
}

// The program's wide texts hold UTF-16 units, one per character.
std::u16string ToUtf16(const std::wstring& text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t unit : text) out.push_back(char16_t(uint32_t(unit) & 0xFFFF));
  return out;
}

std::u16string_view ColumnName(sqlite3_stmt* statement, int column) {
  const char16_t* name = static_cast<const char16_t*>(sqlite3_column_name16(statement, column));
  return name ? std::u16string_view(name) : std::u16string_view();
}

// A column value's UTF-16 text, up to a NUL, as FromUtf16 reads it (a NULL
// value is the empty text); it stays valid until the next step.
std::u16string_view ColumnText(sqlite3_stmt* statement, int column) {
  const char16_t* text = static_cast<const char16_t*>(sqlite3_column_text16(statement, column));
  if (!text) return std::u16string_view();
  const char16_t* end = text + std::size_t(sqlite3_column_bytes16(statement, column)) / sizeof(char16_t);
  return std::u16string_view(text, std::size_t(std::find(text, end, u'\0') - text));
}

// One command's statement, as its thread gets it.
struct Query {
  std::wstring id;
  std::u16string sql;
  // Bound by reference, not copied: these outlive the statement.
  std::vector<std::u16string> values;
  std::chrono::milliseconds timeLimit;
};

// What the authorizer and the progress handler know of the statement that
// runs; it lives on the statement's thread for as long as the handlers are
// installed.
struct StatementState {
  explicit StatementState(const std::atomic<bool>& stopping)
      : stopping(stopping), functions([this] { return FunctionMustStop(); }) {}
  // Asked by a function call that runs long: the statement's time is up, or
  // the engine stops.
  bool FunctionMustStop() {
    if (stopping) return true;
    if (Clock::now() < deadline) return false;
    stop = Stop::Time;
    return true;
  }
  // The engine stops: the statement ends at its next step.
  const std::atomic<bool>& stopping;
  // Set while the statement steps (not while it is compiled).
  bool running = false;
  uint32_t steps = 0;
  // Time spent stepping so far, and when the step that runs must end.
  Clock::duration used{};
  Clock::time_point deadline;
  enum class Stop { None, Steps, Time } stop = Stop::None;
  // The string functions that stop with the statement.
  StoppableSqlFunctions functions;
};

bool Is(const char* name, const char* expected) { return name && strcasecmp(name, expected) == 0; }

bool SchemaPragma(const char* name, const char* argument) {
  for (const char* allowed : kSchemaPragmas) {
    if (Is(name, allowed)) return true;
  }
  return Is(name, "user_version") && !argument;
}

int Authorize(void* context, int action, const char* first, const char* second, const char*, const char*) {
  const StatementState* statement = static_cast<const StatementState*>(context);
  switch (action) {
    case SQLITE_ATTACH:
      // VACUUM rebuilds the file through a private temporary database (the
      // empty name) that it attaches itself while it runs; nothing the UI
      // names may be attached.
      return statement->running && first && *first == '\0' ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_DETACH:
    case SQLITE_CREATE_VTABLE: return SQLITE_DENY;
    case SQLITE_FUNCTION:
      // The second text is the function's name. The library is built with
      // the two-argument fts3_tokenizer() on, whatever the connection says.
      return Is(second, "fts3_tokenizer") || Is(second, "load_extension") ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_PRAGMA:
      // Also the pragma functions (pragma_table_info() and the like): they
      // are authorized as the pragma when they run.
      return SchemaPragma(first, second) ? SQLITE_OK : SQLITE_DENY;
    default: return SQLITE_OK;
  }
}

int CheckProgress(void* context) {
  StatementState* statement = static_cast<StatementState*>(context);
  // Answered with the database's "interrupted".
  if (statement->stopping) return 1;
  statement->steps += kProgressInterval;
  if (statement->steps >= kMaxSteps) {
    statement->stop = StatementState::Stop::Steps;
  } else if (Clock::now() >= statement->deadline) {
    statement->stop = StatementState::Stop::Time;
  }
  return statement->stop == StatementState::Stop::None ? 0 : 1;
}

// One step of the UI's statement. Only the time spent in the steps counts
// against the time bound: turning the rows into the answer takes time in
// proportion to the answer, which has a bound of its own.
int Step(sqlite3_stmt* statement, StatementState& state, std::chrono::milliseconds limit) {
  const Clock::time_point start = Clock::now();
  state.deadline = start + (limit - state.used);
  const int rc = sqlite3_step(statement);
  state.used += Clock::now() - start;
  return rc;
}

int Exec(sqlite3* db, const std::string& sql, sqlite3_int64* value = nullptr) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW && value) *value = sqlite3_column_int64(statement, 0);
    rc = rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
  }
  sqlite3_finalize(statement);
  return rc;
}

// The fences, set again before every statement: the database may have been
// opened anew since the last one. The engine's own pragmas run before the
// authorizer, which would refuse them, is installed.
int Fence(sqlite3* db, StatementState& state) {
  for (const char* schema : {"main", "temp"}) {
    sqlite3_int64 pageSize = 0;
    int rc = Exec(db, std::string("pragma ") + schema + ".page_size", &pageSize);
    if (rc == SQLITE_OK && pageSize <= 0) rc = SQLITE_ERROR;
    if (rc == SQLITE_OK) {
      // The temporary tables are kept in SQLite's heap, and their pages stay
      // there; a statement that changes them all (dropping them, too) keeps
      // a copy of each in its journal there as well. A third of the heap
      // leaves room for both and for the statement's own work.
      const sqlite3_int64 pages = std::string(schema) == "main"
                                      ? (kMaxFileBytes - kJournalHeaderRoom) / (pageSize + kJournalPageOverhead)
                                      : kMaxHeapBytes / 3 / pageSize;
      rc = Exec(db, std::string("pragma ") + schema + ".max_page_count = " + std::to_string(pages));
    }
    if (rc != SQLITE_OK) return rc;
  }
  sqlite3_set_authorizer(db, Authorize, &state);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_enable_load_extension(db, 0);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  sqlite3_limit(db, SQLITE_LIMIT_COLUMN, kMaxColumns);
  sqlite3_hard_heap_limit64(kMaxHeapBytes);
  return state.functions.Install(db);
}

std::string ErrorLine(const std::wstring& id, const std::wstring& message) {
  return UnitsToUtf8(FormatText(std::wstring(kErrorLine), id, message));
}

std::string DatabaseErrorLine(const std::wstring& id, sqlite3* db) {
  return ErrorLine(id, FromUtf16(sqlite3_errmsg16(db)));
}

// Prepares, runs and finalizes the statement within its fences; the answer
// line in UTF-8.
std::string RunFenced(sqlite3* db, const Query& query, StatementState& state) {
  const std::wstring& id = query.id;
  if (Fence(db, state) != SQLITE_OK) {
    // Never run the UI's SQL without its fences.
    return DatabaseErrorLine(id, db);
  }

  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare16_v2(db, query.sql.c_str(), -1, &statement, nullptr);
  if (rc != SQLITE_OK || !statement) {
    // Also a text that holds no statement at all.
    std::string line = DatabaseErrorLine(id, db);
    sqlite3_finalize(statement);
    return line;
  }

  // A field beyond the statement's last parameter is not bound; a parameter
  // without a field stays NULL.
  const int parameters = sqlite3_bind_parameter_count(statement);
  for (std::size_t i = 0; i < query.values.size() && int(i) < parameters; ++i) {
    const std::u16string& value = query.values[i];
    sqlite3_bind_text16(statement, int(i) + 1, value.data(), int(value.size() * sizeof(char16_t)), SQLITE_STATIC);
  }

  state.running = true;
  sqlite3_progress_handler(db, kProgressInterval, CheckProgress, &state);

  // The answer is built in UTF-8 where it is sent from, with room for any
  // row count, which is known only at the end. It is counted in those bytes
  // as it grows, value by value, before each value is added: no value is
  // copied more than once, and the room never has to grow.
  const std::string lineStart = UnitsToUtf8(FormatText(std::wstring(kResultLineStart), id));
  std::string line;
  line.reserve(std::max(kMaxResultBytes, lineStart.size() + 64));
  line = lineStart;
  line.append(kRowCountDigits, ' ');
  line += kResultRowsStart;
  // Still to come after a pair: its row's "}," and the line's end.
  const std::size_t tail = 2 + sizeof kResultLineEnd - 1;
  uint32_t rows = 0;
  bool tooLarge = false;
  rc = Step(statement, state, query.timeLimit);
  const bool anyRow = rc == SQLITE_ROW;
  while (rc == SQLITE_ROW && !tooLarge) {
    ++rows;
    line += '{';
    const int columns = sqlite3_column_count(statement);
    for (int c = 0; c < columns; ++c) {
      // Names and values go in as they are (a NULL value as the empty text).
      const std::u16string_view name = ColumnName(statement, c);
      const std::u16string_view value = ColumnText(statement, c);
      // With its four quotes, ": " and ", ".
      const std::size_t pair = Utf8Length(name.data(), name.size()) + Utf8Length(value.data(), value.size()) + 8;
      if (line.size() + pair + tail > kMaxResultBytes) {
        tooLarge = true;
        break;
      }
      line += '"';
      AppendUtf8(line, name.data(), name.size());
      line += "\": \"";
      AppendUtf8(line, value.data(), value.size());
      line += "\", ";
    }
    line += "},";
    if (!tooLarge) rc = Step(statement, state, query.timeLimit);
  }
  state.running = false;

  if (state.stop != StatementState::Stop::None || tooLarge || !anyRow) std::string().swap(line);
  if (state.stop == StatementState::Stop::Steps) {
    line = ErrorLine(id, FormatText(std::wstring(L"statement stopped after %1% steps"), kMaxSteps));
  } else if (state.stop == StatementState::Stop::Time) {
    line =
        ErrorLine(id, FormatText(std::wstring(L"statement stopped after %1% ms"), uint32_t(query.timeLimit.count())));
  } else if (tooLarge) {
    line = ErrorLine(id, FormatText(std::wstring(L"result larger than %1% bytes"), kMaxResultBytes));
  } else if (anyRow) {
    // An error after the first row ends the list: the rows read are the
    // answer. The row count takes its room (the rest moves up in place).
    line += kResultLineEnd;
    line.replace(lineStart.size(), kRowCountDigits, std::to_string(rows));
    // A small answer gives back the room it did not use.
    if (line.capacity() > 2 * line.size()) line.shrink_to_fit();
  } else if (rc == SQLITE_DONE) {
    line = UnitsToUtf8(FormatText(std::wstring(kNoRowsLine), id));
  } else {
    // Interrupted by the engine's stop, too.
    line = DatabaseErrorLine(id, db);
  }

  sqlite3_finalize(statement);
  return line;
}

// The statement's thread: runs the query, then removes its handlers from the
// connection, whose next user must not find them pointing at this thread's
// state.
std::string RunQuery(sqlite3* db, const Query& query, const std::atomic<bool>& stopping) {
  StatementState state(stopping);
  std::string line = RunFenced(db, query, state);
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  sqlite3_set_authorizer(db, nullptr, nullptr);
  StoppableSqlFunctions::Remove(db);
  return line;
}

}  // namespace

void _uihandler::on_db(UiCommand& command) {
  if (command.fields.size() < 3) return;
  const std::wstring& id = command.fields[1];
  if (databaseWorker.Running()) {
    send_format_to_ui(std::wstring(kErrorLine), id, std::wstring(L"another statement is still running"));
    return;
  }
  std::shared_ptr<sqlite3> db = EngineDatabaseConnection();
  if (!db) {
    send_format_to_ui(std::wstring(kErrorLine), id, std::wstring(L"the engine database is not open"));
    return;
  }

  Query query;
  query.id = id;
  query.sql = ToUtf16(command.fields[2]);
  for (std::size_t i = 3; i < command.fields.size(); ++i) query.values.push_back(ToUtf16(command.fields[i]));
  query.timeLimit = dbTimeLimit;
  DatabaseJob job = [query = std::move(query)](sqlite3* connection, const std::atomic<bool>& stopping) {
    return RunQuery(connection, query, stopping);
  };
  // The answer goes to the UI attached by then, while this server lives.
  DatabaseAnswer answer = alive.Wrap([](_uihandler& ui, std::string line) { ui.send_utf8_to_ui(std::move(line)); });
  if (!databaseWorker.Start(std::move(db), std::move(job), std::move(answer))) {
    send_format_to_ui(std::wstring(kErrorLine), id, std::wstring(L"the statement could not be started"));
  }
}
