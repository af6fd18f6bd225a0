// Small pieces shared by the lab helper programs (tests/*/lab_*.cpp) and the
// frame-path tests: the test console prefixes, hexadecimal frame text, and
// running a piece of work on the I/O thread.
#pragma once

#include "app/CZuvApp.h"

#include <boost/asio/post.hpp>

#include <cstdint>
#include <future>
#include <string>
#include <vector>

namespace lab {

// The test console prefixes of the fake vendor host (tests/fakes/vendor):
// 0A5A01.. Microsoft, 125A04.. Sony, 1A5A09.. Nintendo; the third byte is
// the console type. A server configuration document for ReadServerConfig.
inline const wchar_t* const kConsolePrefixes =
    L"<config>"
    L"<console manufacturer=\"Microsoft\" id=\"Xbox\"><mac>0A5A01</mac></console>"
    L"<console manufacturer=\"Microsoft\" id=\"Xbox 360\"><mac>0A5A02</mac></console>"
    L"<console manufacturer=\"Microsoft\" id=\"Xbox One\"><mac>0A5A03</mac></console>"
    L"<console manufacturer=\"Sony\" id=\"PSP\"><mac>125A04</mac></console>"
    L"<console manufacturer=\"Sony\" id=\"PS Vita\"><mac>125A05</mac></console>"
    L"<console manufacturer=\"Sony\" id=\"Playstation 2\"><mac>125A06</mac></console>"
    L"<console manufacturer=\"Sony\" id=\"Playstation 3\"><mac>125A07</mac></console>"
    L"<console manufacturer=\"Sony\" id=\"Playstation 4\"><mac>125A08</mac></console>"
    L"<console manufacturer=\"Nintendo\" id=\"Gamecube\"><mac>1A5A09</mac></console>"
    L"<console manufacturer=\"Nintendo\" id=\"Switch\"><mac>1A5A0A</mac></console>"
    L"<console manufacturer=\"Nintendo\" id=\"Wii\"><mac>1A5A0B</mac></console>"
    L"<console manufacturer=\"Nintendo\" id=\"Wii U\"><mac>1A5A0C</mac></console>"
    L"</config>";

inline std::string Hex(const uint8_t* data, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

inline std::string Hex(const std::string& bytes) {
  return Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

inline std::vector<uint8_t> Unhex(const std::string& text) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Runs `work` on the I/O thread and waits for it.
template <typename Work>
void OnIoThread(Work work) {
  std::promise<void> done;
  boost::asio::post(g_ioService, [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace lab
