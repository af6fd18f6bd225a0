#include "app/ConsoleType.h"

namespace {
struct TypeRow {
  const wchar_t* manufacturer;
  const wchar_t* model;  // null: any model
  int32_t type;
};

const TypeRow kTypes[] = {
    {L"Microsoft", L"Xbox", 1},       {L"Microsoft", L"Xbox 360", 2},      {L"Microsoft", L"Xbox One", 3},
    {L"Sony", L"PSP", 4},             {L"Sony", L"PS Vita", 5},            {L"Sony", L"Playstation 2", 6},
    {L"Sony", L"Playstation 3", 7},   {L"Sony", L"Playstation 4", 8},      {L"Nintendo", L"Gamecube", 9},
    {L"Nintendo", L"Switch", 10},     {L"Nintendo", L"Wii", 11},           {L"Nintendo", L"Wii U", 12},
    {L"Broadcast", nullptr, ConsoleType::kBroadcast}, {L"Multicast", nullptr, ConsoleType::kMulticast},
};
}  // namespace

ConsoleType::ConsoleType(const std::wstring& manufacturer_, const std::wstring& model_)
    : manufacturer(manufacturer_), model(model_), type(0) {
  for (const TypeRow& row : kTypes) {
    if (manufacturer == row.manufacturer && (!row.model || model == row.model)) {
      type = row.type;
      break;
    }
  }
}
