// A small writer of zip archives for the tests of the archive reader and the
// web server: entries stored or deflated, with the dates, sizes and checksums
// they should have or, where a test asks, wrong ones.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace zipkit {

inline uint16_t DosDate(int year, int month, int day) {
  return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
inline uint16_t DosTime(int hours, int minutes, int secondsField) {
  return static_cast<uint16_t>((hours << 11) | (minutes << 5) | secondsField);
}

inline uint32_t Crc(const std::string& data) {
  return crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
}

inline std::string Deflate(const std::string& data) {
  z_stream s;
  std::memset(&s, 0, sizeof s);
  EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&s, data.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(&out[0]);
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

struct ZipEntry {
  std::string name;
  std::string data;  // uncompressed content
  uint16_t method = 0;
  uint16_t dosDate = DosDate(2000, 3, 1);
  uint16_t dosTime = DosTime(12, 0, 0);
  std::string extra;
  // Written instead of the true values when set.
  std::optional<uint32_t> crc;
  std::optional<uint32_t> compressedSize;
  std::optional<uint32_t> size;
  std::optional<std::string> payload;  // the entry data as it lies in the file
};

inline ZipEntry Stored(const std::string& name, const std::string& data) {
  ZipEntry e;
  e.name = name;
  e.data = data;
  return e;
}
inline ZipEntry Deflated(const std::string& name, const std::string& data) {
  ZipEntry e = Stored(name, data);
  e.method = 8;
  return e;
}

inline void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// Local headers and data, then (unless told not to) a central directory and
// its end record, as zip writers lay them out.
inline std::string ZipBytes(const std::vector<ZipEntry>& entries, bool centralDirectory = true) {
  std::string out;
  std::string central;
  for (const ZipEntry& e : entries) {
    const std::string payload = e.payload ? *e.payload : (e.method == 0 ? e.data : Deflate(e.data));
    const uint32_t crc = e.crc ? *e.crc : Crc(e.data);
    const uint32_t compressed = e.compressedSize ? *e.compressedSize : static_cast<uint32_t>(payload.size());
    const uint32_t size = e.size ? *e.size : static_cast<uint32_t>(e.data.size());
    const uint32_t offset = static_cast<uint32_t>(out.size());

    Put32(out, 0x04034B50);
    Put16(out, 20);  // version needed
    Put16(out, 0);   // flags
    Put16(out, e.method);
    Put16(out, e.dosTime);
    Put16(out, e.dosDate);
    Put32(out, crc);
    Put32(out, compressed);
    Put32(out, size);
    Put16(out, static_cast<uint32_t>(e.name.size()));
    Put16(out, static_cast<uint32_t>(e.extra.size()));
    out += e.name + e.extra + payload;

    Put32(central, 0x02014B50);
    Put16(central, 20);  // version made by
    Put16(central, 20);  // version needed
    Put16(central, 0);
    Put16(central, e.method);
    Put16(central, e.dosTime);
    Put16(central, e.dosDate);
    Put32(central, crc);
    Put32(central, compressed);
    Put32(central, size);
    Put16(central, static_cast<uint32_t>(e.name.size()));
    Put16(central, 0);  // extra
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    Put32(central, 0);  // external attributes
    Put32(central, offset);
    central += e.name;
  }
  if (!centralDirectory) return out;
  const uint32_t centralOffset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054B50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, centralOffset);
  Put16(out, 0);
  return out;
}

}  // namespace zipkit
