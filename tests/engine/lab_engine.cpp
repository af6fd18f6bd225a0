// Runs the engine object alone in a lab namespace: the application frame
// (configuration in $HOME), then the engine created and started on the I/O
// thread, as the start-up does once the server configuration has arrived.
// Prints "Engine started: peer port N"; 'q' on standard input shuts the
// engine down and ends with "Engine stopped" and status 0.
#include "app/CZuvApp.h"
#include "app/Console.h"
#include "app/UserConfig.h"
#include "engine/CZuvEngine.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <csignal>
#include <cstdio>
#include <future>
#include <string>

namespace {

void RunOnIoThread(const std::function<void()>& task) {
  std::promise<void> done;
  boost::asio::post(g_ioService, [&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto work = boost::asio::make_work_guard(g_ioService);
  {
    CZuvApp app;
    app.Init(argc, argv);
    RunOnIoThread([] {
      g_engine = new CZuvEngine();
      g_engine->Start();
      ConsoleLine("Engine started: peer port " + std::to_string(g_config->boundP2pPort));
    });
    for (int c; (c = std::getchar()) != EOF && c != 'q';) {
    }
    RunOnIoThread([] { g_engine->Shutdown(); });
    work.reset();
    g_ioService.stop();
    g_threads.join_all();
    delete g_engine;
    g_engine = nullptr;
  }
  ConsoleLine(std::string("Engine stopped"));
  return 0;
}
