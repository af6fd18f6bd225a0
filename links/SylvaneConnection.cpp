#include "links/SylvaneConnection.h"

#include "app/CZuvApp.h"
#include "app/SylvaneServer.h"
#include "app/UserConfig.h"
#include "engine/CZuvEngine.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <utf8.h>

SylvaneConnection* g_sylvane = nullptr;

namespace {

const char kTerminator = '\x01';

// The line as the server reads it: UTF-8 from UTF-16 units, or plain ASCII.
// False when the text cannot be encoded that way.
bool EncodeLine(const std::wstring& line, bool utf8, std::string& out) {
  out.clear();
  if (!utf8) {
    for (wchar_t c : line) {
      if (c < 0 || c > 0x7F) return false;
      out.push_back(char(c));
    }
    return true;
  }
  std::u16string units;
  units.reserve(line.size());
  for (wchar_t c : line) units.push_back(char16_t(uint32_t(c) & 0xFFFF));
  try {
    utf8::utf16to8(units.begin(), units.end(), std::back_inserter(out));
  } catch (const utf8::exception&) {
    return false;
  }
  return true;
}

}  // namespace

SylvaneConnection::SylvaneConnection()
    : socket(g_ioService), connected(false), self(std::make_shared<SylvaneConnection*>(this)) {}

SylvaneConnection::~SylvaneConnection() {
  self.reset();
  boost::system::error_code ignored;
  socket.close(ignored);
}

void SylvaneConnection::Connect(SylvaneServer* server) {
  if (connected || !server) return;
  std::weak_ptr<SylvaneConnection*> weak = self;
  socket.async_connect(server->tcpEndpoint, [weak](const boost::system::error_code& ec) {
    if (std::shared_ptr<SylvaneConnection*> alive = weak.lock()) (*alive)->OnConnect(ec);
  });
}

void SylvaneConnection::OnConnect(const boost::system::error_code& ec) {
  if (ec) return;
  connected = true;
  if (g_engine) g_engine->OnSylvaneConnected();
}

void SylvaneConnection::Send(const std::wstring& line) { Write(line); }

void SylvaneConnection::Write(const std::wstring& line) {
  // A field holding the terminator would cut the line in two on the
  // server's side: such a line is never sent.
  if (line.find(wchar_t(kTerminator)) != std::wstring::npos) return;
  std::string bytes;
  if (!EncodeLine(line, g_config && g_config->utf8, bytes)) bytes.clear();
  bytes.push_back(kTerminator);
  if (!connected) return;
  boost::system::error_code ec;
  boost::asio::write(socket, boost::asio::buffer(bytes), ec);
  if (ec) {
    // The session is broken; closing the socket makes later writes fail
    // at once instead of blocking.
    boost::system::error_code ignored;
    socket.close(ignored);
  }
}
