// A UI event sink that behaves like the UI server towards the engine (events
// reach an attached UI only; notify_detach detaches) and records what the
// attached UI received and every call made.
#pragma once

#include "engine/UiEventSink.h"

#include <string>
#include <vector>

class RecordingUi : public UiEventSink {
 public:
  void send_to_ui(const std::wstring& line) override;
  void notify_detach() override;
  uint8_t is_attached() override { return attached ? 1 : 0; }
  bool is_web_attached() override { return attached && webMode; }

  bool attached = false;
  bool webMode = false;
  std::vector<std::wstring> received;  // lines the attached UI got
  std::vector<std::wstring> calls;     // every send_to_ui, attached or not
};
