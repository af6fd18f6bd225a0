#include "base/ConsoleBuffer.h"

#include "base/ThreadCheck.h"

#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <utility>
#include <vector>

struct ConsoleBuffer::State {
  State(int fd_, std::size_t capacity_) : fd(fd_), capacity(capacity_) {}

  // Bytes held: waiting plus being written.
  std::size_t Used() const { return waiting.size() + inFlight; }

  // Once there is room for it, the line that tells of the lines dropped
  // since the last one. Under `mutex`.
  void AddNotice() {
    if (dropped == 0) return;
    const std::string notice = DropNotice(dropped);
    if (Used() + notice.size() + 1 > capacity) return;
    waiting += notice;
    waiting += '\n';
    waitingNotices.emplace_back(waiting.size(), dropped);
    dropped = 0;
  }

  // The lines of `batch` from `from` on could not be written: they are
  // dropped, counted and told later, as lines that found no room. A line cut
  // short counts as not written; a notice lost owes its count again.
  void Lost(const std::string& batch, std::size_t from, const std::vector<std::pair<std::size_t, uint64_t>>& notices) {
    std::size_t lineStart = from == 0 ? std::string::npos : batch.rfind('\n', from - 1);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    uint64_t lines = uint64_t(std::count(batch.begin() + std::ptrdiff_t(lineStart), batch.end(), '\n'));
    for (const auto& notice : notices) {
      if (notice.first <= lineStart) continue;
      --lines;
      dropped += notice.second;
    }
    dropped += lines;
    droppedTotal += lines;
  }

  const int fd;
  const std::size_t capacity;
  std::mutex mutex;
  // The writer waits for lines or the stop; Stop waits for the writer to be
  // done with everything.
  std::condition_variable work;
  std::condition_variable idle;
  std::string waiting;
  std::size_t inFlight = 0;
  // The drop notices in `waiting`: where each ends, and how many lines it
  // tells of. A notice that is lost owes its count again.
  std::vector<std::pair<std::size_t, uint64_t>> waitingNotices;
  // Dropped since the last notice, and in all.
  uint64_t dropped = 0;
  uint64_t droppedTotal = 0;
  bool quit = false;
};

ConsoleBuffer::ConsoleBuffer(int fd, std::size_t capacity) : state(std::make_shared<State>(fd, capacity)) {}

ConsoleBuffer::~ConsoleBuffer() { Stop(std::chrono::milliseconds(0)); }

void ConsoleBuffer::Start() {
  if (writer.joinable()) return;
  writer = std::thread(&ConsoleBuffer::Run, state);
}

bool ConsoleBuffer::Add(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->quit) return false;
    state->AddNotice();
    // While a notice is still owed, later lines go too: none may stand
    // before it.
    if (state->dropped != 0 || state->Used() + line.size() + 1 > state->capacity) {
      ++state->dropped;
      ++state->droppedTotal;
      return false;
    }
    state->waiting += line;
    state->waiting += '\n';
  }
  state->work.notify_one();
  return true;
}

bool ConsoleBuffer::Stop(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> stopping(stopMutex);
  bool done;
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->AddNotice();
    state->work.notify_one();
    done = !writer.joinable() ||
           state->idle.wait_for(lock, timeout, [this] { return state->waiting.empty() && state->inFlight == 0; });
    done = done && state->waiting.empty() && state->inFlight == 0;
    state->quit = true;
  }
  state->work.notify_one();
  if (writer.joinable()) {
    // An idle writer sees `quit` and ends at once; one inside a write ends
    // when the reader takes it, or with the process.
    if (done)
      writer.join();
    else
      writer.detach();
  }
  return done;
}

uint64_t ConsoleBuffer::DroppedLines() const {
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->droppedTotal;
}

std::string ConsoleBuffer::DropNotice(uint64_t count) {
  return "Warning: " + std::to_string(count) + (count == 1 ? " console line was" : " console lines were") +
         " dropped because standard output was not read";
}

// Waits until `fd` takes more bytes. False when the wait was given up: the
// buffer was stopped meanwhile. The writer looks at the stop between slices
// of the wait, so a stop that gives up on the reader ends the thread soon.
bool ConsoleBuffer::WaitForRoom(State& s) {
  for (;;) {
    pollfd p{s.fd, POLLOUT, 0};
    const int n = poll(&p, 1, int(kRoomWaitSlice.count()));
    if (n > 0) return true;  // room, or an error the next write reports
    if (n < 0 && errno != EINTR) return true;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.quit) return false;
  }
}

void ConsoleBuffer::Run(std::shared_ptr<State> s) {
  ThreadRoleScope role(ThreadRole::kConsoleWriter);
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    s->work.wait(lock, [&s] { return s->quit || !s->waiting.empty(); });
    if (s->quit) break;
    std::string out;
    out.swap(s->waiting);
    std::vector<std::pair<std::size_t, uint64_t>> notices;
    notices.swap(s->waitingNotices);
    s->inFlight = out.size();
    lock.unlock();
    std::size_t done = 0;
    bool quit = false;
    while (done < out.size() && !quit) {
      const ssize_t n = write(s->fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // An output opened non-blocking that is full: wait for the reader as
      // a blocking write would.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        quit = !WaitForRoom(*s);
        continue;
      }
      lock.lock();
      if (n > 0) {
        done += std::size_t(n);
        s->inFlight -= std::size_t(n);
        s->AddNotice();
      } else {
        // No reader at all (EPIPE), no descriptor, a full disk: the rest of
        // the batch cannot be written now.
        s->Lost(out, done, notices);
        s->inFlight -= out.size() - done;
        done = out.size();
      }
      quit = s->quit;
      lock.unlock();
    }
    lock.lock();
    if (quit) break;
    if (s->waiting.empty()) s->idle.notify_all();
  }
  s->inFlight = 0;
  s->idle.notify_all();
}
