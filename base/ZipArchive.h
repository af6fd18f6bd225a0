// Reader of the web UI archive "webui.zip": a sequence of zip local file
// headers with their data (stored or raw DEFLATE), ended by the first central
// directory header. Only the local headers are read, from the start of the
// file, on every operation; no file stays open and nothing is cached, so an
// archive replaced on disk is seen by the next call.
//
// The archive comes from the network. Its sizes are never trusted: an entry
// whose data would run past the end of the file, whose announced sizes exceed
// kMaxEntrySize, whose stored size disagrees with its data size, that
// inflates to another size than announced or whose CRC-32 is wrong is broken.
// A broken entry makes Validate fail and is never returned by ReadFile; a
// broken header also ends the walk, so nothing behind it is found.
#pragma once

#include "base/ZippedFile.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

class ZipArchive {
 public:
  // Largest entry accepted, compressed and uncompressed.
  static constexpr uint64_t kMaxEntrySize = 64ull * 1024 * 1024;
  // Names must be shorter than this.
  static constexpr uint32_t kMaxNameLength = 1000;

  explicit ZipArchive(const std::wstring& path);

  // True when the file opens and every entry up to the central directory
  // reads, has its announced size and matches its CRC-32.
  bool Validate() const;

  // Looks up the entry named `name` (byte for byte, letter case included,
  // for example L"js/zuvUI.js") and returns its bytes, of which the caller
  // takes ownership; `size` is their count and `modified` the entry's time
  // (UTC). When the entry's time equals `cached` in year, month, day, hours,
  // minutes and seconds, nothing is returned and `size` is -2 (not modified).
  // When there is no such entry, the file is missing or the entry is broken,
  // the result is null and `size` is -1. A returned buffer for an empty entry
  // is non-null with `size` 0.
  std::unique_ptr<uint8_t[]> ReadFile(const std::wstring& name, int32_t& size, const std::tm& cached,
                                      std::tm& modified) const;

  // Version of the web UI in the archive, from the text "var version=X.Y;"
  // in "js/zuvUI.js": X * 65536 + Y, each number read like atoi. 0 when the
  // entry, the text or the dot is missing.
  uint32_t WebUiVersion() const;

  // Steps of the walk over an open archive, for the operations above.

  // Reads the next local header and the name. Returns the entry, the end
  // marker (ZippedFile::IsEndMarker) at a central directory header, or null
  // for anything else: a short read, another signature, a name of
  // kMaxNameLength bytes or more, or a broken header as described above.
  std::shared_ptr<ZippedFile> ReadHeader(std::FILE* stream) const;
  // Moves past the extra field and the data of `entry`; the stream stands
  // just after its name. True when the move succeeded.
  bool SkipData(std::FILE* stream, const ZippedFile& entry) const;
  // Reads and, unless stored, inflates the data of `entry` (the stream stands
  // just after its name). Returns exactly entry.size bytes, or null when the
  // data can't be read, won't inflate, or inflates to another size. The
  // CRC-32 is not checked here.
  std::unique_ptr<uint8_t[]> ReadData(std::FILE* stream, const ZippedFile& entry) const;
  // ReadData and a CRC-32 check of the result.
  bool CheckEntry(std::FILE* stream, const ZippedFile& entry) const;

  std::wstring path;
};

// Two calendar times that name the same second (an If-Modified-Since date
// against a file's time); the other fields do not count.
bool SameSecond(const std::tm& a, const std::tm& b);

// One-shot raw DEFLATE (RFC 1951) inflation of `input` into `output`, which
// has room for `outputLength` bytes. Returns Z_OK (0) only when the end of the
// DEFLATE stream was reached; `outputLength` is then the count of bytes
// produced, which may be less than the room given. A stream that ends early
// in its input or needs a dictionary gives Z_DATA_ERROR; too little output
// room gives Z_BUF_ERROR; other zlib errors are returned as they are.
int InflateRaw(uint8_t* output, size_t& outputLength, const uint8_t* input, size_t inputLength);
