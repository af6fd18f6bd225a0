// The Sylvane message line: bytes ended by the terminator 0x01 (no length,
// no escape), text in UTF-8 (UserConfig::utf8) or else in plain ASCII with
// bytes read as ISO 8859-1, fields separated by ';' with empty fields kept.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

constexpr char kSylvaneTerminator = '\x01';

// Bytes of one message (without its terminator) as wide text.
// UTF-8 mode: UTF-16 code units, one per wide character; bytes that are not
// well-formed UTF-8 are widened one by one, as in the other mode.
// Otherwise: a message of ASCII bytes is taken up to its first NUL byte; a
// message holding any byte of 0x80 or more is widened byte by byte, whole.
std::wstring DecodeSylvaneText(const std::string& bytes, bool utf8);

// The bytes of one line (without its terminator). UTF-8 mode: each wide
// character is a UTF-16 unit (a lone surrogate becomes U+FFFD). Otherwise
// ASCII up to the first NUL character; false when a character above 0x7F
// comes before it (the caller then sends an empty message).
bool EncodeSylvaneText(const std::wstring& text, bool utf8, std::string& out);

// Cuts at every ';'; empty fields are kept and there is always field 0.
std::vector<std::wstring> SplitSylvaneFields(const std::wstring& text);

// One received message: the decoded text split into fields (field 0 the
// code).
class _sylcommand {
 public:
  _sylcommand(const std::string& bytes, bool utf8);
  explicit _sylcommand(std::vector<std::wstring> fields);

  std::vector<std::wstring> fields;
};

// Cuts a byte stream into messages at each 0x01. A message longer than
// kMessageLimit bytes is dropped: its bytes are discarded up to the next
// terminator and the stream goes on with the message after it.
class SylvaneFramer {
 public:
  static constexpr std::size_t kMessageLimit = 64 * 1024;

  // Hands every message completed by these bytes, in order, to
  // `onMessage(const std::string&)`, which returns false to stop (the bytes
  // after that message are not looked at). Returns false when stopped.
  template <typename OnMessage>
  bool Feed(const char* data, std::size_t n, OnMessage&& onMessage) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (data[i] != kSylvaneTerminator) continue;
      bool complete = !discarding && Append(data + start, i - start);
      start = i + 1;
      discarding = false;
      if (complete) {
        std::string message;
        message.swap(partial);
        if (!onMessage(message)) return false;
      }
      partial.clear();
    }
    if (start < n && !discarding && !Append(data + start, n - start)) discarding = true;
    return true;
  }

  // The bytes of the message not yet ended.
  const std::string& Partial() const { return partial; }

 private:
  // False, and the partial message dropped, when it would grow beyond the
  // limit.
  bool Append(const char* data, std::size_t n) {
    if (partial.size() + n > kMessageLimit) {
      partial.clear();
      partial.shrink_to_fit();
      return false;
    }
    partial.append(data, n);
    return true;
  }

  std::string partial;
  bool discarding = false;
};
