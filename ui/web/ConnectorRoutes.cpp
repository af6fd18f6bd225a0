// The web UI's routes into the UI command server: attach, detach, the long
// poll that carries the event lines, commands; and the pages and scripts the
// engine builds itself (the localised string script, the log page, the
// avatar route).
#include "app/LocalisedTexts.h"
#include "base/EngineLog.h"
#include "base/HtmlEscape.h"
#include "base/JsEscape.h"
#include "base/TextHelpers.h"
#include "base/ThreadCheck.h"
#include "base/Utf8Units.h"
#include "ui/UiCommand.h"
#include "ui/_uihandler.h"
#include "ui/web/WebConnection.h"
#include "ui/web/WebRoutes.h"
#include "ui/web/WebServer.h"

using boost::system::error_code;

namespace webroutes {

WebAnswer Html(uint16_t status, std::string body) {
  WebAnswer answer;
  answer.status = status;
  answer.contentType = "text/html";
  answer.body = std::move(body);
  return answer;
}

const char kPlainText[] = "text/plain; charset=utf-8";

WebAnswer PlainText(uint16_t status, std::string body) {
  WebAnswer answer = Html(status, std::move(body));
  answer.contentType = kPlainText;
  return answer;
}

bool IsApiPath(const std::string& path) { return path.compare(0, 5, "/api/") == 0; }

WebAnswer NotFound() { return Html(404, "404 Page Not Found"); }

WebAnswer NotAttached() { return Html(500, "Not attached"); }

WebAnswer Attach(_uihandler* ui) {
  if (!ui) return NotFound();
  const uint32_t session = ui->attachment.AttachWeb();
  ui->webServer.WatchWebUi(session);
  return Html(200, std::to_string(session));
}

WebAnswer Detach(_uihandler* ui) {
  if (!ui || !ui->is_attached()) return NotAttached();
  ui->attachment.DetachSilently();
  return Html(200, "OK");
}

bool PollAdmitted(const HttpRequestParser& request, const _uihandler* ui) {
  return ui && ui->attachment.attached == UiAttachment::kAttached && request.QuerySession() == ui->attachment.sessionId;
}

WebAnswer PollAnswer(const HttpRequestParser& request, _uihandler& ui) {
  // A newer attach happened while the poll waited.
  if (request.QuerySession() != ui.attachment.sessionId) return NotFound();
  WebAnswer answer;
  answer.contentType = "text/plain";
  std::deque<std::string> lines = ui.webServer.TakeQueuedLines();
  if (!lines.empty()) answer.poll = std::make_unique<PollBody>(std::move(lines));
  ui.webServer.WatchWebUi(ui.attachment.sessionId);
  return answer;
}

WebAnswer Command(const HttpRequestParser& request, _uihandler* ui) {
  auto session = request.form.find(L"sessionid");
  auto command = request.form.find(L"command");
  uint32_t sessionValue = session == request.form.end() ? 0 : uint32_t(ToInt(session->second, 0));
  if (!ui || ui->attachment.attached != UiAttachment::kAttached || sessionValue != ui->attachment.sessionId ||
      command == request.form.end()) {
    return NotAttached();
  }
  ui->dispatch(new UiCommand(command->second));
  return Html(200, "OK");
}

WebAnswer Avatar() { return NotFound(); }

WebAnswer LocaleScript() {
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
  WebAnswer answer;
  answer.contentType = "text/javascript; charset=utf-8";
  answer.body = "\xEF\xBB\xBF" + UnitsToUtf8(text);
  return answer;
}

WebAnswer Log() {
  // The title is a downloaded text; the lines are HTML already (EngineLog).
  std::wstring text = L"<html>\n<head>\n<title>" + HtmlEscape(LocalisedText("ID_ENGINE_LOG_TITLE")) +
                      L"</title>\n<meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\">\n"
                      L"</head>\n<body>\n";
  for (const std::wstring& line : g_engineLog) text += line + L"<br/>\n";
  text += L"</body>\n</html>\n";
  return Html(200, UnitsToUtf8(text));
}

}  // namespace webroutes

bool WebConnection::HandleAttach() { return Reply(webroutes::Attach(_uihandler::current())); }

bool WebConnection::HandleDetach() { return Reply(webroutes::Detach(_uihandler::current())); }

// The poll holds its connection: it waits on its server's poll timer until a
// queued line or a newer poll cancels the wait, or the server's pollTimeout
// passes; AnswerPoll then answers it and lets the connection go on. While
// the answers not yet written leave no room for the queued lines, the poll
// waits for that room as for an event (the server cancels the wait once
// there is room).
bool WebConnection::HandlePoll() {
  if (!webroutes::PollAdmitted(request, _uihandler::current())) return Reply(webroutes::NotAttached());
  pollWaiting = true;
  if (!server || !server->PollTimer() || server->QueuedLinesFit()) {
    AnswerPoll(error_code());
    return false;
  }
  // Waiting for events is not idleness.
  idleTimer.cancel();
  pollDeadline = std::chrono::steady_clock::now() + server->options.pollTimeout;
  pollArming = ++pollArmings;
  WaitForEvents();
  return false;
}

void WebConnection::WaitForEvents() {
  // Setting the expiry cancels the wait of a poll that still waits (of this
  // page or another): that one is answered now.
  boost::asio::steady_timer& timer = *server->PollTimer();
  timer.expires_at(pollDeadline);
  auto self = shared_from_this();
  timer.async_wait([self](const error_code& error) { self->AnswerPoll(error); });
}

void WebConnection::AnswerPoll(const error_code& error) {
  ZUV_CHECK_IO_THREAD();
  if (!open || !pollWaiting) return;
  _uihandler* ui = _uihandler::current();
  // A wait that failed (not a cancellation) or a server that is gone: this
  // poll can't be answered, and the connection would wait for ever.
  if ((error && error != boost::asio::error::operation_aborted) || !ui) {
    pollWaiting = false;
    Close();
    return;
  }
  // Woken by a queued line while the lines can't be taken yet: the poll
  // waits on for room or its time, unless a newer poll took the timer or a
  // newer attach took its session.
  const bool woken = error && pollArming == pollArmings && server && server->PollTimer();
  if (woken && !server->queue.empty() && !server->QueuedLinesFit() &&
      request.QuerySession() == ui->attachment.sessionId) {
    WaitForEvents();
    return;
  }
  pollWaiting = false;
  Reply(webroutes::PollAnswer(request, *ui));
}

bool WebConnection::HandleCommand() { return Reply(webroutes::Command(request, _uihandler::current())); }

bool WebConnection::HandleAvatar() { return Reply(webroutes::Avatar()); }

bool WebConnection::HandleLocaleScript() { return Reply(webroutes::LocaleScript()); }

bool WebConnection::HandleLog() { return Reply(webroutes::Log()); }
