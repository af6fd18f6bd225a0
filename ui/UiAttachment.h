// The one UI attached to the engine, if any, and every change of it: the
// datagram ATTACH and TAKEOVER, a stream UI's connect and close, the web
// UI's attach, and the detaches (DETACH, LOGOUT, the engine's notify_detach,
// the web UI's own detach and its watch). The UI command server owns one;
// every path changes the attachment through these operations, which send
// the displaced UI its "ZUV_CLIENT_DETACH;" and empty the web queue where
// the change asks for it. The new UI's greeting ("ZUV_CLIENT_ATTACH;") and
// the console lines are its transport's.
//
// Where the events of the attached UI go follows from three flags, in this
// order: `attached` 0, nowhere; `webMode` 1, the web queue; `streamMode` 1,
// the stream; otherwise a datagram to `uiEndpoint`. The flags are
// independent: a web attach sets `webMode` without clearing `streamMode`,
// and a detach clears neither.
//
// The fields are read by the UI server, the web routes and the command
// handlers, and written only by the operations below (tests set them to
// stage a state). Everything runs on the I/O thread, as the UI server's
// entry points check (base/ThreadCheck.h).
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstdint>

class UiEventSink;
class WebEventQueue;

class UiAttachment {
 public:
  // `ui`: where the DETACH line to a displaced UI is sent (the UI server's
  // send_to_ui, which reads these flags); `webQueue`: the web UI's event
  // queue.
  UiAttachment(UiEventSink& ui, WebEventQueue& webQueue);
  UiAttachment(const UiAttachment&) = delete;
  UiAttachment& operator=(const UiAttachment&) = delete;

  // The datagram UI at `sender` holds the engine (neither a stream nor the
  // web UI took it since it attached).
  bool HeldByDatagramUi(const boost::asio::ip::udp::endpoint& sender) const;

  // ATTACH while nothing is attached: the UI at `sender` (a datagram UI when
  // `fromDatagram`) is attached; the session stays.
  void Attach(const boost::asio::ip::udp::endpoint& sender, bool fromDatagram);
  // A TAKEOVER that acts: the UI attached so far is sent DETACH, the sender
  // is attached with a new session, and the web UI's queue is emptied.
  void TakeOver(const boost::asio::ip::udp::endpoint& sender, bool fromDatagram);
  // A stream UI connected: as TakeOver, for the stream.
  void AttachStream();
  // The stream UI's connection ended: stream mode ends, and the attachment
  // with it when the stream was the attached UI.
  void StreamClosed();
  // The web UI attaches: a UI of another kind is sent DETACH; a new
  // session, whose number is returned; the queue is emptied.
  uint32_t AttachWeb();
  // DETACH, LOGOUT and the engine's notify_detach: the attached UI is sent
  // DETACH and detached. A web UI keeps only that line in its queue, for
  // the poll that waits.
  void Detach();
  // The web UI's own detach, and a web UI that stopped polling: detached
  // without a line, its queue emptied.
  void DetachSilently();

  uint8_t webMode;
  uint8_t streamMode;
  // 1 at the start; +1 on every stream connect, every TAKEOVER that acts
  // and every web attach.
  uint32_t sessionId;
  // kAttached while a UI holds the engine, else kDetached.
  static constexpr uint8_t kDetached = 0;
  static constexpr uint8_t kAttached = 1;
  uint8_t attached;
  // The current attachment was made by a datagram ATTACH or TAKEOVER.
  bool datagramUi;
  // The attached datagram UI's endpoint; all-zero until the first ATTACH
  // or TAKEOVER. Kept when a stream or web UI takes the engine.
  boost::asio::ip::udp::endpoint uiEndpoint;

 private:
  UiEventSink& ui;
  WebEventQueue& webQueue;
};
