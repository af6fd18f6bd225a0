/*
 * Write seeds `pending` with the file's records once and applies each change there; Arm starts one
 * wait, whose end or the destructor calls Flush to rewrite the file and clear `pending`.
 */
#include "engine/PersistWriter.h"

#include "app/CZuvApp.h"
#include "base/Files.h"

#include <cerrno>

PersistWriter::PersistWriter(std::function<std::string()> path_, std::chrono::milliseconds holdBack_)
    : path(std::move(path_)), holdBack(holdBack_), timer(g_ioService), alive(this) {}

// Revoked first, so a wait still pending never reaches this object.
PersistWriter::~PersistWriter() {
  alive.Revoke();
  Flush();
}

void PersistWriter::ReadFile(std::vector<PersistRecord>& records) const {
  std::string bytes;
  if (!ReadWholeFile(path(), bytes)) return;
  ParsePersistText(bytes, records);
}

void PersistWriter::Read(std::vector<PersistRecord>& records) {
  // `pending` already holds the file's records plus the changes; reading the file too would
  // duplicate them.
  if (pending) {
    records.insert(records.end(), pending->begin(), pending->end());
    return;
  }
  ReadFile(records);
}

std::wstring PersistWriter::ReadValue(const std::wstring& key1, const std::wstring& key2) {
  std::vector<PersistRecord> records;
  Read(records);
  return FindPersistValue(records, key1, key2);
}

void PersistWriter::Write(const std::wstring& key1, const std::wstring& key2, const std::wstring& value) {
  if (!pending) {
    pending.emplace();
    ReadFile(*pending);
  }
  ApplyPersistValue(*pending, key1, key2, value);
  Arm();
}

bool PersistWriter::Flush() {
  if (!pending) return true;
  const std::string file = path();
  const bool written = WriteFileAtomically(file, FormatPersistText(*pending), 0600);
  const int error = errno;
  pending.reset();
  // The old file stays whole when this fails, and reads see it again; the
  // user hears why, once.
  if (!written) ReportWriteFailure(file, error);
  return written;
}

void PersistWriter::Arm() {
  // Later writes join the pending wait without extending it.
  if (armed) return;
  armed = true;
  timer.expires_after(holdBack);
  timer.async_wait(alive.Bind<&PersistWriter::OnTimer>());
}

void PersistWriter::OnTimer(const boost::system::error_code& ec) {
  // Cleared on every completion, an aborted one too, so the next Write can arm again.
  armed = false;
  if (ec) return;
  Flush();
}
