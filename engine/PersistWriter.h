// The persist file's changes, held back so that the file is rewritten at
// most once a second: the first change arms a one-second wait, and the
// changes made until it ends are written together, in one rewrite. A server
// that changes a contact hundreds of times a second so costs one rewrite a
// second, not hundreds (the file sits on the SD cards such boxes run from).
//
// Reads see the changes held back. What is held back is written when the
// writer goes (the engine is deleted by the orderly stop) or when Flush is
// called. A rewrite that fails leaves the old file, as a failed write always
// did, and is told once until a write of the file succeeds again.
//
// All on the I/O thread, like the rest of the engine (whose entry points
// check it: base/ThreadCheck.h).
#pragma once

#include "base/AliveGuard.h"
#include "engine/PersistFile.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class PersistWriter {
 public:
  static constexpr std::chrono::milliseconds kHoldBack{1000};

  // `path` gives the file's path when it is read or written.
  explicit PersistWriter(std::function<std::string()> path, std::chrono::milliseconds holdBack = kHoldBack);
  // Writes what is held back.
  ~PersistWriter();
  PersistWriter(const PersistWriter&) = delete;
  PersistWriter& operator=(const PersistWriter&) = delete;

  // Appends the file's records, with the changes held back, to `records`.
  void Read(std::vector<PersistRecord>& records);
  // The value under the two keys (FindPersistValue), the changes held back
  // included.
  std::wstring ReadValue(const std::wstring& key1, const std::wstring& key2);
  // Stores `value` under the keys (ApplyPersistValue); the file follows
  // within the hold-back time.
  void Write(const std::wstring& key1, const std::wstring& key2, const std::wstring& value);
  // Writes the changes held back now. True when there were none or the
  // rewrite succeeded.
  bool Flush();
  bool HasPending() const { return pending.has_value(); }

 private:
  void ReadFile(std::vector<PersistRecord>& records) const;
  void Arm();
  void OnTimer(const boost::system::error_code& ec);

  std::function<std::string()> path;
  std::chrono::milliseconds holdBack;
  // The file's records as the next rewrite writes them; empty while nothing
  // is held back.
  std::optional<std::vector<PersistRecord>> pending;
  boost::asio::steady_timer timer;
  bool armed = false;
  AliveGuard<PersistWriter> alive;
};
