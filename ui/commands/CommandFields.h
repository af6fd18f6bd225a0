// Small pieces the UI command handlers share: reading a command's fields,
// the 1024-unit cut of texts that leave the engine, and the line to the
// Sylvane server.
#pragma once

#include "base/TextHelpers.h"
#include "base/Utf8Units.h"
#include "links/SylvaneConnection.h"
#include "ui/UiCommand.h"

#include <cstddef>
#include <string>

namespace uicommands {

// The longest text of a chat line or private message that leaves the engine.
constexpr std::size_t kTextLimit = 1024;

// Field `i` of the command; a field the command lacks reads as empty.
inline const std::wstring& Field(const UiCommand& command, std::size_t i) {
  static const std::wstring empty;
  return i < command.fields.size() ? command.fields[i] : empty;
}

// The first kTextLimit units of a text, never half of a surrogate pair.
inline std::wstring CutText(const std::wstring& text) { return text.substr(0, UnitsCutLength(text, kTextLimit)); }

// One line to the Sylvane server (dropped there while the session is down).
inline void ToSylvane(const std::wstring& line) {
  if (g_sylvane) g_sylvane->Send(line);
}

// The commands that only pass their one argument on: with at least two
// fields, the line `format` with field 1 for its %1%.
inline void ForwardField(const UiCommand& command, const wchar_t* format) {
  if (command.fields.size() < 2) return;
  ToSylvane(FormatText(std::wstring(format), command.fields[1]));
}

}  // namespace uicommands
