#pragma once

#include <boost/format.hpp>

#include <deque>
#include <string>

// Engine log ring read by the web server's log page; at most 1000 lines, each
// a piece of HTML: the time in bold, then the logged text with its markup
// characters escaped (a logged text may carry names from servers and peers).
extern std::deque<std::wstring> g_engineLog;
void EngineLog(const std::wstring& text);
void EngineLog(const boost::wformat& format);
