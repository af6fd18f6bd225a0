// The framing of UI commands (ui/_uihandler, ui/UiCommand) and the UTF-8
// conversions under it (app/Utf8Units) on any bytes: a datagram, a stream of
// commands, and the conversions' own promises.
#include "FuzzSupport.h"
#include "base/Utf8Units.h"
#include "ui/UiCommand.h"
#include "ui/_uihandler.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const boost::asio::ip::udp::endpoint sender(boost::asio::ip::address_v4::loopback(), 34000);

  // A datagram: the receive buffer holds one byte more than a command.
  const size_t datagram = size < _uihandler::kDatagramSize + 1 ? size : _uihandler::kDatagramSize + 1;
  std::wstring units;
  if (_uihandler::DatagramCommandText(bytes, datagram, units)) {
    UiCommand command(units, sender);
    if (command.fields.empty() || !command.FromDatagram()) std::abort();
  }

  // The same bytes as a stream: the commands taken and what is left add up.
  const std::string pending(bytes, size);
  size_t commands = 0, characters = 0;
  const size_t taken = _uihandler::TakeStreamCommands(pending, [&](const std::wstring& line) {
    UiCommand command(line);
    if (command.fields.empty() || command.FromDatagram()) std::abort();
    ++commands;
    characters += line.size() + 1;
    return commands < 1000;
  });
  if (taken != characters || taken > size) std::abort();
  if (commands < 1000 && pending.find('\x01', taken) != std::string::npos) std::abort();

  // UTF-8: well-formed bytes come back unchanged; any text becomes
  // well-formed UTF-8; a cut never ends inside a character.
  std::wstring decoded;
  const bool wellFormed = Utf8ToUnits(pending, decoded);
  if (wellFormed && UnitsToUtf8(decoded) != pending) std::abort();
  std::wstring wide;
  for (size_t i = 0; i + 1 < size; i += 2) wide.push_back(wchar_t(data[i] << 8 | data[i + 1]));
  std::wstring back;
  if (!Utf8ToUnits(UnitsToUtf8(wide), back)) std::abort();
  const size_t limit = size == 0 ? 0 : data[0];
  const size_t cut = Utf8CutLength(pending, limit);
  if (cut > limit || cut > size) std::abort();
  if (wellFormed && !Utf8ToUnits(pending.substr(0, cut), back)) std::abort();
  return 0;
}
