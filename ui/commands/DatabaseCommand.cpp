// One SQL statement from the UI on the engine database, its rows answered in
// one event line.
//
// The UI's SQL runs with the engine's rights on the I/O thread, and any host
// that may send UI commands can send it, so it is fenced in:
// - no other database file may be attached (which also refuses VACUUM INTO)
//   or detached, no extension loaded, no virtual table created, no pragma
//   that names a file or a directory run; fts3_tokenizer() is refused, since
//   it hands out and takes function pointers of the process;
// - SQLite's defensive mode is on (no writable schema, no raw page writes);
// - a value holds at most kMaxValueBytes, a row at most kMaxColumns columns,
//   SQLite's heap at most kMaxHeapBytes, a database file at most
//   kMaxFileBytes;
// - a statement stops after dbTimeLimit or kMaxSteps virtual-machine steps,
//   whichever comes first, and once its answer passes kMaxResultBytes
//   (counted value by value, before the value is added).
// Each of these answers the ERROR line, and the next command runs as ever.
#include "base/Utf8Units.h"
#include "engine/EngineDatabase.h"
#include "ui/UiCommand.h"
#include "ui/_uihandler.h"

#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const uint32_t kMaxSteps = 10000000;
const std::size_t kMaxResultBytes = 8 * 1024 * 1024;
const int kMaxValueBytes = 1024 * 1024;
const int kMaxColumns = 100;
const sqlite3_int64 kMaxHeapBytes = 64 * 1024 * 1024;
const sqlite3_int64 kMaxFileBytes = 64 * 1024 * 1024;
// How often (in virtual-machine steps) the bounds are looked at: at least
// once in each row of a recursive statement, so that slow steps (string
// functions on values near the value bound) do not run far past the time
// bound.
const int kProgressInterval = 10;

const wchar_t kResultLine[] = L"ZUV_CLIENT_DBRESULT;%1%;OK;%2%;";
const wchar_t kNoRowsLine[] = L"ZUV_CLIENT_DBRESULT;%1%;OK;;";
const wchar_t kErrorLine[] = L"ZUV_CLIENT_DBRESULT;%1%;ERROR;%2%;";
const wchar_t kResultOpening[] = L"{ \"rows\": %1%, \"row\": [ ";
const wchar_t kResultClosing[] = L"] }";

// The program's wide texts hold UTF-16 units, one per character.
std::u16string ToUtf16(const std::wstring& text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t unit : text) out.push_back(char16_t(uint32_t(unit) & 0xFFFF));
  return out;
}

std::wstring FromUtf16(const void* text) {
  std::wstring out;
  if (!text) return out;
  for (const char16_t* p = static_cast<const char16_t*>(text); *p; ++p) out.push_back(wchar_t(*p));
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

// What the authorizer and the progress handler know of the statement that
// runs. Commands run one at a time on the I/O thread, so one is enough; it
// outlives every statement, so the handlers never see a stale pointer.
struct StatementState {
  // Set while the statement steps (not while it is compiled).
  bool running = false;
  uint32_t steps = 0;
  // Time spent stepping so far, and when the step that runs must end.
  Clock::duration used{};
  Clock::time_point deadline;
  enum class Stop { None, Steps, Time } stop = Stop::None;
};
StatementState g_statement;

bool Is(const char* name, const char* expected) { return name && strcasecmp(name, expected) == 0; }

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
      return Is(first, "temp_store_directory") || Is(first, "data_store_directory") || Is(first, "lock_proxy_file")
                 ? SQLITE_DENY
                 : SQLITE_OK;
    default: return SQLITE_OK;
  }
}

