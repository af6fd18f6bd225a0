// The UI's remaining commands: application values, avatars and profiles,
// the capabilities notice, the URL fetch done for the UI and the web UI
// upgrade.
#include "app/CZuvApp.h"
#include "app/UserConfig.h"
#include "app/httpclient.h"
#include "base/TextHelpers.h"
#include "base/VendorTick.h"
#include "engine/CZuvEngine.h"
#include "ui/UiCommand.h"
#include "ui/_uihandler.h"
#include "ui/commands/CommandFields.h"

using uicommands::ForwardField;

void _uihandler::on_app_specific(UiCommand& command) { ForwardField(command, L"ZUV_SPECIFIC;%1%;"); }

void _uihandler::on_specific_count(UiCommand& command) { ForwardField(command, L"ZUV_SPECIFIC_COUNT;%1%;"); }

void _uihandler::on_avatar(UiCommand& command) { ForwardField(command, L"ZUV_GET_AVATAR;%1%;"); }

void _uihandler::on_get_profile(UiCommand& command) { ForwardField(command, L"ZUV_GET_PROFILE;%1%;"); }

// The UI tells what it can do; the engine has no use for it.
void _uihandler::on_caps(UiCommand&) {}

// A GET of http://<field 1>/<field 2> for the UI, made unique by a tick
// value so that no cache answers it. The answer comes to on_url_fetched.
void _uihandler::on_get_url(UiCommand& command) {
  if (command.fields.size() < 3) return;
  const std::wstring& host = command.fields[1];
  const std::wstring& path = command.fields[2];
  const std::wstring fullPath = path + (path.find(L'?') != std::wstring::npos ? L"&" : L"?") + L"tick=" + MakeTick();
  // A host that cannot be resolved or reached completes with the client's
  // own status (502), so the UI is answered in every case.
  httpclient::create(host, 80, fullPath, L"", L"", L"", g_ioService, alive.Bind<&_uihandler::on_url_fetched>());
}

void _uihandler::on_url_fetched(const std::shared_ptr<httpclient>& client) {
  if (!client) return;
  send_format_to_ui(std::wstring(L"ZUV_CLIENT_HTTP_RESPONSE;%1%;%2%;%3%;%4%;"), client->request_host,
                    client->request_path, static_cast<uint32_t>(client->status_code()), client->body());
}

// From now on the web server shows its update notice until a good archive
// is in place; the download joins the one that may be running already.
void _uihandler::on_upgrade(UiCommand&) {
  if (g_config) g_config->webUiUpdateNeeded = 1;
  if (g_engine) g_engine->StartWebUiDownload();
}
