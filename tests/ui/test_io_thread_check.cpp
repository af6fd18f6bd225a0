// The I/O thread's check (base/ThreadCheck.h) at the entry points of the UI
// command server and its web server, and in the database worker's answer
// that the I/O service runs: reached on a capture thread, or called on a
// thread without a role while the I/O thread runs elsewhere, each ends the
// process with a line naming it and the thread.
#include "engine/EngineDatabase.h"
#include "engine/IoThreadKit.h"
#include "ui/DatabaseWorker.h"
#include "ui/WebTestKit.h"

namespace {

using namespace iothread;
using namespace webkit;
using boost::asio::ip::tcp;

// A client's bytes, sent on loopback to `port` (SOCK_DGRAM or SOCK_STREAM);
// the socket is returned (stays open).
int SendTo(int type, uint16_t port, const std::string& bytes) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const sockaddr_in to = Address("127.0.0.1", port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) ADD_FAILURE() << "connect";
  if (!bytes.empty() && send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) {
    ADD_FAILURE() << "send";
  }
  return fd;
}

using IoThreadCheckDeathTest = WebServerTest;

TEST_F(IoThreadCheckDeathTest, UiAndWebEntryPointsOffTheIoThreadEndTheProcess) {
  ASSERT_TRUE(PrepareDeathTests()) << kNoChecks;
  auto discover = [] { return new UiCommand(L"ZUV_CLIENT_DISCOVER"); };
  const struct {
    const char* function;
    const char* thread;
    std::function<void()> reach;
  } cases[] = {
      {"_uihandler::dispatch", kCaptureThread, [&] { OnCaptureThread([&] { server->dispatch(discover()); }); }},
      {"_uihandler::dispatch", kWhileTheIoThreadRuns,
       [&] { WhileTheIoThreadRuns([&] { server->dispatch(discover()); }); }},
      {"_uihandler::handle_receive", kCaptureThread,
       [&] {
         SendTo(SOCK_DGRAM, server->udp_port(), "ZUV_CLIENT_DISCOVER");
         NextHandlerOnCaptureThread();
       }},
      // The read's completion, which Wrap made in start_stream_read.
      {"_uihandler::start_stream_read", kCaptureThread,
       [&] {
         const int fd = SendTo(SOCK_STREAM, server->stream_port(), "");
         // Taken: the stream UI is attached, and its attach line written.
         ASSERT_TRUE(RunUntil([&] { return server->attachment.streamMode != 0; }));
         RunFor(50);
         ASSERT_EQ(send(fd, "ZUV_CLIENT_GETSTATE\x01", 20, MSG_NOSIGNAL), 20);
         NextHandlerOnCaptureThread();
       }},
      {"WebServer::Accept", kCaptureThread,
       [&] { OnCaptureThread([&] { server->webServer.Accept(tcp::socket(g_ioService)); }); }},
      {"WebConnection::OnRead", kCaptureThread,
       [&] {
         const int fd = SendTo(SOCK_STREAM, kWebPort, "");
         ASSERT_TRUE(RunUntil([&] { return server->webServer.OpenCount() == 1; }));
         const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
         ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
         NextHandlerOnCaptureThread();
       }},
      // A statement's answer line, which its thread posts to the I/O
      // service once the statement has ended.
      {"RunJob", kCaptureThread,
       [&] {
         ASSERT_EQ(OpenEngineDatabase(dir + "/zuv.dat"), DatabaseOpenResult::Sound);
         server->attachment.attached = 1;
         server->attachment.webMode = 1;
         server->dispatch(new UiCommand(L"ZUV_CLIENT_DB\t1\tselect 1"));
         while (server->databaseWorker.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
         NextHandlerOnCaptureThread();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " on " + c.thread);
    EXPECT_DEATH(c.reach(), CheckFailure(c.function, c.thread));
  }
}

}  // namespace
