// A file opened for binary reading, closed when the object ends.
#pragma once

#include <cstdio>
#include <string>

class ScopedFile {
 public:
  // Opens the path (narrowed byte by byte) for reading; get() is null when
  // that failed.
  explicit ScopedFile(const std::wstring& path);
  ~ScopedFile();
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;

  std::FILE* get() const { return file_; }

 private:
  std::FILE* file_;
};
