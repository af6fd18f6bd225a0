// One console model from the server configuration.
#pragma once

#include <cstdint>
#include <string>

class ConsoleType {
 public:
  // Type codes: the console models, the two group-address prefixes of the
  // prefix map (multicast, broadcast), and 0 for anything else. The engine's
  // console families (engine/ConsoleFamily.h) group the models.
  enum : int32_t {
    kNoConsole = 0,
    kXbox = 1,
    kXbox360 = 2,
    kXboxOne = 3,
    kPsp = 4,
    kPsVita = 5,
    kPlaystation2 = 6,
    kPlaystation3 = 7,
    kPlaystation4 = 8,
    kGamecube = 9,
    kSwitch = 10,
    kWii = 11,
    kWiiU = 12,
    kMulticast = 254,
    kBroadcast = 255,
  };

  ConsoleType(const std::wstring& manufacturer, const std::wstring& model);

  std::wstring manufacturer;
  std::wstring model;
  int32_t type;
};
