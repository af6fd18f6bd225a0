// The UI's login and logout.
#include "app/CZuvApp.h"
#include "app/LocalisedTexts.h"
#include "engine/CZuvEngine.h"
#include "links/SylvaneConnection.h"
#include "ui/UiCommand.h"
#include "ui/_uihandler.h"
#include "ui/commands/CommandFields.h"

using uicommands::Field;

void _uihandler::on_login(UiCommand& command) {
  const std::wstring& user = Field(command, 1);
  if (user.empty()) {
    send_status(LocalisedText("ID_STATUS_AUTH_FAILED"));
    send_to_ui(L"ZUV_CLIENT_AUTHENTICATION_FAILED;");
    return;
  }
  if (!g_engine) return;
  // The engine's copies; the configured user name and password stay.
  g_engine->SetCredentials(user, Field(command, 2));
  if (g_sylvane && g_sylvane->IsConnected()) {
    // The open session starts the login again with the engine status; a
    // server that has not synchronised the session gets the login's time
    // again to answer.
    g_sylvane->StartLoginDeadline();
    g_engine->OnSylvaneConnected();
    return;
  }
  send_status(LocalisedText("ID_STATUS_QUERYING"));
  g_engine->StartServerQuery();
}

void _uihandler::on_logout(UiCommand&) {
  attachment.Detach();
  if (g_app) g_app->Quit();
}
