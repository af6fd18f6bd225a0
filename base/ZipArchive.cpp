#include "base/ZipArchive.h"

#include "base/ScopedFile.h"
#include "base/TextHelpers.h"

#include <zlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034B50;    // "PK" 3 4
constexpr uint32_t kCentralHeaderSignature = 0x02014B50;  // "PK" 1 2
constexpr size_t kLocalHeaderLength = 30;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// The announced sizes are taken from the network: refuse what would need
// more memory than any web UI file does, and stored data whose length is not
// the output length (it would overrun the output or leave part of it unset).
bool SizesAcceptable(const ZippedFile& entry) {
  if (entry.compressedSize > ZipArchive::kMaxEntrySize) return false;
  if (entry.size > ZipArchive::kMaxEntrySize) return false;
  if (entry.method == 0 && entry.compressedSize != entry.size) return false;
  return true;
}

std::unique_ptr<uint8_t[]> Allocate(uint64_t length) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[length]);
}

bool CrcMatches(const uint8_t* data, const ZippedFile& entry) {
  // crc32 wants a non-null pointer only when there is something to read.
  const uLong crc = crc32(0L, Z_NULL, 0);
  return crc32(crc, entry.size ? data : Z_NULL, entry.size) == entry.crc;
}

}  // namespace

bool SameSecond(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
         a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

int InflateRaw(uint8_t* output, size_t& outputLength, const uint8_t* input, size_t inputLength) {
  if (outputLength > UINT_MAX || inputLength > UINT_MAX) return Z_BUF_ERROR;
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  int result = inflateInit2(&stream, -MAX_WBITS);
  if (result != Z_OK) return result;
  // zlib refuses a null output pointer even when there is no room to fill.
  uint8_t none = 0;
  stream.next_in = const_cast<Bytef*>(input);
  stream.avail_in = static_cast<uInt>(inputLength);
  stream.next_out = outputLength ? output : &none;
  stream.avail_out = static_cast<uInt>(outputLength);
  result = inflate(&stream, Z_FINISH);
  const size_t produced = stream.total_out;
  const bool outputFull = stream.avail_out == 0;
  inflateEnd(&stream);
  switch (result) {
    case Z_STREAM_END: outputLength = produced; return Z_OK;
    case Z_NEED_DICT: return Z_DATA_ERROR;
    case Z_OK:
    case Z_BUF_ERROR:
      // Not finished in one go: either the output was too small or the
      // stream ran out of input before its end (a broken stream).
      return outputFull ? Z_BUF_ERROR : Z_DATA_ERROR;
    default: return result;
  }
}

ZipArchive::ZipArchive(const std::wstring& path) : path(path) {}

std::shared_ptr<ZippedFile> ZipArchive::ReadHeader(std::FILE* stream) const {
  uint8_t header[kLocalHeaderLength];
  if (std::fread(header, 1, sizeof header, stream) != sizeof header) return nullptr;
  const uint32_t signature = Le32(header);
  if (signature == kCentralHeaderSignature) return std::make_shared<ZippedFile>(ZippedFile::kEndMarkerName);
  if (signature != kLocalHeaderSignature) return nullptr;

  const uint16_t nameLength = Le16(header + 26);
  if (nameLength >= kMaxNameLength) return nullptr;
  std::string name(nameLength, '\0');
  if (nameLength && std::fread(&name[0], 1, nameLength, stream) != nameLength) return nullptr;

  auto entry = std::make_shared<ZippedFile>(ToWide(name));
  entry->method = Le16(header + 8);
  entry->crc = Le32(header + 14);
  entry->compressedSize = Le32(header + 18);
  entry->size = Le32(header + 22);
  entry->extraLength = Le16(header + 28);
  entry->SetModified(Le16(header + 12), Le16(header + 10));
  if (!SizesAcceptable(*entry)) return nullptr;

  // The extra field and the data must lie inside the file.
  struct stat status;
  if (fstat(fileno(stream), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
  const off_t position = ftello(stream);
  if (position < 0) return nullptr;
  const uint64_t dataEnd =
      static_cast<uint64_t>(position) + entry->extraLength + static_cast<uint64_t>(entry->compressedSize);
  if (dataEnd > static_cast<uint64_t>(status.st_size)) return nullptr;
  return entry;
}

bool ZipArchive::SkipData(std::FILE* stream, const ZippedFile& entry) const {
  const uint64_t skip = static_cast<uint64_t>(entry.extraLength) + entry.compressedSize;
  return fseeko(stream, static_cast<off_t>(skip), SEEK_CUR) == 0;
}

std::unique_ptr<uint8_t[]> ZipArchive::ReadData(std::FILE* stream, const ZippedFile& entry) const {
  if (!SizesAcceptable(entry)) return nullptr;
  if (entry.extraLength && fseeko(stream, static_cast<off_t>(entry.extraLength), SEEK_CUR) != 0) return nullptr;
  std::unique_ptr<uint8_t[]> output = Allocate(entry.size);
  if (!output) return nullptr;

  if (entry.method == 0) {
    if (std::fread(output.get(), 1, entry.size, stream) != entry.size) return nullptr;
    return output;
  }

  // A zero byte after the data, as old zlib versions wanted one more input
  // byte at the end of a raw stream.
  const uint64_t inputLength = static_cast<uint64_t>(entry.compressedSize) + 1;
  std::unique_ptr<uint8_t[]> input = Allocate(inputLength);
  if (!input) return nullptr;
  if (std::fread(input.get(), 1, entry.compressedSize, stream) != entry.compressedSize) return nullptr;
  input[entry.compressedSize] = 0;
  size_t produced = entry.size;
  if (InflateRaw(output.get(), produced, input.get(), inputLength) != Z_OK) return nullptr;
  // A stream that ends early still inflates "successfully": the output would
  // hold bytes never written.
  if (produced != entry.size) return nullptr;
  return output;
}

bool ZipArchive::CheckEntry(std::FILE* stream, const ZippedFile& entry) const {
  std::unique_ptr<uint8_t[]> data = ReadData(stream, entry);
  return data && CrcMatches(data.get(), entry);
}

bool ZipArchive::Validate() const {
  ScopedFile file(path);
  if (!file.get()) return false;
  // Every pass moves at least one header forward, so the walk ends.
  for (;;) {
    std::shared_ptr<ZippedFile> entry = ReadHeader(file.get());
    if (!entry) return false;
    if (entry->IsEndMarker()) return true;
    if (!CheckEntry(file.get(), *entry)) return false;
  }
}

std::unique_ptr<uint8_t[]> ZipArchive::ReadFile(const std::wstring& name, int32_t& size, const std::tm& cached,
                                                std::tm& modified) const {
  size = -1;
  ScopedFile file(path);
  if (!file.get()) return nullptr;
  for (;;) {
    std::shared_ptr<ZippedFile> entry = ReadHeader(file.get());
    if (!entry || entry->IsEndMarker()) return nullptr;
    if (entry->name == name) {
      modified = entry->modified;
      // Checked before a "not modified" answer too: a broken entry is not
      // there at all.
      std::unique_ptr<uint8_t[]> data = ReadData(file.get(), *entry);
      if (!data || !CrcMatches(data.get(), *entry)) return nullptr;
      if (SameSecond(cached, entry->modified)) {
        size = -2;
        return nullptr;
      }
      size = static_cast<int32_t>(entry->size);
      return data;
    }
    if (!SkipData(file.get(), *entry)) return nullptr;
  }
}

uint32_t ZipArchive::WebUiVersion() const {
  std::tm never;
  std::memset(&never, 0, sizeof never);
  never.tm_year = never.tm_mon = never.tm_mday = -1;
  never.tm_hour = never.tm_min = never.tm_sec = -1;
  std::tm modified;
  int32_t size = -1;
  std::unique_ptr<uint8_t[]> data = ReadFile(L"js/zuvUI.js", size, never, modified);
  if (!data || size < 0) return 0;

  // The entry's bytes have no terminator: every search stays inside them.
  const char* begin = reinterpret_cast<const char*>(data.get());
  const char* end = begin + size;
  static const char kKey[] = "var version=";
  const char* found = std::search(begin, end, kKey, kKey + sizeof kKey - 1);
  if (found == end) return 0;
  const char* start = found + sizeof kKey - 1;
  const char* stop = std::find(start, end, ';');
  const char* dot = std::find(start, stop, '.');
  if (dot == stop) return 0;
  const uint32_t major = static_cast<uint32_t>(LeadingInt(start, dot));
  const uint32_t minor = static_cast<uint32_t>(LeadingInt(dot + 1, stop));
  return (major << 16) + minor;
}
