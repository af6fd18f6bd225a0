// The persist file reader (engine/PersistFile) on any bytes; every record it
// reads is written and read back unchanged.
#include "FuzzSupport.h"
#include "engine/PersistFile.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::vector<PersistRecord> records;
  ParsePersistText(bytes, records);
  for (const PersistRecord& record : records) {
    if (record.size() < 2) std::abort();
    std::vector<PersistRecord> again;
    ParsePersistText(std::string(kPersistHeader) + "\n" + FormatPersistRecord(record), again);
    if (again.size() != 1 || again[0] != record) std::abort();
    for (const std::wstring& field : record) {
      std::vector<std::wstring> split = SplitPersistValue(field);
      if (split.empty()) std::abort();
    }
    PersistKey(record[0]);
  }
  return 0;
}
