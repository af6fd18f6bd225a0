// Sylvane messages about vectors (the server's arenas): entering one, the
// other users who join and leave the current one, refusals, and the
// sub-vector listings.
#include "engine/CZuvEngine.h"
#include "links/SylvaneConnection.h"
#include "links/sylvane/HandlerSupport.h"

// G: the user entered a vector: f1 its name, f2 a text for the UI, f3 the
// routing mode, f4 (optional, not used) its traffic threshold.
void SylvaneConnection::OnVectorEntered(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 4) || !g_engine) return;
  const std::vector<std::wstring>& f = command->fields;
  CZuvEngine& engine = *g_engine;
  engine.OnVectorEntered(f[1], f[2], ToInt(f[3], 0));
  if (g_uiHandler) g_uiHandler->send_to_ui(engine.vectorEvent);
  UiEvent(L"ZUV_CLIENT_ARENA_STATUS;%1%;%2%;", engine.arenaStatus, engine.arenaStatus2);
}

// E: a user joined a vector: f1 the vector, f2 the user, f3 the address and
// f4 the UDP port of the user's engine.
void SylvaneConnection::OnJoinsVector(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 5) || !g_engine) return;
  const std::vector<std::wstring>& f = command->fields;
  CZuvEngine& engine = *g_engine;
  if (f[1] != engine.currentVector || f[2] == engine.userName) return;
  // A peer beyond the table's bound, or with a name too long, is ignored.
  if (!engine.MayAddArenaPeer(f[2])) return;
  UiEvent(L"ZUV_CLIENT_JOINS_VECTOR;%1%;", f[2]);
  if (engine.debugMode && g_uiHandler) {
    std::wstring text = L"DEBUG: ";
    for (const std::wstring& field : f) text += field + L"-";
    g_uiHandler->send_chat(L"Local Zuv Engine", text);
  }
  // An address that is not one adds nobody (the engine refuses it).
  engine.OnUserJoinsVector(f[2], f[3], uint16_t(ToInt(f[4], 0)));
}

// F: a user left a vector: f1 the vector, f2 the user.
void SylvaneConnection::OnLeavesVector(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 3) || !g_engine) return;
  const std::vector<std::wstring>& f = command->fields;
  CZuvEngine& engine = *g_engine;
  if (f[1] != engine.currentVector) return;
  UiEvent(L"ZUV_CLIENT_LEAVES_VECTOR;%1%;", f[2]);
  engine.OnUserLeavesVector(f[2]);
}

// ): the vector's password was wrong; f1 the vector.
void SylvaneConnection::OnVectorPasswordWrong(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 2)) return;
  UiEvent(L"ZUV_CLIENT_VECTOR_DISALLOWED;%1%;%2%;", command->fields[1], LocalisedText("ID_ERROR_ARENA_PASSWORD"));
}

// H: the server refused the vector: f1 the vector, f2 its reason.
void SylvaneConnection::OnVectorDisallowed(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 3)) return;
  UiEvent(L"ZUV_CLIENT_VECTOR_DISALLOWED;%1%;%2%;", command->fields[1], command->fields[2]);
}

// (: the vector is full; f1 the vector.
void SylvaneConnection::OnVectorFull(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 2)) return;
  UiEvent(L"ZUV_CLIENT_VECTOR_DISALLOWED;%1%;%2%;", command->fields[1], LocalisedText("ID_ERROR_ARENA_FULL"));
}

// D: one sub-vector of a listing: f1 its name, f2 its kind ("1": a user's
// sub-vector, with one value more), f3 onwards its values.
void SylvaneConnection::OnSubVector(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 7)) return;
  const std::vector<std::wstring>& f = command->fields;
  if (f[2] == L"1") {
    if (!HasFields(*command, 8) || !g_uiHandler) return;
    g_uiHandler->send_user_sub_vector(f[1], ToInt(f[3], 0), ToInt(f[4], 0), f[5] == L"1", ToInt(f[6], 0), f[7]);
    return;
  }
  UiEvent(L"ZUV_CLIENT_SUB_VECTOR;%1%;%2%;%3%;%4%;%5%;", f[1], f[3], f[4], f[5], f[6]);
}

// 9: a sub-vector was removed; f1 "<vector>/<sub-vector>". Only the current
// vector's sub-vectors concern the UI.
void SylvaneConnection::OnRemoveSubVector(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 2) || !g_engine) return;
  const std::wstring& name = command->fields[1];
  std::size_t slash = name.rfind(L'/');
  std::wstring parent = slash == std::wstring::npos ? name : name.substr(0, slash);
  if (parent != g_engine->currentVector) return;
  UiEvent(L"ZUV_CLIENT_REMOVE_SUB_VECTOR;%1%;", name);
}

// +: a sub-vector changed.
void SylvaneConnection::OnSubVectorUpdate(const std::shared_ptr<_sylcommand>& command) {
  if (!HasFields(*command, 4)) return;
  const std::vector<std::wstring>& f = command->fields;
  UiEvent(L"ZUV_CLIENT_SUB_VECTOR_UPDATE;%1%;%2%;%3%;", f[1], f[2], f[3]);
}
