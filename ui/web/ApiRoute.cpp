// The status API below /api/: whether the engine is alive, a status summary,
// the current vector, and a request to enter a vector. Answers are lines of a
// label and its value, each ended by LF.
#include "app/CZuvApp.h"
#include "app/TextHelpers.h"
#include "app/Utf8Units.h"
#include "engine/AdapterSet.h"
#include "engine/CZuvEngine.h"
#include "links/SylvaneConnection.h"
#include "ui/WebConnection.h"

namespace {

const char kByteOrderMark[] = "\xEF\xBB\xBF";

std::wstring VectorName(const CZuvEngine* engine) {
  if (!engine || engine->currentVector.empty()) return L"Messenger";
  return engine->currentVector;
}

std::wstring StatusText() {
  const CZuvEngine* engine = g_engine;
  std::wstring text = L"OK\n";
  text += L"connectedToSyl:" + std::wstring(engine && engine->attached != 0 ? L"true" : L"false") + L"\n";
  text += L"username:" + (engine ? engine->userName : std::wstring()) + L"\n";
  text += L"sylName:" + (engine ? engine->syncedServerName : std::wstring()) + L"\n";
  text += L"reachable:" + std::wstring(engine && engine->reachability == L"Yes" ? L"true" : L"false") + L"\n";
  text += L"externalIP:" + (engine ? engine->publicAddress : std::wstring()) + L"\n";
  text += L"externalPort:" + std::to_wstring(engine ? engine->publicPort : 0u) + L"\n";
  text += L"engineVersion:" + (g_app ? g_app->version : std::wstring()) + L"\n";
  text += L"ethernetAdapter:" + (engine ? engine->captureAdapterName : std::wstring()) + L"\n";
  text += L"adapterLocked:" +
          std::wstring(g_adapters && g_adapters->adapters.size() == 1 ? L"true" : L"false") + L"\n";
  text += L"detectedConsoles:";
  if (engine) {
    for (uint64_t mac : engine->localConsoles) text += FormatMacKey(mac) + L",";
  }
  text += L"\n";
  text += L"vector:" + VectorName(engine) + L"\n";
  return text;
}

}  // namespace

bool WebConnection::HandleApi() {
  if (uri == "/api/v1/isalive") {
    response.body = "OK\n";
    Answer(200, "text/html");
    return true;
  }
  if (uri == "/api/v1/getstatus") {
    response.body = kByteOrderMark + UnitsToUtf8(StatusText());
    Answer(200, "text/html");
    return true;
  }
  if (uri == "/api/v1/getvector") {
    response.body = kByteOrderMark + UnitsToUtf8(L"OK\nvector:" + VectorName(g_engine) + L"\n");
    Answer(200, "text/html");
    return true;
  }
  if (uri.find("/api/v1/setvector") == std::string::npos) {
    SendNotFound();
    return true;
  }

  auto parameter = query.find(L"vector");
  if (parameter == query.end()) {
    response.body = "FAIL\n";
    Answer(500, "text/html");
    return true;
  }
  std::wstring vector;
  // A name that is not UTF-8 has no text to ask for; one that holds the
  // Sylvane terminator could never be sent, so it is not reported as sent.
  if (!Utf8ToUnits(UrlDecode(ToNarrow(parameter->second)), vector) || vector.find(wchar_t(1)) != std::wstring::npos) {
    response.body = "400 Bad Request";
    Answer(400, "text/html");
    return true;
  }
  if (!g_engine || g_engine->attached == 0) {
    response.body = "FAIL\nNot connected\n";
    Answer(500, "text/html");
    return true;
  }
  g_engine->lastActivity = g_engine->Now();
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
  response.body = kByteOrderMark + UnitsToUtf8(L"OK\nrequestedVector:" + vector + L"\n");
  Answer(200, "text/html");
  return true;
}
