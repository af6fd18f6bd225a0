// SQL functions whose one call can outlast its statement's time bound,
// replaced on a connection by versions with the same results that stop when
// the statement must.
//
// SQLite looks at its interrupt, its progress handler and its step counts
// only between the steps of a statement, and some of its functions cost the
// product of their arguments' lengths within one call: trim(X, Y) (and
// ltrim, rtrim) compares every character of X with every one of the set Y,
// instr and replace compare the pattern at every position, like and glob
// try the rest of the pattern after a wildcard at every position. On values
// of up to 1 MiB one call ran for minutes. These versions do the same work
// in the same order, so they give the same results, and ask `mustStop` as
// they go (every kCheckEvery bytes they pass over, counted across the calls
// of one statement: one character can be thousands of bytes long); once it
// says so, the call ends with the error "interrupted".
//
// printf() (and its other name format()) spends its time on widths and
// precisions (a %c repeated a billion times ran for seconds); a format whose
// widths and precisions add up to more than kFormatBound answers the error
// kFormatBoundMessage instead. A precision that only cuts a string (%s, %z,
// %q, %Q, %w) costs nothing and does not count, nor do the width and
// precision of %n and the precision of %%, which SQLite ignores. Every other
// format is formatted by SQLite's own printf(), on a private in-memory
// connection of this object with the same length limit, which runs one call
// whole: each call counts its widths, precisions and conversions and the
// bytes it reads before it starts (500 calls of 524,000 conversions each ran
// for 20 s).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct sqlite3;
struct sqlite3_context;
struct sqlite3_stmt;
struct sqlite3_value;

class StoppableSqlFunctions {
 public:
  static constexpr std::size_t kCheckEvery = 64 * 1024;
  static constexpr int64_t kFormatBound = 1024 * 1024;
  static const char kFormatBoundMessage[];

  // `mustStop` is asked on the thread that runs the statement.
  explicit StoppableSqlFunctions(std::function<bool()> mustStop);
  ~StoppableSqlFunctions();
  StoppableSqlFunctions(const StoppableSqlFunctions&) = delete;
  StoppableSqlFunctions& operator=(const StoppableSqlFunctions&) = delete;

  // Puts the functions on `db`, asking this object's `mustStop`; it must
  // outlive every statement that runs on `db` until Remove. SQLITE_OK or
  // SQLite's error code.
  int Install(sqlite3* db);
  // Leaves the same functions on `db` without an object to ask: they run to
  // their end, as SQLite's own do.
  static int Remove(sqlite3* db);

  // Counts `work` more bytes passed over; true once `mustStop` said so.
  bool Due(std::size_t work) {
    if (stopped) return true;
    done += work;
    if (done < kCheckEvery) return false;
    done = 0;
    stopped = mustStop();
    return stopped;
  }

  // Formats printf()'s arguments with SQLite's own printf() on the private
  // connection; `db` is the caller's connection, whose length limit applies.
  void Format(sqlite3_context* context, sqlite3* db, int argc, sqlite3_value** argv);

 private:
  std::function<bool()> mustStop;
  std::size_t done = 0;
  bool stopped = false;
  // The private connection and its statements "select printf(?1, ...)", by
  // argument count; made when first needed.
  sqlite3* formatter = nullptr;
  std::vector<sqlite3_stmt*> formats;
};
