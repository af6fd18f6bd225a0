// The UI's messenger commands: the contact list, private messages and
// invitations (to the server and, for a known contact or vector peer,
// directly to its engine), and game-channel deliveries.
#include "app/CZuvApp.h"
#include "base/TextHelpers.h"
#include "engine/CZuvEngine.h"
#include "ui/UiCommand.h"
#include "ui/_uihandler.h"
#include "ui/commands/CommandFields.h"

using uicommands::CutText;
using uicommands::ForwardField;
using uicommands::ToSylvane;

namespace {

std::wstring Version() { return g_app ? g_app->version : std::wstring(); }

std::wstring UserName() { return g_engine ? g_engine->userName : std::wstring(); }

}  // namespace

void _uihandler::on_add_contact(UiCommand& command) { ForwardField(command, L"ZUV_ADD_CONTACT;%1%;"); }

void _uihandler::on_remove_contact(UiCommand& command) { ForwardField(command, L"ZUV_REMOVE_CONTACT;%1%;"); }

// The message goes through the server in every case; a contact's engine
// also gets it directly, online or not.
void _uihandler::on_pm(UiCommand& command) {
  if (command.fields.size() < 3) return;
  const std::wstring& to = command.fields[1];
  const std::wstring text = CutText(command.fields[2]);
  ToSylvane(FormatText(std::wstring(L"ZUV_PM;%s;%s;"), to, text));
  if (!g_engine) return;
  if (std::shared_ptr<CZuvMessengerItem> contact = g_engine->FindContact(to)) {
    contact->SendString(ToNarrow(FormatText(std::wstring(L"P;%s;%s;%s"), UserName(), text, Version())));
  }
}

void _uihandler::on_arena_pm(UiCommand& command) {
  if (command.fields.size() < 3) return;
  const std::wstring& to = command.fields[1];
  const std::wstring text = CutText(command.fields[2]);
  ToSylvane(FormatText(std::wstring(L"ZUV_PM;%s;%s;"), to, text));
  if (!g_engine) return;
  if (std::shared_ptr<CZuvArenaItem> peer = g_engine->FindArenaPeer(to)) {
    peer->SendString(ToNarrow(FormatText(std::wstring(L"$;%s;%s;"), UserName(), text)));
  }
}

void _uihandler::on_invite(UiCommand& command) {
  if (command.fields.size() < 4) return;
  const std::wstring& to = command.fields[1];
  ToSylvane(FormatText(std::wstring(L"ZUV_INVITE;%s;%s;%s"), to, command.fields[2], command.fields[3]));
  if (!g_engine) return;
  if (std::shared_ptr<CZuvMessengerItem> contact = g_engine->FindContact(to)) {
    contact->SendString(ToNarrow(
        FormatText(std::wstring(L"};%s;%s;%s;%s"), UserName(), command.fields[2], command.fields[3], Version())));
  }
}

// The receiving engine hands the text to its UI (a delivery of type 7 with
// the game-channel marker).
void _uihandler::on_gamechannel(UiCommand& command) {
  if (command.fields.size() < 3) return;
  ToSylvane(FormatText(std::wstring(L"ZUV_DELIVER;%1%;%2%;%3%;%4%;%5%;;;"), command.fields[1], std::wstring(L"7"),
                       std::wstring(L"**GAMECHANNEL"), UserName(), command.fields[2]));
}
