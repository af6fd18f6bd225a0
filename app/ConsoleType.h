// One console model from the server configuration.
#pragma once

#include <cstdint>
#include <string>

class ConsoleType {
 public:
  // Type codes: 1..12 console models, 254 multicast, 255 broadcast, 0 other.
  enum : int32_t { kMulticast = 254, kBroadcast = 255 };

  ConsoleType(const std::wstring& manufacturer, const std::wstring& model);

  std::wstring manufacturer;
  std::wstring model;
  int32_t type;
};
