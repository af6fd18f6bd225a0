// The engine's state changes that the Sylvane session, the peer socket and
// the UI report: the login, the chat room, the vector, the user's settings
// and the traffic counters. The callers send the lines that go with them.
#include "engine/CZuvEngine.h"

#include "base/TextHelpers.h"

namespace {

// The user's own vector is named "<anything>/<user name>".
bool IsOwnVector(const std::wstring& vector, const std::wstring& user) {
  std::wstring suffix = L"/" + user;
  return vector.size() >= suffix.size() && vector.compare(vector.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

void CZuvEngine::OnLoginAccepted(const std::wstring& user) {
  userName = user;
  attached = kAttached;
}

void CZuvEngine::OnServerSynced(const std::wstring& serverName) { syncedServerName = serverName; }

void CZuvEngine::SetAdminPrivileges(const std::wstring& privileges) { adminPrivileges = privileges; }

void CZuvEngine::SetModeratorPrivileges(const std::wstring& privileges) { moderatorPrivileges = privileges; }

void CZuvEngine::SetCredentials(const std::wstring& user, const std::wstring& newPassword) {
  userName = user;
  password = newPassword;
}

void CZuvEngine::SetSessionKey(const std::wstring& key) { sessionKey = key; }

void CZuvEngine::NoteClientKeyFileReported() { clientKeyFileReported = true; }

void CZuvEngine::EnterChatRoom(const std::wstring& room) {
  awaitMeshGreeting = 1;
  savedMeshChat.clear();
  chatMembers.clear();
  chatRoom = room;
}

void CZuvEngine::OnChatLine(const std::wstring& room, const std::wstring& sender, const std::wstring& text) {
  // Only the first line after the chat opened can be the mesh's greeting,
  // which is kept for a UI that attaches later.
  if (awaitMeshGreeting && sender == L"Zuv Sylvane Mesh") {
    savedMeshChat = FormatText(std::wstring(L"ZUV_CLIENT_CHAT;%1%;%2%;%3%;"), room, sender, text);
  }
  awaitMeshGreeting = 0;
}

void CZuvEngine::OnVectorEntered(const std::wstring& vector, const std::wstring& uiText, int32_t routing) {
  ClearArenaPeers();
  // The frame path holds captured console frames back for a moment after
  // this, while the new vector's peers arrive.
  vectorEnteredAt = Now();
  currentVector = vector;
  vectorEvent = FormatText(std::wstring(L"ZUV_CLIENT_VECTOR;%1%;%2%;"), vector, uiText);
  routingMode = routing;
  arenaStatus = IsOwnVector(vector, userName) ? 2 : 1;
}

std::shared_ptr<CZuvArenaItem> CZuvEngine::OnUserJoinsVector(const std::wstring& name, const std::wstring& address,
                                                             uint16_t port) {
  return AddArenaPeer(name, address, port);
}

void CZuvEngine::OnUserLeavesVector(const std::wstring& name) { RemoveArenaPeer(name); }

void CZuvEngine::SetArenaStatus(int32_t status, int32_t status2) {
  arenaStatus = status;
  arenaStatus2 = status2;
}

void CZuvEngine::NoteUserActivity() { lastActivity = Now(); }

void CZuvEngine::EnableDebugMode() { debugMode = 1; }

void CZuvEngine::SetGcnCast(int32_t setting) { gcnCastSetting = setting; }

void CZuvEngine::ClearInviteBacklog() { inviteBacklog.clear(); }

void CZuvEngine::CountSylvaneBytesIn(const std::wstring& code, uint32_t bytes) {
  if (!code.empty() && code[0] == L'A')
    sylvaneChatBytesIn += bytes;
  else
    sylvaneBytesIn += bytes;
}

void CZuvEngine::MarkReachable() { reachability = L"Yes"; }
