/*
 * Appends each logged text to the shared ring as HTML, stamped with the local time of day, and
 * drops the oldest lines beyond the cap.
 */
#include "base/EngineLog.h"

#include "base/HtmlEscape.h"
#include "base/TextHelpers.h"

#include <ctime>

std::deque<std::wstring> g_engineLog;

namespace {

const size_t kEngineLogLines = 1000;

}  // namespace

void EngineLog(const std::wstring& text) {
  char stamp[16] = {0};
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  g_engineLog.push_back(FormatText(std::wstring(L"<b>%s:</b> %s"), ToWide(stamp), HtmlEscape(text)));
  while (g_engineLog.size() > kEngineLogLines) g_engineLog.pop_front();
}

void EngineLog(const boost::wformat& format) {
  std::wstring text;
  // A format whose arguments don't fit throws from str(), and that text is then left unlogged.
  try {
    text = format.str();
  } catch (...) {
    return;
  }
  EngineLog(text);
}
