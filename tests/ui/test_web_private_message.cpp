// A private message from the Sylvane server, as the web UI gets it: the
// session's handler hands it to the real UI server in web mode.
#include "base/Utf8Units.h"
#include "links/SylvaneHandlerFixture.h"
#include "links/sylvane/SylvaneText.h"
#include "ui/_uihandler.h"

namespace {

// The web UI reads its events as records ended by 0x01: a private message
// must never add one.
TEST_F(SylvaneHandlerTest, WebUiGetsEachPrivateMessageAsOneRecord) {
  _uihandler server(0, 0, 0);
  g_uiHandler = &server;
  server.attachment.attached = 1;
  server.attachment.webMode = 1;
  g_webQueue->clear();
  std::wstring text = {L'a', wchar_t(0x101), L'b', wchar_t(0x13B), L'c'};
  Feed("SYL_PM;bob;" + UnitsToUtf8(text));
  ASSERT_EQ(g_webQueue->size(), 1u);
  std::wstring line = g_webQueue->front();
  EXPECT_EQ(line.find(L'\x01'), std::wstring::npos);
  EXPECT_EQ(SplitSylvaneFields(line), (std::vector<std::wstring>{L"ZUV_CLIENT_PM", L"bob", L"a?b?c", L""}));
  g_webQueue->clear();
  g_uiHandler = &ui;
}

}  // namespace
