// The UI's vector commands: entering and creating vectors, the vector list,
// the host's bans and kicks, and the user's own status in the vector.
#include "base/TextHelpers.h"
#include "engine/CZuvEngine.h"
#include "ui/UiCommand.h"
#include "ui/_uihandler.h"
#include "ui/commands/CommandFields.h"

using uicommands::Field;
using uicommands::ForwardField;
using uicommands::ToSylvane;

void _uihandler::on_vector(UiCommand& command) {
  if (command.fields.size() < 3) return;
  // The engine enters the vector when the server answers.
  if (g_engine) g_engine->NoteUserActivity();
  ToSylvane(FormatText(std::wstring(L"ZUV_VECTOR;%1%;%2%;"), command.fields[1], command.fields[2]));
}

void _uihandler::on_create_vector(UiCommand& command) {
  if (command.fields.size() < 4) return;
  ToSylvane(FormatText(std::wstring(L"ZUV_CREATE_VECTOR;%1%;%2%;%3%;"), ToInt(command.fields[1], 0), command.fields[2],
                       command.fields[3]));
}

void _uihandler::on_get_vectors(UiCommand& command) { ForwardField(command, L"ZUV_GET_VECTORS;%1%;"); }

void _uihandler::on_arena_ban(UiCommand& command) { ForwardField(command, L"ZUV_ARENA_BAN;%1%;"); }

void _uihandler::on_arena_kick(UiCommand& command) { ForwardField(command, L"ZUV_ARENA_KICK;%1%;"); }

void _uihandler::on_arena_break_stream(UiCommand& command) {
  if (!g_engine) return;
  if (std::shared_ptr<CZuvArenaItem> peer = g_engine->FindArenaPeer(Field(command, 1))) {
    peer->breakStreamAt = g_engine->Now();
  }
}

void _uihandler::on_arena_status(UiCommand& command) {
  if (!g_engine) return;
  // Missing or unreadable values read as 0; they travel in the engine's
  // answers to vector pings.
  g_engine->SetArenaStatus(ToInt(Field(command, 1), 0), ToInt(Field(command, 2), 0));
  send_format_to_ui(std::wstring(L"ZUV_CLIENT_ARENA_STATUS;%u;%u;"), g_engine->arenaStatus, g_engine->arenaStatus2);
}
