// The text messages between engines on the peer socket: contact and vector
// pings with their replies, private messages, invitations and the vector
// keepalive. Every handler runs on the I/O thread with the datagram still in
// the receive slot; fields are split only where they are read.
//
// A ping is answered to whoever sent it. A reply counts only from the
// endpoint of a contact or vector peer with a ping outstanding. Private
// messages, invitations and keepalives name their sender in field 1; they
// are taken only from the endpoint of the contact (P, }) or vector peer ($,
// ^) of that name, so that no one can speak for another user.
//
// A text field of a datagram passes through EventText before it reaches an
// event or a record that a later event shows: a 0x01 in it would end the web
// UI's record there and let the peer write events of its own.
#include "app/CZuvApp.h"
#include "base/EventText.h"
#include "base/TextHelpers.h"
#include "engine/CZuvEngine.h"
#include "engine/PeerMessage.h"
#include "engine/PeerTable.h"
#include "engine/UiEventSink.h"
#include "links/_p2p.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace {

std::wstring Version() { return g_app ? g_app->version : std::wstring(); }

// The most of the current vector's name that a contact ping reply carries.
const std::size_t kPingReplyVectorBytes = 255;

// A user name as its engine writes it into a datagram: each character cut
// to 8 bits. Names are compared in that form, so that a name beyond
// ISO 8859-1 still matches what its own engine sends.
bool SameName(const std::wstring& recordName, const std::string& field) { return ToNarrow(recordName) == field; }

// The record of `table` that may speak as `name` from `from`.
template <typename Record>
std::shared_ptr<Record> Speaker(const PeerTable<Record>& table, const boost::asio::ip::udp::endpoint& from,
                                const std::string& name) {
  for (const auto& entry : table) {
    if (entry.second->endpoint == from && SameName(entry.second->name, name)) return entry.second;
  }
  return nullptr;
}

// A number field as the peer's status values are read: its leading decimal
// digits, held within 32 bits.
int32_t LeadingNumber(const std::string& text) { return LeadingInt(text.data(), text.data() + text.size()); }

// Whole milliseconds of an outstanding ping's round trip, within 32 bits.
int32_t RoundTripMs(SteadyTime sent, SteadyTime replied) {
  long long ms = ElapsedMs(sent, replied);
  if (ms < 0) return 0;
  if (ms > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(ms);
}

// The steps every ping reply shares. A reply counts only from a record's
// endpoint (`record` is the record found there, or null), with at least
// `minFields` fields and while a ping of that record is outstanding. Then
// `apply` (record, fields, now, round trip in ms) stores and reports what
// the reply says, and the ping is no longer outstanding.
template <typename Record, typename Apply>
void TakePingReply(const std::shared_ptr<Record>& record, PeerMessage* message, std::size_t minFields, Apply apply) {
  if (!record) return;
  message->SplitFields();
  if (message->fields.size() < minFields) return;
  // A reply to no ping (a repeated or unasked one) has no round trip.
  if (!record->pingSentAt) return;

  const SteadyTime now = g_engine->Now();
  record->pingReplyAt = now;
  apply(*record, message->fields, now, RoundTripMs(*record->pingSentAt, now));
  record->pingSentAt.reset();
  record->pingReplyAt.reset();
}

// A contact's ping reply: field 1 the vector it is in, 2 a text, 3 its
// version. The UI hears of it when the vector changed.
void ApplyContactPong(CZuvMessengerItem& contact, const std::vector<std::string>& f, SteadyTime now,
                      int32_t roundTrip) {
  contact.lastSeen = now;
  const std::string replyText = f.size() >= 3 ? EventText(f[2]) : std::string();

  const std::string vectorText = EventText(f[1]);
  const std::wstring vector = ToWide(vectorText);
  if (contact.vector != vector) {
    contact.vector = vector;
    if (g_uiHandler) {
      if (f.size() < 5) {
        g_uiHandler->send_narrow_format(std::string("ZUV_CLIENT_CONTACT_PING;%1%;%2%;%3%;%4%;"), ToNarrow(contact.name),
                                        vectorText, roundTrip, replyText);
      } else {
        g_uiHandler->send_narrow_format(std::string("ZUV_CLIENT_CONTACT_PING;%1%;%2%;%3%;%4%;%5%;"),
                                        ToNarrow(contact.name), vectorText, roundTrip, replyText, EventText(f[3]));
      }
    }
  }
  contact.distance = static_cast<int32_t>(roundTrip / 15.0) + 3;
}

// A vector peer's ping reply: fields 1 and 2 its status numbers, 3 a text,
// 4 its version.
void ApplyArenaPong(CZuvArenaItem& peer, const std::vector<std::string>& f, SteadyTime now, int32_t roundTrip) {
  peer.lastPingReply = now;
  peer.peerStatus = LeadingNumber(f[1]);
  peer.pingMs = roundTrip;
  peer.peerStatus2 = LeadingNumber(f[2]);
  peer.peerText = f.size() == 3 ? std::wstring() : ToWide(EventText(f[3]));
  peer.gcnCast = g_engine->gcnCastSetting == -1 ? -1 : static_cast<int32_t>(roundTrip / 10.0);

  if (g_uiHandler) {
    if (f.size() < 6) {
      g_uiHandler->send_format_to_ui(std::wstring(L"ZUV_CLIENT_ARENA_PING;%s;%d;%d;%d;%s;"), peer.name, peer.pingMs,
                                     peer.peerStatus, peer.peerStatus2, peer.peerText);
    } else {
      g_uiHandler->send_format_to_ui(std::wstring(L"ZUV_CLIENT_ARENA_PING;%s;%d;%d;%d;%s;%s;"), peer.name, peer.pingMs,
                                     peer.peerStatus, peer.peerStatus2, peer.peerText, ToWide(EventText(f[4])));
    }
  }
}

}  // namespace

