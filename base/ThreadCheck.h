// The threads of the process, and the check that what is meant for the I/O
// thread runs on it.
//
// The I/O thread (RunIoService) runs every asynchronous handler; the state
// of the engine, the UI server, the web server and the Sylvane session is
// its alone, without locks. Beside it run one capture thread per capture
// adapter, the console writer and the database worker of a UI's statement.
// Each thread marks itself with its role for as long as it runs
// (ThreadRoleScope).
//
// ZUV_CHECK_IO_THREAD() stands first in the entry points of that state: the
// engine's frame, peer frame and timer handlers, the UI server's receive
// handlers and command dispatch, the web server's accept and its
// connections' read and dispatch, the Sylvane session's read, write and
// send; and in every completion that the I/O service runs: those made by
// AliveGuard's Bind and Wrap check in themselves, the others (the HTTP
// client's, the database worker's answer, the web connections' timers and
// writes, the start-up watchdog, ...) at their start. Run anywhere but on
// the I/O thread, it ends the process (abort) with a line on standard
// error naming the function and the thread.
//
// A thread without a role counts as the I/O thread while no thread runs as
// the I/O thread: the process's main thread before RunIoService starts (the
// start-up) and after it ended (the stop), and the fuzz targets, which run
// the I/O service on their only thread. The unit tests that drive the
// engine and run the I/O service on their own thread mark it as the I/O
// thread.
//
// The check is compiled in where ZUV_THREAD_CHECKS is defined (the CMake
// option of that name: on in Debug, sanitizer and test builds, off in the
// Release and benchmark builds); elsewhere it is nothing.
#pragma once

enum class ThreadRole {
  kNone,  // a thread that marked itself with no role (the main thread)
  kIo,
  kCapture,
  kConsoleWriter,
  kDatabaseWorker,
};

// Marks the calling thread with `role` until the scope ends (then its
// earlier role is back).
class ThreadRoleScope {
 public:
  explicit ThreadRoleScope(ThreadRole role);
  ~ThreadRoleScope();
  ThreadRoleScope(const ThreadRoleScope&) = delete;
  ThreadRoleScope& operator=(const ThreadRoleScope&) = delete;

 private:
  ThreadRole role;
  ThreadRole previous;
};

ThreadRole ThisThreadRole();
// "the I/O thread", "a capture thread", ...
const char* ThreadRoleName(ThreadRole role);

// Whether code meant for the I/O thread may run on the calling thread now
// (the rule above).
bool OnIoThread();
// The line on standard error, then abort.
[[noreturn]] void IoThreadCheckFailed(const char* function);

#ifdef ZUV_THREAD_CHECKS
#define ZUV_CHECK_IO_THREAD() (OnIoThread() ? (void)0 : IoThreadCheckFailed(__PRETTY_FUNCTION__))
constexpr bool kIoThreadChecks = true;
#else
#define ZUV_CHECK_IO_THREAD() ((void)0)
constexpr bool kIoThreadChecks = false;
#endif