int CheckProgress(void* context) {
  StatementState* statement = static_cast<StatementState*>(context);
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
int Step(sqlite3_stmt* statement, std::chrono::milliseconds limit) {
  const Clock::time_point start = Clock::now();
  g_statement.deadline = start + (limit - g_statement.used);
  const int rc = sqlite3_step(statement);
  g_statement.used += Clock::now() - start;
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
// opened anew since the last one, and the UI's own pragmas may have changed
// the page size, the page count bound or the heap limit.
int Fence(sqlite3* db) {
  sqlite3_set_authorizer(db, Authorize, &g_statement);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_enable_load_extension(db, 0);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  sqlite3_limit(db, SQLITE_LIMIT_COLUMN, kMaxColumns);
  sqlite3_hard_heap_limit64(kMaxHeapBytes);
  // The temporary database (temporary tables) is a file too.
  for (const char* schema : {"main", "temp"}) {
    sqlite3_int64 pageSize = 0;
    int rc = Exec(db, std::string("pragma ") + schema + ".page_size", &pageSize);
    if (rc == SQLITE_OK && pageSize <= 0) rc = SQLITE_ERROR;
    if (rc == SQLITE_OK) {
      rc = Exec(db, std::string("pragma ") + schema + ".max_page_count = " + std::to_string(kMaxFileBytes / pageSize));
    }
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

}  // namespace

std::chrono::milliseconds _uihandler::dbTimeLimit(250);

void _uihandler::on_db(UiCommand& command) {
  if (command.fields.size() < 3) return;
  const std::wstring& id = command.fields[1];
  sqlite3* db = g_db;
  if (!db) {
    send_format_to_ui(std::wstring(kErrorLine), id, std::wstring(L"the engine database is not open"));
    return;
  }
  g_statement = StatementState();
  if (Fence(db) != SQLITE_OK) {
    // Never run the UI's SQL without its fences.
    send_format_to_ui(std::wstring(kErrorLine), id, FromUtf16(sqlite3_errmsg16(db)));
    return;
  }

  const std::u16string sql = ToUtf16(command.fields[2]);
  // Bound by reference, not copied: these outlive the statement.
  std::vector<std::u16string> values;
  for (std::size_t i = 3; i < command.fields.size(); ++i) values.push_back(ToUtf16(command.fields[i]));

  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare16_v2(db, sql.c_str(), -1, &statement, nullptr);
  if (rc != SQLITE_OK || !statement) {
    // Also a text that holds no statement at all.
    send_format_to_ui(std::wstring(kErrorLine), id, FromUtf16(sqlite3_errmsg16(db)));
    sqlite3_finalize(statement);
    return;
  }

  // A field beyond the statement's last parameter is not bound; a parameter
  // without a field stays NULL.
  const int parameters = sqlite3_bind_parameter_count(statement);
  for (std::size_t i = 0; i < values.size() && int(i) < parameters; ++i) {
    sqlite3_bind_text16(statement, int(i) + 1, values[i].data(), int(values[i].size() * sizeof(char16_t)),
                        SQLITE_STATIC);
  }

  g_statement.running = true;
  sqlite3_progress_handler(db, kProgressInterval, CheckProgress, &g_statement);

  // The answer line is counted in the UTF-8 bytes it leaves in, from its
  // fixed parts (with room for any row count) on, value by value.
  std::size_t resultBytes = Utf8Length(FormatText(
      std::wstring(kResultLine), id, FormatText(std::wstring(kResultOpening), 4294967295u) + kResultClosing));
  // Held in UTF-16 units (half the room of wide text) until it is answered.
  std::u16string rowsText;
  uint32_t rows = 0;
  bool tooLarge = false;
  rc = Step(statement, dbTimeLimit);
  const bool anyRow = rc == SQLITE_ROW;
  while (rc == SQLITE_ROW && !tooLarge) {
    ++rows;
    rowsText += u"{";
    resultBytes += 3;  // "{" and "},"
    const int columns = sqlite3_column_count(statement);
    for (int c = 0; c < columns; ++c) {
      // Names and values go in as they are (a NULL value as the empty text).
      // Counted before it is added, and added in place: a value is never
      // copied more than once.
      const std::u16string_view name = ColumnName(statement, c);
      const std::u16string_view value = ColumnText(statement, c);
      // With its four quotes, ": " and ", ".
      resultBytes += Utf8Length(name.data(), name.size()) + Utf8Length(value.data(), value.size()) + 8;
      if (resultBytes > kMaxResultBytes) {
        tooLarge = true;
        break;
      }
      rowsText += u"\"";
      rowsText += name;
      rowsText += u"\": \"";
      rowsText += value;
      rowsText += u"\", ";
    }
    rowsText += u"},";
    if (!tooLarge) rc = Step(statement, dbTimeLimit);
  }
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  g_statement.running = false;

  if (g_statement.stop == StatementState::Stop::Steps) {
    rowsText = std::u16string();
    send_format_to_ui(std::wstring(kErrorLine), id,
                      FormatText(std::wstring(L"statement stopped after %1% steps"), kMaxSteps));
  } else if (g_statement.stop == StatementState::Stop::Time) {
    rowsText = std::u16string();
    send_format_to_ui(std::wstring(kErrorLine), id,
                      FormatText(std::wstring(L"statement stopped after %1% ms"), uint32_t(dbTimeLimit.count())));
  } else if (tooLarge) {
    rowsText = std::u16string();
    send_format_to_ui(std::wstring(kErrorLine), id,
                      FormatText(std::wstring(L"result larger than %1% bytes"), kMaxResultBytes));
  } else if (anyRow) {
    // An error after the first row ends the list: the rows read are the
    // answer. The line is put together here rather than by the format, so
    // that a large result is copied as few times as possible.
    std::wstring line =
        FormatText(std::wstring(L"ZUV_CLIENT_DBRESULT;%1%;OK;"), id) + FormatText(std::wstring(kResultOpening), rows);
    line.append(rowsText.begin(), rowsText.end());
    rowsText = std::u16string();
    line += kResultClosing;
    line += L";";
    send_to_ui(line);
  } else if (rc == SQLITE_DONE) {
    send_format_to_ui(std::wstring(kNoRowsLine), id);
  } else {
    send_format_to_ui(std::wstring(kErrorLine), id, FromUtf16(sqlite3_errmsg16(db)));
  }

  sqlite3_finalize(statement);
}
