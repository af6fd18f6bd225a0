#pragma once

#include <boost/format.hpp>

#include <deque>
#include <string>

// Engine log ring read by the web server's log page; at most 1000 lines.
extern std::deque<std::wstring> g_engineLog;
void EngineLog(const std::wstring& text);
void EngineLog(const boost::wformat& format);
