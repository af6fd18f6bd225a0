// One SQL statement from the UI on the engine database, its rows answered in
// one event line.
//
// The UI's SQL runs with the engine's rights on the I/O thread, so it is
// fenced in: no other database file may be attached (which also refuses
// VACUUM INTO) or detached, no extension may be loaded, and a statement stops with an
// ERROR answer after kMaxSteps virtual-machine steps or once its result text
// passes kMaxResultUnits characters. No single value or row may be longer
// than that either, so none is ever built in memory only to be refused.
#include "engine/EngineDatabase.h"
#include "ui/UiCommand.h"
#include "ui/_uihandler.h"

#include <sqlite3.h>

#include <string>
#include <vector>

namespace {

const uint32_t kMaxSteps = 10000000;
const std::size_t kMaxResultUnits = 8 * 1024 * 1024;
// How often (in virtual-machine steps) the step bound is looked at.
const int kProgressInterval = 1000;

const wchar_t kResultLine[] = L"ZUV_CLIENT_DBRESULT;%1%;OK;%2%;";
const wchar_t kNoRowsLine[] = L"ZUV_CLIENT_DBRESULT;%1%;OK;;";
const wchar_t kErrorLine[] = L"ZUV_CLIENT_DBRESULT;%1%;ERROR;%2%;";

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

// No other database may be attached or detached. The empty name stays
// allowed: it is a private temporary database that no one else can name,
// and VACUUM attaches one to rebuild the engine's own file (VACUUM INTO
// names its target file and so is refused).
int Authorize(void*, int action, const char* name, const char*, const char*, const char*) {
  if (action == SQLITE_ATTACH) return name && *name == '\0' ? SQLITE_OK : SQLITE_DENY;
  return action == SQLITE_DETACH ? SQLITE_DENY : SQLITE_OK;
}

// The statement's steps, counted by the progress handler (the statement's
// own step counter is brought up to date only when a step returns, and one
// step may run for ever).
struct StepBound {
  uint32_t steps = 0;
  bool exceeded = false;
};

int CheckSteps(void* context) {
  StepBound* bound = static_cast<StepBound*>(context);
  bound->steps += kProgressInterval;
  if (bound->steps < kMaxSteps) return 0;
  bound->exceeded = true;
  return 1;
}

// The fences above, set again for every statement: the database may have
// been opened anew since the last one.
void Fence(sqlite3* db) {
  sqlite3_set_authorizer(db, Authorize, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_enable_load_extension(db, 0);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, int(kMaxResultUnits));
}

}  // namespace

void _uihandler::on_db(UiCommand& command) {
  if (command.fields.size() < 3) return;
  const std::wstring& id = command.fields[1];
  sqlite3* db = g_db;
  if (!db) {
    send_format_to_ui(std::wstring(kErrorLine), id, std::wstring(L"the engine database is not open"));
    return;
  }
  Fence(db);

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

  StepBound bound;
  sqlite3_progress_handler(db, kProgressInterval, CheckSteps, &bound);

  std::wstring rowsText;
  uint32_t rows = 0;
  bool tooLarge = false;
  rc = sqlite3_step(statement);
  const bool anyRow = rc == SQLITE_ROW;
  while (rc == SQLITE_ROW) {
    ++rows;
    rowsText += L"{";
    const int columns = sqlite3_column_count(statement);
    for (int c = 0; c < columns; ++c) {
      // Names and values go in as they are (a NULL value as the empty text).
      rowsText += L"\"" + FromUtf16(sqlite3_column_name16(statement, c)) + L"\": \"" +
                  FromUtf16(sqlite3_column_text16(statement, c)) + L"\", ";
    }
    rowsText += L"},";
    if (rowsText.size() > kMaxResultUnits) {
      tooLarge = true;
      break;
    }
    rc = sqlite3_step(statement);
  }

  if (bound.exceeded) {
    send_format_to_ui(std::wstring(kErrorLine), id,
                      FormatText(std::wstring(L"statement stopped after %1% steps"), kMaxSteps));
  } else if (tooLarge) {
    send_format_to_ui(std::wstring(kErrorLine), id,
                      FormatText(std::wstring(L"result larger than %1% characters"), kMaxResultUnits));
  } else if (anyRow) {
    // An error after the first row ends the list: the rows read are the answer.
    std::wstring result = FormatText(std::wstring(L"{ \"rows\": %1%, \"row\": [ "), rows) + rowsText + L"] }";
    send_format_to_ui(std::wstring(kResultLine), id, result);
  } else if (rc == SQLITE_DONE) {
    send_format_to_ui(std::wstring(kNoRowsLine), id);
  } else {
    send_format_to_ui(std::wstring(kErrorLine), id, FromUtf16(sqlite3_errmsg16(db)));
  }

  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  sqlite3_finalize(statement);
}
