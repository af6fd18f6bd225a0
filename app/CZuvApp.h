// The application object: start-up on the main thread, the one I/O thread that
// runs every asynchronous handler, and every way the process ends.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/thread/thread.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class ConsoleType;
class SylvaneServer;
class UserConfig;

class CZuvApp {
 public:
  CZuvApp();
  virtual ~CZuvApp();
  virtual int Init(int argc, char** argv);
  virtual int Shutdown();

  void SetVersion();

  // One line on standard output, then exit status 255. Never returns.
  [[noreturn]] void Fatal(const std::wstring& message);
  // Exit status 0. Never returns.
  [[noreturn]] void Exit();
  [[noreturn]] void Quit();

  std::vector<ConsoleType*> consoleTypes;
  std::wstring version;
  uint8_t configValid;
  std::vector<SylvaneServer*> sylvaneServers;
  std::map<uint32_t, ConsoleType*> macPrefixes;

  // The engine version as a number, one byte per part: 7.4.33.0.
  static const uint32_t kVersionNumber = 0x07042100;
};

extern CZuvApp* g_app;
extern boost::asio::io_context g_ioService;
extern boost::thread_group g_threads;

// Applies the command line (arguments after the program name) to `config`.
void ApplyCommandLine(UserConfig& config, int argc, const char* const* argv);

// Body of the I/O thread.
std::size_t RunIoService();

// Ends the process at once with `status`: standard output is flushed and no
// static destructor runs, so no thread can meet a destroyed object.
[[noreturn]] void EndProcess(int status);
