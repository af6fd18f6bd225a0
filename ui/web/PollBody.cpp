/*
 * Builds a long-poll body in bounded steps. Count walks the lines to learn the encoded length,
 * then NextSlice encodes the lines and drops each one once it is made. Each keeps its own
 * position.
 */
#include "ui/web/PollBody.h"

#include "base/TextHelpers.h"

#include <algorithm>
#include <string_view>
#include <utility>

PollBody::PollBody(std::deque<std::string> taken) : lines(std::move(taken)) {
  for (const std::string& line : lines) mostLength += MostBytes(line);
}

bool PollBody::Count() {
  std::size_t left = kSliceBytes;
  while (countLine < lines.size() && left > 0) {
    const std::string_view line = lines[countLine];
    // A 100 KiB line takes two calls, 64 KiB and then 36 KiB; its 0x01 is counted only when the
    // line ends.
    const std::size_t n = std::min(left, line.size() - countAt);
    length += UrlEncodedLength(line.substr(countAt, n));
    countAt += n;
    left -= n;
    if (countAt == line.size()) {
      ++length;
      ++countLine;
      countAt = 0;
    }
  }
  return countLine == lines.size();
}

bool PollBody::NextSlice(std::string& out) {
  out.clear();
  std::size_t left = kSliceBytes;
  // Each slice reads at most kSliceBytes of input but may output up to three times that.
  while (!lines.empty() && left > 0) {
    const std::string_view line = lines.front();
    const std::size_t n = std::min(left, line.size() - madeAt);
    AppendUrlEncoded(out, line.substr(madeAt, n));
    madeAt += n;
    left -= n;
    if (madeAt == line.size()) {
      out.push_back('\x01');
      lines.pop_front();
      madeAt = 0;
    }
  }
  return !out.empty();
}
