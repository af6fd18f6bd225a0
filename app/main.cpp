#include "app/CZuvApp.h"
#include "base/Console.h"
#include "ui/ProcessParts.h"

#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>

namespace {

// Reads standard input until a 'q'. At end of input there is nothing more to
// read: block (without spinning) until another cause ends the process.
void WaitForQuit() {
  for (;;) {
    int c = std::getchar();
    if (c == 'q') return;
    if (c == EOF) {
      if (std::ferror(stdin) && errno == EINTR) {
        std::clearerr(stdin);
        continue;
      }
      for (;;) pause();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A peer or a reader that goes away must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  if (geteuid() != 0) {
    ConsoleLine(std::string(
        "Error: Mirel Zuv be run with root privileges to capture console network traffic. Please run as root or use "
        "sudo."));
    return 1;
  }

  InstallProcessParts();
  {
    CZuvApp app;
    app.Init(argc, argv);
    ConsoleLine(std::string("Initializing Mirel Zuv engine..."));
    ConsoleLine(std::string());
    WaitForQuit();
  }
  return 0;
}
