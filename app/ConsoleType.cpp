/*
 * Turns a console record's manufacturer and model into a type code by scanning a fixed table in
 * order. The constructor keeps the first matching row and leaves kNoConsole when no row matches.
 */
#include "app/ConsoleType.h"

namespace {
struct TypeRow {
  const wchar_t* manufacturer;
  const wchar_t* model;  // null: any model
  int32_t type;
};

// Names compare exactly and with case. A row with a null model matches every model of its
// manufacturer, so only those rows depend on where they sit in the table.
const TypeRow kTypes[] = {
    {L"Microsoft", L"Xbox", ConsoleType::kXbox},
    {L"Microsoft", L"Xbox 360", ConsoleType::kXbox360},
    {L"Microsoft", L"Xbox One", ConsoleType::kXboxOne},
    {L"Sony", L"PSP", ConsoleType::kPsp},
    {L"Sony", L"PS Vita", ConsoleType::kPsVita},
    {L"Sony", L"Playstation 2", ConsoleType::kPlaystation2},
    {L"Sony", L"Playstation 3", ConsoleType::kPlaystation3},
    {L"Sony", L"Playstation 4", ConsoleType::kPlaystation4},
    {L"Nintendo", L"Gamecube", ConsoleType::kGamecube},
    {L"Nintendo", L"Switch", ConsoleType::kSwitch},
    {L"Nintendo", L"Wii", ConsoleType::kWii},
    {L"Nintendo", L"Wii U", ConsoleType::kWiiU},
    {L"Broadcast", nullptr, ConsoleType::kBroadcast},
    {L"Multicast", nullptr, ConsoleType::kMulticast},
};
}  // namespace

ConsoleType::ConsoleType(const std::wstring& manufacturer_, const std::wstring& model_)
    : manufacturer(manufacturer_), model(model_), type(kNoConsole) {
  for (const TypeRow& row : kTypes) {
    // ("Sony", "PS Vita") stops at the PS Vita row and gets 5. ("Sony", "PS5") matches no row and
    // stays 0. ("Broadcast", "anything") gets 255.
    if (manufacturer == row.manufacturer && (!row.model || model == row.model)) {
      type = row.type;
      break;
    }
  }
}
