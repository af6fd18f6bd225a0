// Console lines on their way to a file descriptor (standard output), through
// a bounded buffer that a thread of its own writes out (the console writer,
// base/ThreadCheck.h).
//
// Adding a line never waits for the reader: a reader that stops reading (a
// full pipe, a stalled terminal or log collector) must not stop the thread
// that reports something. While the buffer is full, further lines are
// dropped and counted; once there is room again, one line says how many
// were dropped, in the place where they would have stood. Everything else
// goes out as it was added, in order, each line as soon as the writer gets
// to it (no buffering behind the descriptor).
//
// The writer waits for the reader however the descriptor was opened: where a
// write would block on an output opened non-blocking (a pipe's flag is
// shared by both ends, so whoever made it decides), it polls until there is
// room. Lines that cannot be written at all (no reader any more, a full
// disk) are dropped and counted with those that found no room.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class ConsoleBuffer {
 public:
  // Bytes of lines waiting or being written, their line ends included.
  static constexpr std::size_t kCapacity = 1024 * 1024;

  explicit ConsoleBuffer(int fd, std::size_t capacity = kCapacity);
  // Stops the writer without waiting for the reader.
  ~ConsoleBuffer();
  ConsoleBuffer(const ConsoleBuffer&) = delete;
  ConsoleBuffer& operator=(const ConsoleBuffer&) = delete;

  // Starts the writer thread; lines added before go out first.
  void Start();
  // Adds `line` and a line end. False when the line was dropped: the buffer
  // is full, or the writer was stopped.
  bool Add(const std::string& line);
  // Writes what is buffered, waiting at most `timeout` for the reader, and
  // stops the writer; lines added later are not written. True when
  // everything was written. A writer that still waits for the reader is
  // left to the end of the process.
  bool Stop(std::chrono::milliseconds timeout);

  // Lines dropped since the buffer was made.
  uint64_t DroppedLines() const;

  // The line that tells of `count` dropped lines.
  static std::string DropNotice(uint64_t count);

 private:
  struct State;
  static void Run(std::shared_ptr<State> state);
  static bool WaitForRoom(State& state);
  // How often a writer that waits for room on a non-blocking output looks
  // whether the buffer was stopped.
  static constexpr std::chrono::milliseconds kRoomWaitSlice{100};

  // Shared with the writer thread, which may outlive this object when it is
  // stuck in a write to a reader that never reads.
  std::shared_ptr<State> state;
  std::thread writer;
  // Two threads may end the process at once (an orderly stop and a fatal
  // error): one Stop at a time.
  std::mutex stopMutex;
};
