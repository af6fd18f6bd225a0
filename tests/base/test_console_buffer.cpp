// The console lines' buffer and writer thread, on real pipes: lines go out
// whole and in order, each as soon as the writer gets to it; a reader that
// stops reading never makes adding a line wait; what does not fit is dropped
// and counted, and told in its place once there is room. Each holds for a
// pipe whose write end blocks and for one opened non-blocking, where a full
// pipe makes a write fail with EAGAIN instead of waiting. Then the process's
// console writer, which owns such a buffer on standard output.
#include "base/ConsoleBuffer.h"

#include "base/Console.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using std::chrono::milliseconds;

// A write to a pipe whose reader is gone fails with EPIPE instead of ending
// the process, as in the engine.
const bool kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

class Pipe {
 public:
  // `size`: the pipe's own buffer in bytes (0: the system's default).
  explicit Pipe(int size = 0) {
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    if (size > 0) {
      EXPECT_GE(fcntl(fds[1], F_SETPIPE_SZ, size), size);
    }
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  // Writes that would block fail with EAGAIN instead.
  void NonBlockingWrites() { EXPECT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0); }
  int ReadEnd() const { return fds[0]; }
  int WriteEnd() const { return fds[1]; }
  void CloseRead() { Close(fds[0]); }
  void CloseWrite() { Close(fds[1]); }
  // The write end stays open for good: a writer left inside a write may
  // still use it.
  void LeaveWriteEndOpen() { fds[1] = -1; }

  // The next line without its line end, waiting at most 10 s.
  std::string ReadLine() {
    for (;;) {
      const std::size_t end = pending.find('\n');
      if (end != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        return line;
      }
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return "<nothing within 10 s>";
      char buf[4096];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) return "<end>";
      pending.append(buf, std::size_t(n));
    }
  }

  // Every further line until the write end is closed.
  std::vector<std::string> ReadToEnd() {
    char buf[65536];
    for (;;) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, std::size_t(n));
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(pending.substr(start, end - start));
    }
    EXPECT_EQ(start, pending.size()) << "a line was cut";
    pending.clear();
    return lines;
  }

 private:
  static void Close(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int fds[2] = {-1, -1};
  std::string pending;
};

// The parameter: the pipe's write end is non-blocking.
class ConsoleBufferOutput : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<Pipe> MakePipe(int size = 0) {
    auto pipe = std::make_unique<Pipe>(size);
    if (GetParam()) pipe->NonBlockingWrites();
    return pipe;
  }
};

INSTANTIATE_TEST_SUITE_P(BothKinds, ConsoleBufferOutput, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "NonBlocking" : "Blocking";
                         });

TEST_P(ConsoleBufferOutput, LinesGoOutInOrderEachAsSoonAsItIsAdded) {
  // A pipe of one page: the lines below fill it many times over before the
  // reader comes.
  std::unique_ptr<Pipe> owned = MakePipe(4096);
  Pipe& pipe = *owned;
  ConsoleBuffer buffer(pipe.WriteEnd());
  // Before the writer runs: kept, and first.
  EXPECT_TRUE(buffer.Add("Config directory: /root/.mirel/"));
  EXPECT_TRUE(buffer.Add(""));
  buffer.Start();
  EXPECT_EQ(pipe.ReadLine(), "Config directory: /root/.mirel/");
  EXPECT_EQ(pipe.ReadLine(), "");
  // One line at a time reaches the reader without a stop or a flush.
  for (const char* line : {"Found local console: 0A:5A:03:00:01:01", "Error: Sylvane read error"}) {
    EXPECT_TRUE(buffer.Add(line));
    EXPECT_EQ(pipe.ReadLine(), line);
  }
  std::vector<std::string> sent;
  for (int i = 0; i < 2000; ++i) {
    sent.push_back("line " + std::to_string(i) + std::string(std::size_t(i % 50), 'x'));
    EXPECT_TRUE(buffer.Add(sent.back()));
  }
  std::vector<std::string> got;
  std::thread reader([&] { got = pipe.ReadToEnd(); });
  EXPECT_TRUE(buffer.Stop(milliseconds(10000)));
  pipe.CloseWrite();
  reader.join();
  EXPECT_EQ(got, sent);
  EXPECT_EQ(buffer.DroppedLines(), 0u);
}

// Counts of a drop notice; -1 for any other line.
long long NoticeCount(const std::string& line) {
  unsigned long long count = 0;
  char rest[128] = {};
  if (std::sscanf(line.c_str(), "Warning: %llu console %127[^\n]", &count, rest) != 2) return -1;
  return line == ConsoleBuffer::DropNotice(count) ? (long long)count : -1;
}