void _p2p::on_contact_ping(PeerMessage* message) {
  if (!g_engine) return;
  g_engine->MarkReachable();
  // Anyone may ping: the answer carries at most the vector name's first
  // kPingReplyVectorBytes bytes, so a small ping never draws a big reply.
  const std::string vector = ToNarrow(g_engine->currentVector).substr(0, kPingReplyVectorBytes);
  const std::string reply =
      FormatText(std::string("2;%1%;%2%;%3%;"), vector, ToNarrow(g_engine->pingReplyText), ToNarrow(Version()));
  send_to_peer(message->from, reply.data(), uint32_t(reply.size()));
}

void _p2p::on_arena_ping(PeerMessage* message) {
  if (!g_engine) return;
  g_engine->MarkReachable();
  const int32_t status =
      g_engine->arenaStatus == 2 || g_engine->arenaStatus == 3 ? g_engine->arenaStatus : g_engine->lanTrafficFlag;
  const std::string reply = ToNarrow(
      FormatText(std::wstring(L"4;%d;%d;%s;%s;"), status, g_engine->arenaStatus2, g_engine->pingReplyText, Version()));
  send_to_peer(message->from, reply.data(), uint32_t(reply.size()));
}

// A contact's answer to our ping: its round trip and the vector it is in.
void _p2p::on_contact_pong(PeerMessage* message) {
  if (g_engine) TakePingReply(g_engine->FindContactByEndpoint(message->from), message, 2, ApplyContactPong);
}

// A vector peer's answer to our ping: its round trip and its status.
void _p2p::on_arena_pong(PeerMessage* message) {
  if (g_engine) TakePingReply(g_engine->FindArenaPeerByEndpoint(message->from), message, 3, ApplyArenaPong);
}

// A contact's private message, sent to us directly. Only an attached UI
// sees it; the copy that comes through the server is the one kept for a UI
// that attaches later.
void _p2p::on_private_message(PeerMessage* message) {
  if (!g_engine) return;
  message->SplitFields();
  const std::vector<std::string>& f = message->fields;
  if (f.size() < 3 || !Speaker(g_engine->contacts, message->from, f[1])) return;
  if (g_uiHandler) {
    g_uiHandler->send_narrow_format(std::string("ZUV_CLIENT_PM;%1%;%2%;"), EventText(f[1]), EventText(f[2]));
  }
}

// A vector peer's private message.
void _p2p::on_arena_private_message(PeerMessage* message) {
  if (!g_engine) return;
  message->SplitFields();
  const std::vector<std::string>& f = message->fields;
  if (f.size() < 3 || !Speaker(g_engine->arenaPeers, message->from, f[1])) return;
  if (g_uiHandler) {
    g_uiHandler->send_narrow_format(std::string("ZUV_CLIENT_ARENA_PM;%1%;%2%"), EventText(f[1]), EventText(f[2]));
  }
}

// A contact's invitation: to the attached UI, or kept until a UI asks for
// the session state. Field 1 is the sender, then up to three values; the
// third is empty when the datagram has no field 3.
void _p2p::on_invite(PeerMessage* message) {
  if (!g_engine) return;
  message->SplitFields();
  const std::vector<std::string>& f = message->fields;
  if (f.size() < 3 || !Speaker(g_engine->contacts, message->from, f[1])) return;
  std::string values =
      EventText(f[1]) + ";" + EventText(f[2]) + ";" + (f.size() >= 4 ? EventText(f[3]) : std::string()) + ";";
  if (f.size() >= 5) values += EventText(f[4]) + ";";
  g_engine->DeliverOrKeep("ZUV_CLIENT_INVITE;" + values, "ZUV_CLIENT_INVITE_BACKLOG;" + values);
}

// In a host-managed vector a peer says it still streams to us; its unicast
// mark is held 10 seconds ahead.
void _p2p::on_arena_keepalive(PeerMessage* message) {
  if (!g_engine) return;
  message->SplitFields();
  const std::vector<std::string>& f = message->fields;
  if (f.size() < 2) return;
  if (g_engine->currentVector.empty() || g_engine->routingMode != 5) return;
  if (std::shared_ptr<CZuvArenaItem> peer = Speaker(g_engine->arenaPeers, message->from, f[1])) {
    peer->lastUnicastRx = g_engine->Now() + std::chrono::seconds(10);
  }
}
