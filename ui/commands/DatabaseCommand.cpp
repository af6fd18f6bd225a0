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
// - of the SQL functions only those of kAdmittedFunctions run: those whose
//   one call costs at most in proportion to its arguments' bytes, and the
//   replacements below (the others are refused by the authorizer, and
//   replaced on the connection by functions that refuse, for the calls
//   SQLite compiles from the schema without asking the authorizer); a
//   statement names at most kMaxFunctionCalls calls (those of the views and
//   triggers it uses among them): SQLite looks at the bounds below only
//   where its program jumps, and one row's list of calls runs whole between
//   two looks;
// - SQLite's defensive mode is on (no writable schema, no raw page writes);
// - a value holds at most kMaxValueBytes, a row at most kMaxColumns columns,
//   SQLite's heap at most kMaxHeapBytes (temporary tables and sorts are kept
//   there, see engine/EngineDatabase.h; the temporary tables in a third of
//   it), a database file at most kMaxFileBytes, and so does its journal;
// - a statement stops after its time bound or kMaxSteps virtual-machine
//   steps, whichever comes first, and once its answer passes
//   kMaxResultBytes (counted value by value, each text or blob at its whole
//   size, before the value is added); the time bound counts the building of
//   the answer as well;
// - the string functions whose one call SQLite cannot stop (trim, ltrim and
//   rtrim with a set of characters, instr, replace, like, glob) are replaced
//   by versions with the same results that stop with the statement's time
//   bound, and printf() refuses widths and precisions of more than a bound
//   (ui/StoppableSqlFunctions.h): SQLite looks at the bounds above only
//   between its steps, and one such call ran for minutes.
// Each of these answers the ERROR line, and the next command runs as ever.
// A statement stopped inside a transaction the UI began says what became of
// the transaction: SQLite rolls it back when it ends a statement that writes
// at a bound, but not when a function call ends it.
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
#include <iterator>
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

// The SQL functions a statement may call, sorted: SQLite's own whose one call
// costs at most in proportion to its arguments' bytes (or to the value bound,
// for the ones that make a value: randomblob, zeroblob), the replacements of
// ui/StoppableSqlFunctions.h (trim, ltrim, rtrim, instr, replace, like, glob,
// printf, format), and the helpers SQLite's own ALTER TABLE calls (which no
// statement can name). Not among them: json_patch (its cost is the product
// of its objects' sizes), json_extract, json_insert, json_remove,
// json_replace and json_set (each path costs another walk through the
// document), the R*Tree and full-text helpers (no statement can make their
// tables; rtreenode costs more than its blob's bytes), load_extension,
// fts3_tokenizer (it hands out and takes pointers) and sqlite_log (it writes
// to the process's log).
// clang-format off
constexpr const char* kAdmittedFunctions[] = {
    "->", "->>", "abs", "acos", "acosh", "asin", "asinh", "atan", "atan2", "atanh", "avg",
    "ceil", "ceiling", "changes", "char", "coalesce", "cos", "cosh", "count", "cume_dist",
    "current_date", "current_time", "current_timestamp",
    "date", "datetime", "degrees", "dense_rank", "exp", "first_value", "floor", "format",
    "glob", "group_concat", "hex", "ifnull", "iif", "instr",
    "json", "json_array", "json_array_length", "json_group_array", "json_group_object", "json_object",
    "json_quote", "json_type", "json_valid", "julianday",
    "lag", "last_insert_rowid", "last_value", "lead", "length", "like", "likelihood", "likely",
    "ln", "log", "log10", "log2", "lower", "ltrim", "max", "min", "mod", "nth_value", "ntile", "nullif",
    "percent_rank", "pi", "pow", "power", "printf", "quote", "radians", "random", "randomblob", "rank",
    "replace", "round", "row_number", "rtrim", "sign", "sin", "sinh", "soundex",
    "sqlite_compileoption_get", "sqlite_compileoption_used", "sqlite_drop_column", "sqlite_rename_column",
    "sqlite_rename_quotefix", "sqlite_rename_table", "sqlite_rename_test", "sqlite_source_id",
    "sqlite_version", "sqrt", "strftime", "substr", "substring", "subtype", "sum",
    "tan", "tanh", "time", "total", "total_changes", "trim", "trunc", "typeof",
    "unicode", "unixepoch", "unlikely", "upper", "zeroblob",
};
// clang-format on

