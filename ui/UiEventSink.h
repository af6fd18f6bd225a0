// The operations through which the engine and the links report to the
// attached user interface. The UI command server implements them; while it
// does not exist yet (the engine starts before it) g_uiHandler is null and
// every caller checks it. Tests put a recording sink in g_uiHandler.
#pragma once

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

  // "ZUV_CLIENT_STATUS;<text>;" with an already localised text.
  void send_status(const std::wstring& text);
};

extern UiEventSink* g_uiHandler;
