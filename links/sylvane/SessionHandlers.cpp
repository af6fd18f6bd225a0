// Sylvane messages about the session itself: the login's outcome,
// privileges, profiles and other per-user answers, the server's keepalive
// and its synchronisation notice.
#include "app/UserConfig.h"
#include "base/Console.h"
#include "engine/CZuvEngine.h"
#include "links/SylvaneConnection.h"
#include "links/sylvane/HandlerSupport.h"

// r: admin privileges.
void SylvaneConnection::OnAdminPrivileges(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 2) || !g_engine) return;
  const std::vector<std::wstring>& f = command->fields;
  g_engine->SetAdminPrivileges(f[1]);
  UiEvent(L"ZUV_CLIENT_ADMIN_PRIVILEGES;%1%;", f[1]);
}

// ]: an application-specific answer, passed to the UI.
void SylvaneConnection::OnAppSpecific(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 3)) return;
  const std::vector<std::wstring>& f = command->fields;
  UiEvent(L"ZUV_CLIENT_APP_SPECIFIC;%1%;%2%;", f[1], f[2]);
}

// ?: the server refused the login.
void SylvaneConnection::OnAuthFailed(const std::shared_ptr<_sylcommand>&) {
  OnLoginAnswered(false);
  UiStatus("ID_STATUS_AUTH_FAILED");
  if (g_uiHandler) g_uiHandler->send_to_ui(L"ZUV_CLIENT_AUTHENTICATION_FAILED;");
}

// #: the login is accepted: f1 the user's name as the server spells it, f2
// the login hash.
void SylvaneConnection::OnLoginData(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 3) || !g_engine) return;
  const std::vector<std::wstring>& f = command->fields;
  CZuvEngine& engine = *g_engine;
  engine.OnLoginAccepted(f[1]);

  UiEvent(L"ZUV_CLIENT_USER_DATA;%1%;", engine.userName);
  UiEvent(L"ZUV_CLIENT_CODEPAGE;%1%;", g_config ? g_config->codepage : 0);
  UiEvent(L"ZUV_CLIENT_SESSION_KEY;%1%;", engine.sessionKey);

  engine.WritePersistValue(engine.userName, L"HASH", f[2]);
  // The answer, the contact list, comes as "~".
  engine.RequestContacts();
  for (uint64_t mac : engine.localConsoles)
    Send(FormatText(std::wstring(L"ZUV_LOCAL_CONSOLE;%1%;"), FormatMacKey(mac)));

  if (g_config && g_config->autoOpenChat) {
    // The general chat opens by itself; its first line from the mesh is
    // kept for a UI that attaches later.
    engine.EnterChatRoom(L"General Chat");
    if (g_uiHandler) g_uiHandler->send_to_ui(L"ZUV_CLIENT_CHATMODE;General Chat;");
    Send(L"ZUV_CHATMODE;General Chat;");
  }
}

// &: a user's avatar.
void SylvaneConnection::OnAvatar(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 3)) return;
  const std::vector<std::wstring>& f = command->fields;
  UiEvent(L"ZUV_CLIENT_AVATAR;%1%;%2%;", f[1], f[2]);
}

// k: the server checks that the session is alive.
void SylvaneConnection::OnKeepAlive(const std::shared_ptr<_sylcommand>&) { Send(L"ZUV_KEEPALIVE;;"); }

// l: moderator privileges, two values kept as one text.
void SylvaneConnection::OnModeratorPrivileges(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 3) || !g_engine) return;
  const std::vector<std::wstring>& f = command->fields;
  g_engine->SetModeratorPrivileges(f[1] + L";" + f[2]);
  UiEvent(L"ZUV_CLIENT_MODERATOR_PRIVILEGES;%1%;", g_engine->moderatorPrivileges);
}

// o: the server has synchronised the engine; f1 its name.
void SylvaneConnection::OnSynced(const std::shared_ptr<_sylcommand>& command) {
  OnLoginAnswered(true);
  if (!HasFields(*command, 2) || !g_engine) return;
  const std::vector<std::wstring>& f = command->fields;
  g_engine->OnServerSynced(f[1]);
  ConsoleLine(ToNarrow(LocalisedText("ID_STATUS_SYNCED")) + ": " + ToNarrow(f[1]));
}

// K: the count of a specific query.
void SylvaneConnection::OnSpecificCount(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 4)) return;
  const std::vector<std::wstring>& f = command->fields;
  UiEvent(L"ZUV_CLIENT_SPECIFIC_COUNT;%1%;%2%;%3%;", f[1], f[2], f[3]);
}

// =: a user's profile, eight values.
void SylvaneConnection::OnUserProfile(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 9)) return;
  const std::vector<std::wstring>& f = command->fields;
  UiEvent(L"ZUV_CLIENT_USER_PROFILE;%1%;%2%;%3%;%4%;%5%;%6%;%7%;%8%;", f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]);
}
