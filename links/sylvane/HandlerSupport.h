// Pieces every Sylvane message handler uses: the field count check and the
// UI senders. The engine starts its session before the UI server exists, so
// each sender checks g_uiHandler; the UI server itself drops events while no
// UI is attached.
#pragma once

#include "app/LocalisedTexts.h"
#include "base/TextHelpers.h"
#include "engine/UiEventSink.h"
#include "links/sylvane/SylvaneText.h"

#include <cstddef>
#include <string>

// A message shorter than its handler needs is ignored whole.
inline bool HasFields(const _sylcommand& command, std::size_t needed) { return command.fields.size() >= needed; }

template <typename... Args>
void UiEvent(const std::wstring& format, const Args&... args) {
  if (g_uiHandler) g_uiHandler->send_format_to_ui(format, args...);
}

// "ZUV_CLIENT_STATUS;<text>;" with the localised text of `id`.
inline void UiStatus(const std::string& id) {
  if (g_uiHandler) g_uiHandler->send_status(LocalisedText(id));
}
