#include "base/ConsoleBuffer.h"

#include <unistd.h>
#include <cerrno>
#include <condition_variable>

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
    dropped = 0;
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

void ConsoleBuffer::Run(std::shared_ptr<State> s) {
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    s->work.wait(lock, [&s] { return s->quit || !s->waiting.empty(); });
    if (s->quit) break;
    std::string out;
    out.swap(s->waiting);
    s->inFlight = out.size();
    lock.unlock();
    std::size_t done = 0;
    bool quit = false;
    while (done < out.size() && !quit) {
      const ssize_t n = write(s->fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // No reader at all (EPIPE) or no descriptor: what is left cannot be
      // written anywhere.
      const std::size_t step = n > 0 ? std::size_t(n) : out.size() - done;
      done += step;
      lock.lock();
      s->inFlight -= step;
      s->AddNotice();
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
