// Sylvane chat messages: chat lines, and users who join and leave a chat
// room.
#include "engine/CZuvEngine.h"
#include "links/SylvaneConnection.h"
#include "links/sylvane/HandlerSupport.h"

namespace {

// The longest chat text the UI takes in one ZUV_CLIENT_CHAT event, and the
// bound of one ZUV_CLIENT_CHAT2 piece (its header, then whole lines of the
// text); lengths count wide characters (UTF-16 units in UTF-8 mode).
const std::size_t kChatLimit = 1200;

// A long chat text as ZUV_CLIENT_CHAT2 pieces: "<header>;<chunk>;<later>;<more>;"
// with `later` 0 on the first piece and 1 after it, `more` 1 on every piece
// but the last. The text is cut only at its line feeds, so a line longer
// than the bound travels alone in a piece of its own.
void SendChatPieces(const std::wstring& room, const std::wstring& sender, const std::wstring& text) {
  if (!g_uiHandler) return;
  const std::wstring header = FormatText(std::wstring(L"ZUV_CLIENT_CHAT2;%1%;%2%"), room, sender);
  std::wstring chunk;
  bool first = true;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(L'\n', start);
    std::size_t length = (end == std::wstring::npos ? text.size() : end) - start;
    if (chunk.size() + length + header.size() > kChatLimit) {
      g_uiHandler->send_format_to_ui(std::wstring(L"%1%;%2%;%3%;1;"), header, chunk, first ? 0 : 1);
      chunk.clear();
      first = false;
    }
    chunk.append(text, start, length);
    chunk.push_back(L'\n');
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  g_uiHandler->send_format_to_ui(std::wstring(L"%1%;%2%;%3%;0;"), header, chunk, first ? 0 : 1);
}

}  // namespace

// A: a chat line: f1 the room, f2 the sender, f3 the text.
void SylvaneConnection::OnChat(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 4) || !g_engine) return;
  const std::vector<std::wstring>& f = command->fields;
  g_engine->OnChatLine(f[1], f[2], f[3]);
  if (f[3].size() <= kChatLimit) {
    if (g_uiHandler) g_uiHandler->send_chat(f[2], f[3]);
    return;
  }
  SendChatPieces(f[1], f[2], f[3]);
}

// B: a user joined a chat room: f1 the room, f2 the user.
void SylvaneConnection::OnJoinsChat(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 3) || !g_engine) return;
  const std::vector<std::wstring>& f = command->fields;
  if (!g_engine->OnUserJoinsChat(f[1], f[2])) return;
  UiEvent(L"ZUV_CLIENT_JOINS_CHAT;%1%;%2%;", f[1], f[2]);
}

// C: a user left a chat room: f1 the room, f2 the user.
void SylvaneConnection::OnLeavesChat(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 3) || !g_engine) return;
  const std::vector<std::wstring>& f = command->fields;
  g_engine->OnUserLeavesChat(f[1], f[2]);
  UiEvent(L"ZUV_CLIENT_LEAVES_CHAT;%1%;%2%;", f[1], f[2]);
}
