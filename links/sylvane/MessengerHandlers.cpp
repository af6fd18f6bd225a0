// Sylvane messenger messages: the contact list and its changes, the
// presence notices that contacts' engines deliver to each other through the
// server, friend requests and blocks, private messages and invitations.
#include "base/EventText.h"
#include "engine/CZuvEngine.h"
#include "links/SylvaneConnection.h"
#include "links/sylvane/HandlerSupport.h"

namespace {

// A field of a private message or invitation as the 8-bit text of its event
// line (NarrowEventText).
std::string NarrowField(const std::wstring& text) { return NarrowEventText(text); }

// The game channel's marker in place of the user of a "7" notice.
const wchar_t kGameChannel[] = L"**GAMECHANNEL";

uint16_t PortField(const std::wstring& text) { return uint16_t(ToInt(text, 0)); }

// The friend and block notices: one event naming the user in f1.
void FriendEvent(const _sylcommand& command, const wchar_t* format) {
  if (!HasFields(command, 3)) return;
  UiEvent(format, command.fields[1]);
}

}  // namespace

// ~: the contact list: f1 onwards the names. An empty list (no name at all)
// keeps the list stored the last time.
void SylvaneConnection::OnContactList(const std::shared_ptr<_sylcommand>& command) {
  if (!g_engine) return;
  CZuvEngine& engine = *g_engine;
  engine.ClearContacts();
  const std::vector<std::wstring>& f = command->fields;
  for (std::size_t i = 1; i < f.size(); ++i) {
    if (!f[i].empty()) engine.AddContact(f[i]);
  }
  if (engine.contacts.empty()) {
    for (const std::wstring& name : SplitSylvaneFields(engine.ReadPersistValue(engine.userName, L"CONTACTS"))) {
      if (!name.empty()) engine.AddContact(name);
    }
  }
  engine.SaveContacts();
  if (g_uiHandler) g_uiHandler->send_to_ui(L"ZUV_CLIENT_CONNECTED_MESSENGER;");
  UiStatus("ID_STATUS_ONLINE");
}

// /: a contact was added; f1 the name.
void SylvaneConnection::OnContactAdded(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 2) || !g_engine) return;
  const std::wstring& name = command->fields[1];
  if (name.empty()) return;
  // A refused name changes nothing, so the file is not written again.
  if (!g_engine->AddContact(name)) return;
  g_engine->SaveContacts();
}

// |: a contact was removed; f1 the name. That user's engine hears that this
// user is offline for it.
void SylvaneConnection::OnContactRemoved(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 2) || !g_engine) return;
  const std::wstring& name = command->fields[1];
  if (name.empty()) return;
  g_engine->AnnouncePresence(name, L"8");
  g_engine->RemoveContact(name);
  g_engine->SaveContacts();
}

// 6: a contact is online: f1 the user, f2 the address and f3 the UDP port of
// its engine. Answered with "7" so the contact learns this engine too.
void SylvaneConnection::OnContactOnline(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 4) || !g_engine) return;
  const std::vector<std::wstring>& f = command->fields;
  if (!g_engine->FindContact(f[1])) return;
  g_engine->AnnouncePresence(f[1], L"7");
  g_engine->SetContactOnline(f[1], f[2], PortField(f[3]));
}

// 7: a contact answered "6" (f1 the user, f2 the address, f3 the port), or a
// game-channel text (f1 the marker, f2 the sending user, f3 the text).
void SylvaneConnection::OnContactReply(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 4) || !g_engine) return;
  const std::vector<std::wstring>& f = command->fields;
  if (f[1] == kGameChannel) {
    UiEvent(L"ZUV_CLIENT_GAMECHANNEL;%1%;%2%;", f[2], f[3]);
    return;
  }
  if (g_engine->FindContact(f[1])) g_engine->SetContactOnline(f[1], f[2], PortField(f[3]));
}

// 8: a contact went offline for this user; f1 the user.
void SylvaneConnection::OnContactOffline(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 2) || !g_engine) return;
  if (g_engine->FindContact(command->fields[1])) g_engine->SetContactOffline(command->fields[1]);
}

// SYL_PM: a private message: f1 the sender, f2 the text, f3 (optional) a
// further value that only the kept line carries.
void SylvaneConnection::OnPrivateMessage(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 3) || !g_engine) return;
  const std::vector<std::wstring>& f = command->fields;
  std::string sender = NarrowField(f[1]), text = NarrowField(f[2]);
  std::string live = FormatText(std::string("ZUV_CLIENT_PM;%1%;%2%;"), sender, text);
  std::string kept = "ZUV_CLIENT_PM_BACKLOG;" + sender + ";" + text + ";";
  if (f.size() >= 4) kept += NarrowField(f[3]) + ";";
  g_engine->DeliverOrKeep(live, kept);
}

// SYL_INVITE: an invitation: f1 the sender, then up to three values (f2, f3
// and f4; a missing f3 is passed on empty, a missing f4 left out).
void SylvaneConnection::OnInvite(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 3) || !g_engine) return;
  const std::vector<std::wstring>& f = command->fields;
  std::string values =
      NarrowField(f[1]) + ";" + NarrowField(f[2]) + ";" + (f.size() >= 4 ? NarrowField(f[3]) : std::string()) + ";";
  if (f.size() >= 5) values += NarrowField(f[4]) + ";";
  g_engine->DeliverOrKeep("ZUV_CLIENT_INVITE;" + values, "ZUV_CLIENT_INVITE_BACKLOG;" + values);
}

void SylvaneConnection::OnFriendReqSent(const std::shared_ptr<_sylcommand>& command) {
  FriendEvent(*command, L"ZUV_CLIENT_FRIEND_REQ_SENT;%1%;");
}

void SylvaneConnection::OnFriendReqAccepted(const std::shared_ptr<_sylcommand>& command) {
  FriendEvent(*command, L"ZUV_CLIENT_FRIEND_REQ_ACCEPTED;%1%;");
}

void SylvaneConnection::OnFriendReqCancelled(const std::shared_ptr<_sylcommand>& command) {
  FriendEvent(*command, L"ZUV_CLIENT_FRIEND_REQ_CANCELLED;%1%;");
}

void SylvaneConnection::OnFriendReqIgnored(const std::shared_ptr<_sylcommand>& command) {
  FriendEvent(*command, L"ZUV_CLIENT_FRIEND_REQ_IGNORED;%1%;");
}

void SylvaneConnection::OnFriendRemoved(const std::shared_ptr<_sylcommand>& command) {
  FriendEvent(*command, L"ZUV_CLIENT_FRIEND_REMOVED;%1%;");
}

void SylvaneConnection::OnUserBlocked(const std::shared_ptr<_sylcommand>& command) {
  FriendEvent(*command, L"ZUV_CLIENT_USER_BLOCKED;%1%;");
}

void SylvaneConnection::OnUserUnblocked(const std::shared_ptr<_sylcommand>& command) {
  FriendEvent(*command, L"ZUV_CLIENT_USER_UNBLOCKED;%1%;");
}

// The three lists are taken and ignored: nothing in the engine keeps them.
void SylvaneConnection::OnPendingFriendReqList(const std::shared_ptr<_sylcommand>&) {}
void SylvaneConnection::OnIgnoredFriendReqList(const std::shared_ptr<_sylcommand>&) {}
void SylvaneConnection::OnBlockedUserList(const std::shared_ptr<_sylcommand>&) {}
