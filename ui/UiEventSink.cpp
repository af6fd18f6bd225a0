/*
 * Holds the global sink pointer, null until a sink is set, and wraps status text into one event
 * line sent through send_to_ui.
 */
#include "ui/UiEventSink.h"

#include "app/TextHelpers.h"

UiEventSink* g_uiHandler = nullptr;

UiEventSink::~UiEventSink() = default;

void UiEventSink::send_status(const std::wstring& text) {
  send_to_ui(FormatText(std::wstring(L"ZUV_CLIENT_STATUS;%1%;"), text));
}
