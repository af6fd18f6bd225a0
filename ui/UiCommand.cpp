/*
 * Splits command text into fields, at ';' for datagrams with their sender kept, and at TAB for
 * other lines with an all-zero sender.
 */
#include "ui/UiCommand.h"

#include "base/TextHelpers.h"

UiCommand::UiCommand(const std::wstring& units, const boost::asio::ip::udp::endpoint& sender_) : sender(sender_) {
  Split(units, L';');
}

UiCommand::UiCommand(const std::wstring& line) : sender(boost::asio::ip::address_v4(), 0) { Split(line, L'\t'); }

bool UiCommand::FromDatagram() const {
  return sender != boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(), 0);
}

void UiCommand::Split(const std::wstring& line, wchar_t separator) { fields = SplitAtEach(line, separator); }
