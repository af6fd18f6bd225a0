// The settings page's script and its save: both ends live in UserConfig. A
// saved form ends the process, so the save route writes no answer; a form the
// configuration file could not hold is answered 400 and nothing is saved.
#include "app/TextHelpers.h"
#include "app/UserConfig.h"
#include "app/Utf8Units.h"
#include "ui/WebConnection.h"

bool WebConnection::HandleGetConfig() {
  if (!g_config) {
    SendNotFound();
    return true;
  }
  response.body = "\xEF\xBB\xBF" + UnitsToUtf8(g_config->BuildSettingsScript());
  Answer(200, "text/javascript; charset=utf-8");
  return true;
}

bool WebConnection::HandleSaveConfig() {
  if (!g_config) {
    SendNotFound();
    return true;
  }
  std::wstring refused;
  if (!g_config->ApplyWebSettings(form, &refused)) {
    response.body = "400 Bad Request: " + ToNarrow(refused);
    Answer(400, "text/html");
    return true;
  }
  // Only when the process did not end (a test's hook): the browser sees the
  // connection close, as it would at the end of the process.
  Close();
  return false;
}
