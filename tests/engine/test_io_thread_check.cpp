// The I/O thread's check (base/ThreadCheck.h) at the entry points of the
// engine, its peer socket and its Sylvane session, and in the completions
// the I/O service runs (a timer's, a socket's, the HTTP client's): reached
// on a capture thread, or called on a thread without a role while the I/O
// thread runs elsewhere, each ends the process with a line naming it and
// the thread. scripts/test.sh runs these in the AddressSanitizer and
// ThreadSanitizer builds too, so the check is known to be in both.
#include "EngineFixture.h"
#include "FrameKit.h"
#include "IoThreadKit.h"
#include "app/httpclient.h"
#include "engine/PersistWriter.h"
#include "links/PeerEndpoint.h"

namespace {

using namespace framekit;
using namespace iothread;

// Death tests run before the program's other tests: the completions that
// the engine's closed sockets leave in the I/O service run here, not in the
// next test.
class IoThreadCheckDeathTest : public EngineTest {
 protected:
  void TearDown() override {
    EngineTest::TearDown();
    g_ioService.restart();
    g_ioService.poll();
  }
};

TEST_F(IoThreadCheckDeathTest, EngineEntryPointsOffTheIoThreadEndTheProcess) {
  ASSERT_TRUE(PrepareDeathTests()) << kNoChecks;
  FakeAdapter eth0("eth0");
  const Bytes frame = Ipv4(kBroadcast, Console(10, 1, 2), Ip{10, 254, 1, 2}, Ip{10, 254, 255, 255}, 1000, 1000);
  UdpProbe peer;
  PeriodicTimer timer(1, [] {});
  PersistWriter persist([this] { return dir + "/persist.txt"; }, std::chrono::milliseconds(1));
  std::shared_ptr<httpclient> client;
  const struct {
    const char* function;
    const char* thread;
    std::function<void()> reach;
  } cases[] = {
      {"MirelAdapter::ProcessFrame", kCaptureThread,
       [&] { OnCaptureThread([&] { eth0.ProcessFrame(frame.data(), uint32_t(frame.size())); }); }},
      {"MirelAdapter::ProcessFrame", kWhileTheIoThreadRuns,
       [&] { WhileTheIoThreadRuns([&] { eth0.ProcessFrame(frame.data(), uint32_t(frame.size())); }); }},
      {"CZuvEngine::OnPeerFrame", kCaptureThread, [&] { OnCaptureThread([&] { engine->OnPeerFrame(nullptr); }); }},
      {"CZuvEngine::OnPeerFrame", kWhileTheIoThreadRuns,
       [&] { WhileTheIoThreadRuns([&] { engine->OnPeerFrame(nullptr); }); }},
      {"PeriodicTimer::OnTick", kCaptureThread,
       [&] {
         timer.Start();
         NextHandlerOnCaptureThread();
       }},
      {"_p2p::handle_receive", kCaptureThread,
       [&] {
         ASSERT_TRUE(peer.SendTo(EnginePeerEndpoint(*engine), "1;0;7.4.33;"));
         NextHandlerOnCaptureThread();
       }},
      {"SylvaneConnection::Send", kCaptureThread,
       [&] {
         ConnectSylvane();
         OnCaptureThread([] { g_sylvane->Send(L"ZUV_KEEPALIVE;;"); });
       }},
      {"SylvaneConnection::Send", kWhileTheIoThreadRuns,
       [&] {
         ConnectSylvane();
         WhileTheIoThreadRuns([] { g_sylvane->Send(L"ZUV_KEEPALIVE;;"); });
       }},
      {"SylvaneConnection::OnRead", kCaptureThread,
       [&] {
         ConnectSylvane();
         RunFor(50);  // the write of the connect's lines ends here
         ASSERT_TRUE(sylvane.SendBytes(std::string("k\x01", 2)));
         NextHandlerOnCaptureThread();
       }},
      // The write's completion, which Wrap made in StartWrite.
      {"SylvaneConnection::StartWrite", kCaptureThread,
       [&] {
         ConnectSylvane();
         RunFor(50);
         g_sylvane->Send(L"ZUV_KEEPALIVE;;");
         NextHandlerOnCaptureThread();
       }},
      // Completions of each kind: a timer's, a socket's (both made by
      // AliveGuard's Bind), the HTTP client's handlers and its completion.
      {"PersistWriter::OnTimer", kCaptureThread,
       [&] {
         persist.Write(L"k", L"me", L"v");
         NextHandlerOnCaptureThread();
       }},
      {"SylvaneConnection::OnConnect", kCaptureThread,
       [&] {
         engine->OpenSylvaneSession();
         g_sylvane->Connect(MakeServer());
         NextHandlerOnCaptureThread();
       }},
      {"httpclient::handle_resolve", kCaptureThread,
       [&] {
         client = httpclient::create(L"127.0.0.1", 80, L"/", L"", L"", L"", g_ioService, [](auto) {});
         NextHandlerOnCaptureThread();
       }},
      {"httpclient::deliver", kCaptureThread,
       [&] {
         // A path the client refuses to send: the completion is posted at once.
         client = httpclient::create(L"127.0.0.1", 80, L"/\r\n", L"", L"", L"", g_ioService, [](auto) {});
         NextHandlerOnCaptureThread();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " on " + c.thread);
    EXPECT_DEATH(c.reach(), CheckFailure(c.function, c.thread));
  }
}

}  // namespace
