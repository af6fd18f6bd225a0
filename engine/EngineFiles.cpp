// The engine's two files in the configuration directory: the persist file
// "zuvEnginePersist.txt" (its text in engine/PersistFile.h, its held-back
// rewrites in engine/PersistWriter.h) and the database "zuv.dat"
// (engine/EngineDatabase.h).
#include "app/UserConfig.h"
#include "base/TextHelpers.h"
#include "engine/CZuvEngine.h"
#include "engine/EngineDatabase.h"

namespace {

std::wstring ConfigDir() { return g_config ? g_config->configDir : std::wstring(); }

}  // namespace

std::string CZuvEngine::PersistFilePath() const { return ToNarrow(ConfigDir() + kPersistFileName); }

void CZuvEngine::ReadPersistFile(std::vector<PersistRecord>& records) { persist.Read(records); }

void CZuvEngine::WritePersistValue(const std::wstring& key1, const std::wstring& key2, const std::wstring& value) {
  persist.Write(key1, key2, value);
}

std::wstring CZuvEngine::ReadPersistValue(const std::wstring& key1, const std::wstring& key2) {
  return persist.ReadValue(key1, key2);
}

void CZuvEngine::FlushPersistFile() { persist.Flush(); }

void CZuvEngine::OpenDatabase() { OpenEngineDatabase(ToNarrow(FormatText(std::wstring(L"%1%zuv.dat"), ConfigDir()))); }
