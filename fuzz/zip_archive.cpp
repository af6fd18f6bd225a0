// The web UI archive reader (ui/ZipArchive) on any file: validation, lookups,
// the version text and the header walk; and raw inflation of any bytes.
#include "FuzzSupport.h"
#include "base/ZipArchive.h"

#include <zlib.h>

#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::ScratchDirectory() + "webui.zip";
  fuzz::WriteScratchFile(path, data, size);

  ZipArchive archive(ToWide(path));
  archive.Validate();
  std::tm cached{}, modified{};
  for (const wchar_t* name : {L"js/zuvUI.js", L"index.htm", L"a", L""}) {
    int32_t length = 0;
    std::unique_ptr<uint8_t[]> bytes = archive.ReadFile(name, length, cached, modified);
    // A returned entry has its size; nothing else is returned with a size.
    if (bytes && length < 0) std::abort();
    if (!bytes && length >= 0) std::abort();
    if (bytes && length > 0) {
      volatile uint8_t last = bytes[length - 1];
      (void)last;
    }
  }
  const uint32_t version = archive.WebUiVersion();
  (void)version;

  // The walk step by step, as the operations above do it.
  if (std::FILE* stream = std::fopen(path.c_str(), "rb")) {
    for (int entries = 0; entries < 64; ++entries) {
      std::shared_ptr<ZippedFile> entry = archive.ReadHeader(stream);
      if (!entry || entry->IsEndMarker()) break;
      const bool ok = entries % 2 == 0 ? archive.CheckEntry(stream, *entry) : archive.SkipData(stream, *entry);
      if (!ok) break;
    }
    std::fclose(stream);
  }

  // Raw DEFLATE: never more output than room, whatever the input.
  std::vector<uint8_t> out(size < 8192 ? 8192 : size * 4);
  size_t produced = out.size();
  if (InflateRaw(out.data(), produced, data, size) == Z_OK && produced > out.size()) std::abort();
  return 0;
}
