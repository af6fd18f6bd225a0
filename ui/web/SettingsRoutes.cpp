// The settings page's script and its save: both ends live in UserConfig. A
// saved form ends the process, so the save route writes no answer; a form the
// configuration file could not hold is answered 400 and nothing is saved.
#include "app/UserConfig.h"
#include "base/TextHelpers.h"
#include "base/Utf8Units.h"
#include "ui/web/WebConnection.h"
#include "ui/web/WebRoutes.h"

namespace webroutes {

WebAnswer GetConfig() {
  if (!g_config) return NotFound();
  WebAnswer answer;
  answer.contentType = "text/javascript; charset=utf-8";
  answer.body = "\xEF\xBB\xBF" + UnitsToUtf8(g_config->BuildSettingsScript());
  return answer;
}

std::optional<WebAnswer> SaveConfig(const HttpRequestParser& request, void (*endProcess)(int status)) {
  if (!g_config) return NotFound();
  std::wstring refused;
  if (!g_config->ApplyWebSettings(request.form, endProcess, &refused)) {
    return Html(400, "400 Bad Request: " + ToNarrow(refused));
  }
  // Only when the process did not end (a test's hook).
  return std::nullopt;
}

}  // namespace webroutes

bool WebConnection::HandleGetConfig() { return Reply(webroutes::GetConfig()); }

bool WebConnection::HandleSaveConfig() {
  std::optional<WebAnswer> answer = webroutes::SaveConfig(request, endProcess);
  if (answer) return Reply(std::move(*answer));
  // The browser sees the connection close, as it would at the end of the
  // process.
  Close();
  return false;
}
