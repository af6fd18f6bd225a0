// Small file operations shared by the configuration, persist and download
// code.
#pragma once

#include <sys/types.h>
#include <string>

// Writes `bytes` to `path` through a temporary file in the same directory that
// is then renamed over the path: a reader never sees half a file, the old file
// stays whole when writing fails, and a symbolic link planted at the path is
// replaced, not followed. The file gets `mode` (0600 unless said otherwise).
// On failure errno tells the reason (of the first step that failed).
bool WriteFileAtomically(const std::string& path, const std::string& bytes, mode_t mode = 0600);

// One console line: the file at `path` could not be written, and the
// system's reason for `error` (an errno value). Told once per path until a
// write of that path succeeds again (WriteFileAtomically): a read-only
// folder or a full disk, with a server that makes the engine write hundreds
// of times a second, must not fill the log.
void ReportWriteFailure(const std::string& path, int error);

// Reads a whole regular file. False when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& bytes);

// A fresh temporary file name beside `path` ("<path>.tmpXXXXXX"), created
// empty with mode 0600 and O_EXCL. Returns the open descriptor, or -1.
int CreateTempBeside(const std::string& path, std::string& tempPath);

// Removes the temporary files that CreateTempBeside made beside `path` and
// that nobody renamed or removed: the process ended (through _exit) while it
// wrote one. Only regular files named exactly "<path>.tmp" and six letters
// or digits go; nothing else in the directory is touched.
void RemoveLeftoverTemps(const std::string& path);