constexpr bool Before(const char* a, const char* b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b);
}

template <std::size_t N>
constexpr bool Sorted(const char* const (&names)[N]) {
  for (std::size_t i = 1; i < N; ++i) {
    if (!Before(names[i - 1], names[i])) return false;
  }
  return true;
}
static_assert(Sorted(kAdmittedFunctions), "kAdmittedFunctions is looked up by halving: keep it sorted");

// How many function calls a statement may name.
const int kMaxFunctionCalls = 256;

const wchar_t kNoRowsLine[] = L"ZUV_CLIENT_DBRESULT;%1%;OK;;";
const wchar_t kErrorLine[] = L"ZUV_CLIENT_DBRESULT;%1%;ERROR;%2%;";
// After the reason of a stopped statement that ran in a transaction.
const wchar_t kRolledBack[] = L"; the transaction was rolled back";
const wchar_t kStillOpen[] = L"; the transaction is still open";
const wchar_t kTooManyCalls[] = L"statement names more than %1% function calls";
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

// A column value's whole UTF-16 text (a NULL value is the empty text); it
// stays valid until the next step.
std::u16string_view ColumnText(sqlite3_stmt* statement, int column) {
  const char16_t* text = static_cast<const char16_t*>(sqlite3_column_text16(statement, column));
  if (!text) return std::u16string_view();
  return std::u16string_view(text, std::size_t(sqlite3_column_bytes16(statement, column)) / sizeof(char16_t));
}

// A column value that SQLite holds (or makes, from a number or a blob) as
// UTF-8 of ASCII characters only: the same characters as its UTF-16 text, so
// the answer takes it as it is, since the building of the answer counts
// toward the statement's time (SQLite took 26 ms to turn a megabyte of a
// blob of zeros into UTF-16). False for any other value; a NULL value is the
// empty text. It stays valid until the next step, or until the value is
// read as UTF-16.
bool AsciiText(sqlite3_stmt* statement, int column, std::string_view& text) {
  const char* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  const std::size_t size = bytes ? std::size_t(sqlite3_column_bytes(statement, column)) : 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (static_cast<unsigned char>(bytes[i]) >= 0x80) return false;
  }
  text = std::string_view(bytes ? bytes : "", size);
  return true;
}

// The part of a value that goes into the answer: up to a NUL, as FromUtf16
// reads it.
template <typename Char>
std::basic_string_view<Char> UpToNul(std::basic_string_view<Char> text) {
  return text.substr(0, text.find(Char(0)));
}

// One command's statement, as its thread gets it.
struct Query {
  std::wstring id;
  std::u16string sql;
  // Bound by reference, not copied: these outlive the statement.
  std::vector<std::u16string> values;
  std::chrono::milliseconds timeLimit;
  // Admitted besides kAdmittedFunctions.
  std::vector<std::string> extraFunctions;
};

