#include "app/CZuvApp.h"
#include "base/Console.h"
#include "zuvengine/ProcessRoot.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

namespace {

// A process started with standard input, output or error closed hands that
// number to the next file it opens: the signal descriptor, the
// configuration file's temporary copy. Console lines would then be written
// into that file. Each of the three that is not open is opened on /dev/null,
// before anything else is opened.
void OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, as those below it are open.
    const int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// Waits on the main thread until the engine is to stop: a 'q' on standard
// input, or SIGTERM, SIGINT or SIGHUP (a service manager's stop, Ctrl-C, the
// terminal or SSH session closed), which every thread holds blocked and
// which arrive here through `signals`. At end of input there is nothing more
// to read: only a signal (or another cause that ends the process) is waited
// for, without spinning.
void WaitForStop(int signals) {
  bool reading = true;
  for (;;) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int n = poll(fds, reading ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      signalfd_siginfo info;
      (void)!read(signals, &info, sizeof info);
      return;
    }
    if (!reading || fds[1].revents == 0) continue;
    char input[256];
    const ssize_t got = read(STDIN_FILENO, input, sizeof input);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      reading = false;
      continue;
    }
    if (std::memchr(input, 'q', std::size_t(got)) != nullptr) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  OpenClosedStandardDescriptors();
  // A peer or a reader that goes away must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM, SIGINT and SIGHUP stop the engine as 'q' does, so the changes
  // held back for the persist file are written. They stay blocked in every
  // thread (each inherits this mask) and the main thread reads them from a
  // descriptor, so no handler runs inside another thread's work.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  // Without the descriptor the signals end the process as they used to.
  if (signals < 0) pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);

  // Before any other thread, and gone last: its end writes the lines that
  // the application's stop left in the buffer.
  ConsoleWriter console;

  if (geteuid() != 0) {
    ConsoleLine(std::string(
        "Error: Mirel Zuv be run with root privileges to capture console network traffic. Please run as root or use "
        "sudo."));
    return 1;
  }

  {
    CZuvApp app(std::make_unique<ProcessRoot>());
    app.Init(argc, argv);
    ConsoleLine(std::string("Initializing Mirel Zuv engine..."));
    ConsoleLine(std::string());
    WaitForStop(signals);
  }
  return 0;
}
