// The Sylvane message splitter and the two text codecs
// (links/sylvane/SylvaneText.h) on any byte stream.
#include "FuzzSupport.h"
#include "base/Utf8Units.h"
#include "links/sylvane/SylvaneText.h"

#include <string>
#include <vector>

namespace {

std::vector<std::string> FeedInChunks(const uint8_t* data, size_t size, size_t chunk, std::string& partial) {
  SylvaneFramer framer;
  std::vector<std::string> messages;
  for (size_t at = 0; at < size; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    framer.Feed(reinterpret_cast<const char*>(data) + at, n, [&messages](const std::string& m) {
      messages.push_back(m);
      return true;
    });
  }
  partial = framer.Partial();
  return messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the stream is cut into reads.
  const size_t chunk = 1 + data[0] % 64;
  ++data;
  --size;

  std::string wholePartial, cutPartial;
  const std::vector<std::string> whole = FeedInChunks(data, size, size == 0 ? 1 : size, wholePartial);
  const std::vector<std::string> cut = FeedInChunks(data, size, chunk, cutPartial);
  // How the bytes arrive changes nothing, and no message passes the bound.
  if (whole != cut || wholePartial != cutPartial) std::abort();
  for (const std::string& m : whole) {
    if (m.size() > SylvaneFramer::kMessageLimit) std::abort();
  }
  if (wholePartial.size() > SylvaneFramer::kMessageLimit) std::abort();

  std::vector<std::string> messages = whole;
  messages.push_back(wholePartial);
  for (const std::string& m : messages) {
    for (bool utf8 : {false, true}) {
      const std::wstring text = DecodeSylvaneText(m, utf8);
      _sylcommand command(m, utf8);
      if (command.fields.empty()) std::abort();
      std::string encoded;
      const bool ok = EncodeSylvaneText(text, utf8, encoded);
      if (utf8) {
        // Every decoded text can be sent; well-formed UTF-8 comes back as it
        // went.
        std::wstring units;
        if (!ok || (Utf8ToUnits(m, units) && encoded != m)) std::abort();
      } else {
        // Plain ASCII comes back as it went, up to a NUL, which ends it.
        bool ascii = true;
        for (char c : m) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (ascii && (!ok || encoded != m.substr(0, m.find('\0')))) std::abort();
      }
    }
  }
  return 0;
}
