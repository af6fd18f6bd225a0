#include "ui/UiAttachment.h"

#include "engine/UiEventSink.h"
#include "ui/web/WebServer.h"

namespace {

const wchar_t kDetachLine[] = L"ZUV_CLIENT_DETACH;";

}  // namespace

UiAttachment::UiAttachment(UiEventSink& ui, WebEventQueue& webQueue)
    : webMode(0), streamMode(0), sessionId(1), attached(kDetached), datagramUi(false), ui(ui), webQueue(webQueue) {}

bool UiAttachment::HeldByDatagramUi(const boost::asio::ip::udp::endpoint& sender) const {
  // Its endpoint stays in uiEndpoint after a web or stream UI took the
  // engine; only the datagram UI that holds the engine has it.
  return attached && !webMode && datagramUi && sender == uiEndpoint;
}

void UiAttachment::Attach(const boost::asio::ip::udp::endpoint& sender, bool fromDatagram) {
  webMode = 0;
  attached = kAttached;
  uiEndpoint = sender;
  datagramUi = fromDatagram;
}

void UiAttachment::TakeOver(const boost::asio::ip::udp::endpoint& sender, bool fromDatagram) {
  if (attached) ui.send_to_ui(kDetachLine);
  uiEndpoint = sender;
  webMode = 0;
  attached = kAttached;
  datagramUi = fromDatagram;
  ++sessionId;
  // The web UI, if it was the one attached, has lost the engine.
  webQueue.clear();
}

void UiAttachment::AttachStream() {
  if (attached) ui.send_to_ui(kDetachLine);
  streamMode = 1;
  attached = kAttached;
  datagramUi = false;
  webMode = 0;
  ++sessionId;
  // The web UI, if it was the one attached, has lost the engine.
  webQueue.clear();
}

void UiAttachment::StreamClosed() {
  if (!streamMode) return;
  streamMode = 0;
  // Only when the stream was the attached UI: a web UI or a datagram UI
  // that took over stays attached.
  if (attached && !webMode && !datagramUi) attached = kDetached;
}

uint32_t UiAttachment::AttachWeb() {
  if (attached && !webMode) ui.send_to_ui(kDetachLine);
  ++sessionId;
  attached = kAttached;
  webMode = 1;
  datagramUi = false;
  webQueue.clear();
  return sessionId;
}

void UiAttachment::Detach() {
  if (!attached) return;
  // A detached web UI's polls are refused: what it was sent is dropped, all
  // but the DETACH line itself, which a waiting poll still carries to it.
  webQueue.clear();
  ui.send_to_ui(kDetachLine);
  attached = kDetached;
}

void UiAttachment::DetachSilently() {
  attached = kDetached;
  // Nothing queued for the page can be polled any more.
  webQueue.clear();
}
