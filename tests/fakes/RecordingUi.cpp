/*
 * Records every send_to_ui; notify_detach sends its line before clearing attached, so `received`
 * still gets it.
 */
#include "fakes/RecordingUi.h"

void RecordingUi::send_to_ui(const std::wstring& line) {
  calls.push_back(line);
  if (attached) received.push_back(line);
}

void RecordingUi::notify_detach() {
  if (!attached) return;
  send_to_ui(L"ZUV_CLIENT_DETACH;");
  attached = false;
}
