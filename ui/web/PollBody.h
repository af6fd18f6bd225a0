// The body of one long-poll answer: the event lines it carries, each
// URL-encoded (UrlEncode) and followed by the byte 0x01, made a slice at a
// time.
//
// An answer may carry megabytes (a database answer of up to 8 MiB), and the
// I/O thread that makes it also carries the tunnel and every other UI: no
// call here looks at more than kSliceBytes of the lines, whatever their
// size. The length is counted first, a slice a call, since the header names
// it; then the connection takes the bytes a slice at a time as it writes
// them, and each line is freed once its bytes are made. So an answer is
// never held in its encoded form, which can be three times the lines.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

class PollBody {
 public:
  static constexpr std::size_t kSliceBytes = 64 * 1024;

  explicit PollBody(std::deque<std::string> lines);

  // The most bytes the body of `line` can take: each byte encoded, and the
  // 0x01 after it.
  static std::size_t MostBytes(const std::string& line) { return 3 * line.size() + 1; }
  // The same for the whole body.
  std::size_t MostLength() const { return mostLength; }

  // Counts the next slice of the lines; true once the length is known (and
  // on every call after that).
  bool Count();
  // The body's length in bytes, once Count has returned true.
  std::size_t Length() const { return length; }
  // Replaces `out` with the next slice of the body, once the length is
  // known; false, with `out` empty, when every byte was made.
  bool NextSlice(std::string& out);

 private:
  std::deque<std::string> lines;
  std::size_t mostLength = 0;
  // The count: the line and the byte in it where it stands.
  std::size_t countLine = 0;
  std::size_t countAt = 0;
  std::size_t length = 0;
  // The byte of the front line the next slice starts at.
  std::size_t madeAt = 0;
};
