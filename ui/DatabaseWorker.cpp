#include "ui/DatabaseWorker.h"

#include "app/CZuvApp.h"
#include "base/ThreadCheck.h"

#include <boost/asio/post.hpp>

#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

// One job, shared by its thread and by the side that started it (and may
// stop it). Everything here lives as long as either side holds it.
struct DatabaseRun {
  std::shared_ptr<sqlite3> db;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable ended;
  // Set by the thread, under the mutex, once it has let go of the
  // connection and posted its answer (or dropped it).
  bool finished = false;
  // Set by a stop that gave up waiting: the answer is dropped.
  bool abandoned = false;
};

namespace {

void RunJob(const std::shared_ptr<DatabaseRun>& run, DatabaseJob& job, DatabaseAnswer& answer) {
  ThreadRoleScope role(ThreadRole::kDatabaseWorker);
  std::string line = job(run->db.get(), run->stopping);
  std::lock_guard<std::mutex> lock(run->mutex);
  // The connection is not kept for a job that is over: a closed engine
  // database is closed once the last job lets go.
  run->db.reset();
  // Once a stop gave up on the job the process may be ending: g_ioService
  // may be gone.
  if (!run->abandoned) {
    boost::asio::post(g_ioService, [answer = std::move(answer), line = std::move(line)]() mutable {
      ZUV_CHECK_IO_THREAD();
      answer(std::move(line));
    });
  }
  run->finished = true;
  run->ended.notify_all();
}

}  // namespace

DatabaseWorker::DatabaseWorker() = default;

// A job still running keeps what it uses (its run, the connection) for
// itself.
DatabaseWorker::~DatabaseWorker() = default;

bool DatabaseWorker::Start(std::shared_ptr<sqlite3> db, DatabaseJob job, DatabaseAnswer answer) {
  if (Running()) return false;
  auto run = std::make_shared<DatabaseRun>();
  run->db = std::move(db);
  try {
    std::thread([run, job = std::move(job), answer = std::move(answer)]() mutable {
      RunJob(run, job, answer);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had (the process is at its limit): nothing runs.
    return false;
  }
  latestRun = run;
  return true;
}

bool DatabaseWorker::Running() const {
  const std::shared_ptr<DatabaseRun> run = latestRun;
  if (!run) return false;
  std::lock_guard<std::mutex> lock(run->mutex);
  return !run->finished;
}

bool DatabaseWorker::Stop(std::chrono::milliseconds limit) {
  const std::shared_ptr<DatabaseRun> run = latestRun;
  if (!run) return true;
  std::unique_lock<std::mutex> lock(run->mutex);
  if (run->finished) return true;
  run->stopping = true;
  // The run holds the connection, so it is open while it is interrupted.
  sqlite3_interrupt(run->db.get());
  if (run->ended.wait_for(lock, limit, [&run] { return run->finished; })) return true;
  run->abandoned = true;
  return false;
}
