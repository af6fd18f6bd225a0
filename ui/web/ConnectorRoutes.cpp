// The web UI's routes into the UI command server: attach, detach, the long
// poll that carries the event lines, commands; and the pages and scripts the
// engine builds itself (the localised string script, the log page, the
// avatar route).
#include "app/LocalisedTexts.h"
#include "app/TextHelpers.h"
#include "app/Utf8Units.h"
#include "ui/UiCommand.h"
#include "ui/WebConnection.h"
#include "ui/_uihandler.h"

using boost::system::error_code;

namespace {

const char kNotAttached[] = "Not attached";

}  // namespace

bool WebConnection::HandleAttach() {
  _uihandler* ui = _uihandler::current();
  if (!ui) {
    SendNotFound();
    return true;
  }
  if (ui->is_attached() && !ui->webMode) ui->send_to_ui(L"ZUV_CLIENT_DETACH;");
  ++ui->sessionId;
  ui->attached = 1;
  ui->webMode = 1;
  ui->datagramUi = false;
  g_webQueue.clear();
  WatchWebUi(ui->sessionId);
  response.body = std::to_string(ui->sessionId);
  Answer(200, "text/html");
  return true;
}

bool WebConnection::HandleDetach() {
  _uihandler* ui = _uihandler::current();
  if (!ui || !ui->is_attached()) {
    response.body = kNotAttached;
    Answer(500, "text/html");
    return true;
  }
  ui->attached = 0;
  // Nothing queued for the page can be polled any more.
  g_webQueue.clear();
  response.body = "OK";
  Answer(200, "text/html");
  return true;
}

bool WebConnection::HandlePoll() {
  _uihandler* ui = _uihandler::current();
  if (!ui || ui->attached != 1 || QuerySession() != ui->sessionId) {
    response.body = kNotAttached;
    Answer(500, "text/html");
    return true;
  }
  pollWaiting = true;
  if (!g_webQueue.empty() || !g_webPollTimer) {
    AnswerPoll(error_code());
    return false;
  }
  // Waiting for events is not idleness.
  idleTimer.cancel();
  // Setting the expiry cancels the wait of a poll that still waits (of this
  // page or another): that one is answered now.
  g_webPollTimer->expires_after(pollTimeout);
  auto self = shared_from_this();
  g_webPollTimer->async_wait([self](const error_code& error) { self->AnswerPoll(error); });
  return false;
}

void WebConnection::AnswerPoll(const error_code& error) {
  if (!open || !pollWaiting) return;
  pollWaiting = false;
  _uihandler* ui = _uihandler::current();
  // A wait that failed (not a cancellation) or a server that is gone: this
  // poll can't be answered, and the connection would wait for ever.
  if ((error && error != boost::asio::error::operation_aborted) || !ui) {
    Close();
    return;
  }
  if (QuerySession() != ui->sessionId) {
    SendNotFound();
    return;
  }
  std::wstring text;
  while (!g_webQueue.empty()) {
    text += g_webQueue.front();
    text.push_back(wchar_t(1));
    g_webQueue.pop_front();
  }
  response.body = text.empty() ? std::string() : UnitsToUtf8(UrlEncode(text));
  Answer(200, "text/plain");
  WatchWebUi(ui->sessionId);
}

bool WebConnection::HandleCommand() {
  _uihandler* ui = _uihandler::current();
  auto session = form.find(L"sessionid");
  auto command = form.find(L"command");
  uint32_t sessionValue = session == form.end() ? 0 : uint32_t(ToInt(session->second, 0));
  if (!ui || ui->attached != 1 || sessionValue != ui->sessionId || command == form.end()) {
    response.body = kNotAttached;
    Answer(500, "text/html");
    return true;
  }
  ui->dispatch(new UiCommand(command->second));
  response.body = "OK";
  Answer(200, "text/html");
  return true;
}

bool WebConnection::HandleAvatar() {
  SendNotFound();
  return true;
}

bool WebConnection::HandleLocaleScript() {
  std::wstring text = L"var ui_strings = {\r\n";
  bool first = true;
  for (const auto& entry : g_guiStrings) {
    if (!first) text += L",\r\n";
    first = false;
    // Texts come from a download: a quote or line break in one must not end
    // its string literal.
    text += L"\"" + JsEscape(ToWide(entry.first)) + L"\": \"" + JsEscape(entry.second) + L"\"";
  }
  text += L"\r\n};\r\n";
  response.body = "\xEF\xBB\xBF" + UnitsToUtf8(text);
  Answer(200, "text/javascript; charset=utf-8");
  return true;
}

bool WebConnection::HandleLog() {
  std::wstring text = L"<html>\n<head>\n<title>" + LocalisedText("ID_ENGINE_LOG_TITLE") +
                      L"</title>\n<meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\">\n"
                      L"</head>\n<body>\n";
  for (const std::wstring& line : g_engineLog) text += line + L"<br/>\n";
  text += L"</body>\n</html>\n";
  response.body = UnitsToUtf8(text);
  Answer(200, "text/html");
  return true;
}
