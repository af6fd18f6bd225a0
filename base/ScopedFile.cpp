/*
 * Opens in binary read mode on construction; closes only a non-null handle.
 */
#include "base/ScopedFile.h"

#include "base/TextHelpers.h"

ScopedFile::ScopedFile(const std::wstring& path) : file_(std::fopen(ToNarrow(path).c_str(), "rb")) {}

ScopedFile::~ScopedFile() {
  if (file_) std::fclose(file_);
}