TEST(ConsoleBuffer, DropNoticeText) {
  EXPECT_EQ(ConsoleBuffer::DropNotice(1), "Warning: 1 console line was dropped because standard output was not read");
  EXPECT_EQ(ConsoleBuffer::DropNotice(2500),
            "Warning: 2500 console lines were dropped because standard output was not read");
}

TEST_P(ConsoleBufferOutput, AFullBufferDropsLinesAndSaysHowManyInTheirPlace) {
  // A pipe of one page that nobody reads, and a buffer of 8 KiB.
  std::unique_ptr<Pipe> owned = MakePipe(4096);
  Pipe& pipe = *owned;
  ConsoleBuffer buffer(pipe.WriteEnd(), 8192);
  buffer.Start();
  std::vector<std::pair<std::string, bool>> attempts;
  auto add = [&](const std::string& line) {
    attempts.emplace_back(line, buffer.Add(line));
    return attempts.back().second;
  };
  // Adding never waits for the reader.
  uint64_t dropped = 0;
  for (int i = 0; i < 5000; ++i) {
    if (!add("stalled " + std::to_string(i) + std::string(40, '.'))) ++dropped;
  }
  EXPECT_GT(dropped, 4000u);
  EXPECT_EQ(buffer.DroppedLines(), dropped);

  // The reader comes back: the lines kept, the notice, then new lines.
  std::vector<std::string> got;
  std::thread reader([&] { got = pipe.ReadToEnd(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool later = false;
  while (!later && std::chrono::steady_clock::now() < deadline) {
    later = add("after the reader came back");
    if (!later) std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_TRUE(later);
  EXPECT_TRUE(buffer.Stop(milliseconds(10000)));
  pipe.CloseWrite();
  reader.join();

  // Every line kept, in order; between two of them, notices that count the
  // lines dropped between them.
  std::size_t at = 0;
  uint64_t owed = 0, told = 0;
  for (const auto& attempt : attempts) {
    if (!attempt.second) {
      ++owed;
      continue;
    }
    uint64_t here = 0;
    while (at < got.size() && NoticeCount(got[at]) >= 0) here += uint64_t(NoticeCount(got[at++]));
    EXPECT_EQ(here, owed) << "before " << attempt.first;
    told += here;
    owed = 0;
    ASSERT_LT(at, got.size());
    EXPECT_EQ(got[at++], attempt.first);
  }
  EXPECT_EQ(at, got.size());
  EXPECT_EQ(owed, 0u);
  EXPECT_EQ(told, buffer.DroppedLines());
  EXPECT_EQ(got.back(), "after the reader came back");
}

TEST_P(ConsoleBufferOutput, StopWaitsAtMostItsTimeForAReaderThatNeverReads) {
  std::unique_ptr<Pipe> owned = MakePipe(4096);
  Pipe& pipe = *owned;
  ConsoleBuffer buffer(pipe.WriteEnd());
  buffer.Start();
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(buffer.Add(std::string(100, 'a')));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(buffer.Stop(milliseconds(200)));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, milliseconds(200));
  EXPECT_LT(waited, milliseconds(10000));
  // Stopped: nothing more is taken.
  EXPECT_FALSE(buffer.Add("too late"));
  // The writer, still inside its write, ends when the reader goes.
  pipe.CloseRead();
  pipe.LeaveWriteEndOpen();
}

TEST_P(ConsoleBufferOutput, AReaderThatIsGoneLosesTheLinesAndStopsNothing) {
  ASSERT_TRUE(kSigpipeIgnored);
  std::unique_ptr<Pipe> owned = MakePipe();
  Pipe& pipe = *owned;
  pipe.CloseRead();
  ConsoleBuffer buffer(pipe.WriteEnd());
  buffer.Start();
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(buffer.Add("nobody reads this"));
  EXPECT_TRUE(buffer.Stop(milliseconds(10000)));
  // Lost, and counted as dropped (the notices that could not be written
  // either are not counted as lines of their own).
  EXPECT_EQ(buffer.DroppedLines(), 100u);
}

// While the writer lives, console lines go through its buffer; its end
// writes them all, and nothing names the buffer after it: later lines are
// written at once again (a buffer left behind would be used after it went).
TEST(ConsoleWriterTest, ItsLinesAreOutWhenItEndsAndLaterOnesAreWrittenAtOnce) {
  testing::internal::CaptureStdout();
  {
    ConsoleWriter writer;
    ConsoleLine(std::string("one"));
    // A second writer leaves the lines to the first.
    { ConsoleWriter second; }
    ConsoleLine(std::string("two"));
  }
  ConsoleLine(std::string("three"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "one\ntwo\nthree\n");
}

}  // namespace