// What the authorizer and the progress handler know of the statement that
// runs; it lives on the statement's thread for as long as the handlers are
// installed.
struct StatementState {
  StatementState(const std::atomic<bool>& stopping, const std::vector<std::string>& extraFunctions)
      : stopping(stopping), extraFunctions(extraFunctions), functions([this] { return FunctionMustStop(); }) {}
  // Asked by a function call that runs long: the statement's time is up, or
  // the engine stops.
  bool FunctionMustStop() {
    if (stopping) return true;
    if (Clock::now() < deadline) return false;
    stop = Stop::Time;
    return true;
  }
  // Past its time bound: the answer is not built further.
  bool OutOfTime() {
    if (Clock::now() < deadline) return false;
    stop = Stop::Time;
    return true;
  }
  // The engine stops: the statement ends at its next step.
  const std::atomic<bool>& stopping;
  const std::vector<std::string>& extraFunctions;
  // Set while the statement steps (not while it is compiled).
  bool running = false;
  // The function calls the statement names, and whether they were too many.
  int functionCalls = 0;
  bool tooManyCalls = false;
  uint32_t steps = 0;
  // When the statement must end, the building of its answer included.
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

bool AdmittedFunction(const char* name, const std::vector<std::string>& extra) {
  if (!name) return false;
  const auto before = [](const char* a, const char* b) { return strcasecmp(a, b) < 0; };
  if (std::binary_search(std::begin(kAdmittedFunctions), std::end(kAdmittedFunctions), name, before)) return true;
  return std::any_of(extra.begin(), extra.end(),
                     [name](const std::string& admitted) { return Is(name, admitted.c_str()); });
}

int Authorize(void* context, int action, const char* first, const char* second, const char*, const char*) {
  StatementState* statement = static_cast<StatementState*>(context);
  switch (action) {
    case SQLITE_ATTACH:
      // VACUUM rebuilds the file through a private temporary database (the
      // empty name) that it attaches itself while it runs; nothing the UI
      // names may be attached.
      return statement->running && first && *first == '\0' ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_DETACH:
    case SQLITE_CREATE_VTABLE: return SQLITE_DENY;
    case SQLITE_FUNCTION:
      // The second text is the function's name; SQLite asks once for each
      // call it compiles (a view's and a trigger's each time a statement
      // uses them). The library is built with the two-argument
      // fts3_tokenizer() on, whatever the connection says; it is not
      // admitted.
      if (!AdmittedFunction(second, statement->extraFunctions)) return SQLITE_DENY;
      // The statements SQLite runs of its own while the UI's runs (VACUUM's
      // copies) are not the UI's calls.
      if (statement->running) return SQLITE_OK;
      if (++statement->functionCalls <= kMaxFunctionCalls) return SQLITE_OK;
      statement->tooManyCalls = true;
      return SQLITE_DENY;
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

// The calls of the functions not admitted refuse to run, with the
// authorizer's words.
void RefuseCall(sqlite3_context* context, int, sqlite3_value**) {
  const std::string message =
      std::string("not authorized to use function: ") + static_cast<const char*>(sqlite3_user_data(context));
  sqlite3_result_error(context, message.c_str(), -1);
}

// SQLite never shows the authorizer the calls of a column's default or of a
// generated column added by ALTER TABLE: it compiles those from the schema
// when a row needs them. So every function of the connection that is not
// admitted is replaced by one of the same name that refuses (one of any
// number of arguments hides SQLite's own of that name), and it is refused
// wherever it stands.
int ReplaceFunctionsNotAdmitted(sqlite3* db, const std::vector<std::string>& extra) {
  std::vector<std::string> names;
  sqlite3_stmt* list = nullptr;
  int rc = sqlite3_prepare_v2(db, "select distinct name from pragma_function_list", -1, &list, nullptr);
  while (rc == SQLITE_OK && (rc = sqlite3_step(list)) == SQLITE_ROW) {
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(list, 0));
    if (name && !AdmittedFunction(name, extra)) names.emplace_back(name);
    rc = SQLITE_OK;
  }
  sqlite3_finalize(list);
  if (rc != SQLITE_DONE) return rc == SQLITE_OK ? SQLITE_ERROR : rc;
  for (const std::string& name : names) {
    char* copy = sqlite3_mprintf("%s", name.c_str());
    if (!copy) return SQLITE_NOMEM;
    // Marked as the functions it stands for may be used (in a generated
    // column, an index), so that a schema that uses them still reads.
    rc = sqlite3_create_function_v2(db, name.c_str(), -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, copy,
                                    RefuseCall, nullptr, nullptr, sqlite3_free);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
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
  if (const int rc = ReplaceFunctionsNotAdmitted(db, state.extraFunctions)) return rc;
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
    // Also a text that holds no statement at all. SQLite's message for the
    // call past the bound would name that function, as for one not admitted.
    std::string line = state.tooManyCalls ? ErrorLine(id, FormatText(std::wstring(kTooManyCalls), kMaxFunctionCalls))
                                          : DatabaseErrorLine(id, db);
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

  // Whether the statement runs in a transaction the UI began: a stopped
  // statement's answer says what became of it.
  const bool inTransaction = sqlite3_get_autocommit(db) == 0;
  state.running = true;
  sqlite3_progress_handler(db, kProgressInterval, CheckProgress, &state);
  state.deadline = Clock::now() + query.timeLimit;

  // The answer is built in UTF-8 where it is sent from, with room for any
  // row count, which is known only at the end. It is counted in those bytes
  // as it grows, value by value, before each value is added: no value is
  // copied more than once, and the room never has to grow. A value counts
  // at its whole size, which its conversion took, though the answer holds
  // it only up to its first NUL.
  const std::string lineStart = UnitsToUtf8(FormatText(std::wstring(kResultLineStart), id));
  std::string line;
  line.reserve(std::max(kMaxResultBytes, lineStart.size() + 64));
  line = lineStart;
  line.append(kRowCountDigits, ' ');
  line += kResultRowsStart;
  // Still to come after a pair: its row's "}," and the line's end.
  const std::size_t tail = 2 + sizeof kResultLineEnd - 1;
  std::size_t counted = line.size();
  uint32_t rows = 0;
  bool tooLarge = false;
  rc = sqlite3_step(statement);
  const bool anyRow = rc == SQLITE_ROW;
  while (rc == SQLITE_ROW && !tooLarge && state.stop == StatementState::Stop::None) {
    ++rows;
    line += '{';
    ++counted;
    const int columns = sqlite3_column_count(statement);
    for (int c = 0; c < columns; ++c) {
      // Names and values go in as they are (a NULL value as the empty text).
      const std::u16string_view name = ColumnName(statement, c);
      std::string_view ascii;
      std::u16string_view value;
      const bool isAscii = AsciiText(statement, c, ascii);
      if (!isAscii) value = ColumnText(statement, c);
      // With its four quotes, ": " and ", ".
      const std::size_t pair =
          Utf8Length(name.data(), name.size()) + (isAscii ? ascii.size() : Utf8Length(value.data(), value.size())) + 8;
      counted += pair;
      if (counted + tail > kMaxResultBytes) {
        tooLarge = true;
        break;
      }
      line += '"';
      AppendUtf8(line, name.data(), name.size());
      line += "\": \"";
      if (isAscii) {
        line += UpToNul(ascii);
      } else {
        const std::u16string_view shown = UpToNul(value);
        AppendUtf8(line, shown.data(), shown.size());
      }
      line += "\", ";
      if (state.OutOfTime()) break;
    }
    line += "},";
    counted += 2;
    if (!tooLarge && state.stop == StatementState::Stop::None) rc = sqlite3_step(statement);
  }
  state.running = false;

  // Why the statement was stopped, if it was.
  std::wstring stopped;
  if (state.stop == StatementState::Stop::Steps) {
    stopped = FormatText(std::wstring(L"statement stopped after %1% steps"), kMaxSteps);
  } else if (state.stop == StatementState::Stop::Time) {
    stopped = FormatText(std::wstring(L"statement stopped after %1% ms"), uint32_t(query.timeLimit.count()));
  } else if (tooLarge) {
    stopped = FormatText(std::wstring(L"result larger than %1% bytes"), kMaxResultBytes);
  }
  if (!stopped.empty() || !anyRow) std::string().swap(line);
  // A stopped statement's line is made once it is finalized, below.
  if (stopped.empty()) {
    if (anyRow) {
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
  }

  sqlite3_finalize(statement);
  if (!stopped.empty()) {
    // SQLite rolls the whole transaction back when it interrupts a statement
    // that writes; a function call that ends a statement, or an answer that
    // grew too large, ends that statement alone.
    if (inTransaction) stopped += sqlite3_get_autocommit(db) ? kRolledBack : kStillOpen;
    line = ErrorLine(id, stopped);
  }
  return line;
}

// The statement's thread: runs the query, then removes its handlers from the
// connection, whose next user must not find them pointing at this thread's
// state.
std::string RunQuery(sqlite3* db, const Query& query, const std::atomic<bool>& stopping) {
  StatementState state(stopping, query.extraFunctions);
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
  query.extraFunctions = dbExtraFunctions;
  DatabaseJob job = [query = std::move(query)](sqlite3* connection, const std::atomic<bool>& stopping) {
    return RunQuery(connection, query, stopping);
  };
  // The answer goes to the UI attached by then, while this server lives.
  DatabaseAnswer answer = alive.Wrap([](_uihandler& ui, std::string line) { ui.send_utf8_to_ui(std::move(line)); });
  if (!databaseWorker.Start(std::move(db), std::move(job), std::move(answer))) {
    send_format_to_ui(std::wstring(kErrorLine), id, std::wstring(L"the statement could not be started"));
  }
}
