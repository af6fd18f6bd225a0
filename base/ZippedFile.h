// One entry header of the web UI archive, as read from its local file header.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

class ZippedFile {
 public:
  // Every field but the name is zero.
  explicit ZippedFile(const std::wstring& name);

  // The entry that stands for the start of the central directory: the walk
  // over the entries ends there.
  static const wchar_t* const kEndMarkerName;  // "%eof%"
  bool IsEndMarker() const;

  // Sets `modified` from the DOS date and time fields of the header. The
  // fields are taken as a UTC date and time and counted as seconds since the
  // Epoch, so a value out of its range carries into the next field (seconds
  // 60 and 62 are the next minute, 31 April is 1 May); a month of 0 or 13 to
  // 15 carries the same way (month 0 is December of the year before).
  void SetModified(uint16_t dosDate, uint16_t dosTime);

  uint32_t compressedSize;  // bytes of entry data in the file
  uint32_t method;          // 0: stored, anything else: raw DEFLATE
  uint32_t extraLength;     // length of the extra field after the name
  std::wstring name;        // the name's bytes, one wide character each
  uint32_t crc;             // CRC-32 of the uncompressed data
  uint32_t size;            // uncompressed size
  std::tm modified;         // modification time, UTC
};
