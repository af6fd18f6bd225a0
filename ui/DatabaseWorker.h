// The UI's database statements run off the I/O thread, one at a time, each on
// a thread of its own (the database worker, base/ThreadCheck.h).
//
// SQLite looks at its time and step bounds only between the steps of a
// statement, and one step (a string function on a large text) can run for
// seconds: run on the I/O thread, it would hold up the tunnel, the web
// server and the session as long. So a statement's thread has the engine's
// connection to itself while it runs (the I/O thread starts no other work on
// it meanwhile), and its answer line is handed to the I/O thread when it is
// done.
//
// The connection and everything a statement's thread uses are shared with
// that thread, so they outlive it: a stop that gives up on a statement
// (DatabaseWorker::Stop) leaves the thread running on objects of its own, and
// it reaches nothing of the engine's afterwards, not even g_ioService.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

struct sqlite3;

// What a statement's thread runs: the statement on the connection it is
// given, returning the answer line. `stopping` is set when the engine stops:
// the job ends its statement at its next step (a stop that comes before the
// statement steps finds no statement for sqlite3_interrupt to end).
using DatabaseJob = std::function<std::string(sqlite3* db, const std::atomic<bool>& stopping)>;
// Takes the answer line on the I/O thread.
using DatabaseAnswer = std::function<void(std::string line)>;

struct DatabaseRun;

// The jobs of one owner (the UI command server), one at a time.
class DatabaseWorker {
 public:
  DatabaseWorker();
  ~DatabaseWorker();
  DatabaseWorker(const DatabaseWorker&) = delete;
  DatabaseWorker& operator=(const DatabaseWorker&) = delete;

  // Runs `job` on `db` on a new thread and posts `answer` with its line to
  // g_ioService when it is done. False, with nothing started, while an
  // earlier job's thread still runs (also one that a stop gave up on), or
  // when no thread can be made.
  bool Start(std::shared_ptr<sqlite3> db, DatabaseJob job, DatabaseAnswer answer);

  // A job's thread still runs.
  bool Running() const;

  // The orderly stop: interrupts the statement that runs (sqlite3_interrupt,
  // and the job's `stopping`) and waits for its thread at most `limit`. True
  // when no job runs any more; false when the job still ran after `limit`:
  // its answer is then dropped.
  bool Stop(std::chrono::milliseconds limit);

 private:
  // The latest job. Used by the I/O thread, and by the thread that stops
  // the engine once the I/O thread has ended.
  std::shared_ptr<DatabaseRun> latestRun;
};
