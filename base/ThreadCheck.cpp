/*
 * Keeps each thread's role in a thread-local and counts the live I/O-role scopes in a shared
 * atomic. OnIoThread reads both, and IoThreadCheckFailed reports the calling function and role,
 * then aborts.
 */
#include "base/ThreadCheck.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

thread_local ThreadRole t_role = ThreadRole::kNone;
// Threads marked as the I/O thread that still run.
std::atomic<int> g_ioThreads{0};

}  // namespace

// The earlier role is saved so scopes can nest: the inner scope's destructor puts back the outer
// role rather than kNone.
ThreadRoleScope::ThreadRoleScope(ThreadRole role_) : role(role_), previous(t_role) {
  t_role = role;
  if (role == ThreadRole::kIo) g_ioThreads.fetch_add(1);
}

ThreadRoleScope::~ThreadRoleScope() {
  if (role == ThreadRole::kIo) g_ioThreads.fetch_sub(1);
  t_role = previous;
}

ThreadRole ThisThreadRole() { return t_role; }

const char* ThreadRoleName(ThreadRole role) {
  switch (role) {
    case ThreadRole::kNone: return "a thread without a role";
    case ThreadRole::kIo: return "the I/O thread";
    case ThreadRole::kCapture: return "a capture thread";
    case ThreadRole::kConsoleWriter: return "the console writer";
    case ThreadRole::kDatabaseWorker: return "the database worker";
  }
  return "an unknown thread";
}

bool OnIoThread() {
  switch (t_role) {
    case ThreadRole::kIo: return true;
    // A roleless thread passes only while the count is 0. With one I/O scope open the count is 1,
    // and the check fails.
    case ThreadRole::kNone: return g_ioThreads.load() == 0;
    default: return false;
  }
}

void IoThreadCheckFailed(const char* function) {
  const ThreadRole role = t_role;
  std::fprintf(stderr, "Error: %s runs on %s%s, not on the I/O thread\n", function, ThreadRoleName(role),
               role == ThreadRole::kNone ? " while the I/O thread runs" : "");
  std::fflush(stderr);
  std::abort();
}
