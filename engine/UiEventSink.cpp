/*
 * Defines the global sink pointer and the sink's default operations, each of which builds one
 * event line and hands it to a virtual operation, so overriding send_to_ui sees every line.
 */
#include "engine/UiEventSink.h"

#include "engine/CZuvEngine.h"

UiEventSink* g_uiHandler = nullptr;

UiEventSink::~UiEventSink() = default;

void UiEventSink::send_to_endpoint(const std::wstring& line, const boost::asio::ip::udp::endpoint&) {
  send_to_ui(line);
}

void UiEventSink::send_narrow(const std::string& line) { send_to_ui(ToWide(line)); }

void UiEventSink::send_status(const std::wstring& text) {
  send_format_to_ui(std::wstring(L"ZUV_CLIENT_STATUS;%s;"), text);
}

void UiEventSink::send_chat(const std::wstring& user, const std::wstring& text) {
  // With no engine or an empty vector, send_chat(L"al", L"hi") sends "ZUV_CLIENT_CHAT;General
  // Chat;al;hi;".
  std::wstring room = g_engine ? g_engine->currentVector : std::wstring();
  if (room.empty()) room = L"General Chat";
  send_format_to_ui(std::wstring(L"ZUV_CLIENT_CHAT;%s;%s;%s;"), room, user, text);
}

void UiEventSink::send_user_sub_vector(const std::wstring& name, int a, int b, bool flag, int c,
                                       const std::wstring& text) {
  // The casts make -1 appear as 4294967295.
  send_format_to_ui(std::wstring(L"ZUV_CLIENT_USER_SUB_VECTOR;%1%;%2%;%3%;%4%;%5%;%6%;"), name, uint32_t(a),
                    uint32_t(b), std::wstring(flag ? L"1" : L"0"), uint32_t(c), text);
}
