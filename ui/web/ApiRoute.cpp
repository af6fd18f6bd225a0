// The status API below /api/: whether the engine is alive, a status summary,
// the current vector, and a request to enter a vector, each a route of its
// own (the rows of InitRoutes, ui/web/WebConnection.cpp). Answers are lines
// of a label and its value, each ended by LF, as plain text: the values are
// names from the Sylvane server and from the request, which a browser must
// never render as a page (the status is readable without attaching, also off
// loopback, and a page of another site may open it in a frame).
#include "app/CZuvApp.h"
#include "base/TextHelpers.h"
#include "base/Utf8Units.h"
#include "engine/AdapterSet.h"
#include "engine/CZuvEngine.h"
#include "links/SylvaneConnection.h"
#include "ui/web/WebConnection.h"
#include "ui/web/WebRoutes.h"

namespace {

const char kByteOrderMark[] = "\xEF\xBB\xBF";

std::wstring VectorName(const CZuvEngine* engine) {
  if (!engine || engine->currentVector.empty()) return L"Messenger";
  return engine->currentVector;
}

std::wstring StatusText() {
  const CZuvEngine* engine = g_engine;
  std::wstring text = L"OK\n";
  text += L"connectedToSyl:" +
          std::wstring(engine && engine->attached != CZuvEngine::kNotAttached ? L"true" : L"false") + L"\n";
  text += L"username:" + (engine ? engine->userName : std::wstring()) + L"\n";
  text += L"sylName:" + (engine ? engine->syncedServerName : std::wstring()) + L"\n";
  text += L"reachable:" + std::wstring(engine && engine->reachability == L"Yes" ? L"true" : L"false") + L"\n";
  text += L"externalIP:" + (engine ? engine->publicAddress : std::wstring()) + L"\n";
  text += L"externalPort:" + std::to_wstring(engine ? engine->publicPort : 0u) + L"\n";
  text += L"engineVersion:" + (g_app ? g_app->version : std::wstring()) + L"\n";
  text += L"ethernetAdapter:" + (engine ? engine->captureAdapterName : std::wstring()) + L"\n";
  text += L"adapterLocked:" + std::wstring(g_adapters && g_adapters->adapters.size() == 1 ? L"true" : L"false") + L"\n";
  text += L"detectedConsoles:";
  if (engine) {
    for (uint64_t mac : engine->localConsoles) text += FormatMacKey(mac) + L",";
  }
  text += L"\n";
  text += L"vector:" + VectorName(engine) + L"\n";
  return text;
}

}  // namespace

namespace webroutes {

WebAnswer IsAlive() { return PlainText(200, "OK\n"); }

WebAnswer Status() { return PlainText(200, kByteOrderMark + UnitsToUtf8(StatusText())); }

WebAnswer Vector() {
  return PlainText(200, kByteOrderMark + UnitsToUtf8(L"OK\nvector:" + VectorName(g_engine) + L"\n"));
}

WebAnswer ApiNotFound() { return PlainText(404, NotFound().body); }

WebAnswer SetVector(const HttpRequestParser& request) {
  if (request.uri.find("/api/v1/setvector") == std::string::npos) return ApiNotFound();

  auto parameter = request.query.find(L"vector");
  if (parameter == request.query.end()) return PlainText(500, "FAIL\n");
  std::wstring vector;
  // A name that is not UTF-8 has no text to ask for; one that holds the
  // Sylvane terminator could never be sent, so it is not reported as sent.
  if (!Utf8ToUnits(UrlDecode(ToNarrow(parameter->second)), vector) || vector.find(wchar_t(1)) != std::wstring::npos) {
    return PlainText(400, "400 Bad Request");
  }
  if (!g_engine || g_engine->attached == CZuvEngine::kNotAttached) return PlainText(500, "FAIL\nNot connected\n");
  g_engine->NoteUserActivity();
  // The server answers later; the vector shows in the status once entered.
  if (g_sylvane) {
    g_sylvane->Send(L"ZUV_VECTOR;" + vector + L";;");
    if (vector.empty()) {
      g_sylvane->Send(L"ZUV_CHATMODE;General Chat;");
    } else {
      g_sylvane->Send(L"ZUV_CHATMODE;" + vector + L";");
      g_sylvane->Send(L"ZUV_GET_VECTORS;" + vector + L";");
    }
  }
  return PlainText(200, kByteOrderMark + UnitsToUtf8(L"OK\nrequestedVector:" + vector + L"\n"));
}

}  // namespace webroutes

bool WebConnection::HandleIsAlive() { return Reply(webroutes::IsAlive()); }

bool WebConnection::HandleGetStatus() { return Reply(webroutes::Status()); }

bool WebConnection::HandleGetVector() { return Reply(webroutes::Vector()); }

bool WebConnection::HandleSetVector() { return Reply(webroutes::SetVector(request)); }

bool WebConnection::HandleApiNotFound() { return Reply(webroutes::ApiNotFound()); }
