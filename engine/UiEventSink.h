// The operations through which the engine and the links report to the
// attached user interface. The UI command server (_uihandler) implements
// them; while it does not exist yet (the engine starts before it) g_uiHandler
// is null and every caller checks it. Tests put a recording sink in
// g_uiHandler.
//
// Only the virtual operations reach the transports; the others build their
// line and hand it to one of them, so a recording sink sees every line.
#pragma once

#include "base/TextHelpers.h"

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <string>

class UiEventSink {
 public:
  virtual ~UiEventSink();

  // One event line to the attached UI; dropped while none is attached.
  virtual void send_to_ui(const std::wstring& line) = 0;
  // "ZUV_CLIENT_DETACH;" to an attached UI, which is then detached.
  virtual void notify_detach() = 0;
  virtual uint8_t is_attached() = 0;
  // True while the attached UI is the web connector (a browser).
  virtual bool is_web_attached() = 0;

  // One line to `endpoint` whether or not a UI is attached (a reply to the
  // sender of a command). The UI server sends it on the stream instead while
  // a stream UI is connected. This default, for sinks that do not tell
  // endpoints apart, hands the line to send_to_ui.
  virtual void send_to_endpoint(const std::wstring& line, const boost::asio::ip::udp::endpoint& endpoint);
  // An event line of bytes, sent unchanged (no UTF-8 encoding); dropped while
  // no UI is attached. This default widens each byte to one character and
  // hands the line to send_to_ui, as the web transport does.
  virtual void send_narrow(const std::string& line);

  // "ZUV_CLIENT_STATUS;<text>;" with an already localised text.
  void send_status(const std::wstring& text);
  // "ZUV_CLIENT_CHAT;<room>;<user>;<text>;": the room is the engine's
  // current vector, or "General Chat" outside a vector.
  void send_chat(const std::wstring& user, const std::wstring& text);
  // "ZUV_CLIENT_USER_SUB_VECTOR;name;a;b;1|0;c;text;", the numbers as
  // unsigned decimals.
  void send_user_sub_vector(const std::wstring& name, int a, int b, bool flag, int c, const std::wstring& text);

  // Positional (%1%) or printf-style (%s, %d, %u) formats, filled in order;
  // a format that does not fit its arguments is sent as it is.
  template <typename... Args>
  void send_format_to_ui(const std::wstring& format, const Args&... args) {
    send_to_ui(FormatText(format, args...));
  }
  template <typename... Args>
  void send_format_to_endpoint(const std::wstring& format, const boost::asio::ip::udp::endpoint& endpoint,
                               const Args&... args) {
    send_to_endpoint(FormatText(format, args...), endpoint);
  }
  template <typename... Args>
  void send_narrow_format(const std::string& format, const Args&... args) {
    send_narrow(FormatText(format, args...));
  }
};

extern UiEventSink* g_uiHandler;
