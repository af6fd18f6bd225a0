/*
 * Writes files through a temporary sibling that is synced and renamed, reads whole regular files,
 * and removes temporaries left by interrupted writes. CreateTempBeside makes the name pattern that
 * RemoveLeftoverTemps later matches. A mutex-guarded set links ReportWriteFailure and
 * WriteFileAtomically: a report adds the path, and a later good write removes it, so the next
 * failure is told again.
 */
#include "base/Files.h"

#include "base/Console.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace {

// The paths whose failed write has been told and not yet followed by a good
// one. The main thread writes the configuration, the I/O thread the rest.
std::mutex g_toldMutex;
std::set<std::string> g_toldFailures;

}  // namespace

int CreateTempBeside(const std::string& path, std::string& tempPath) {
  std::vector<char> name(path.begin(), path.end());
  static const char suffix[] = ".tmpXXXXXX";
  // sizeof suffix counts the terminating zero, so mkostemp gets a C string ending in the six Xs it
  // replaces.
  name.insert(name.end(), suffix, suffix + sizeof suffix);  // with the zero
  int fd = mkostemp(name.data(), O_CLOEXEC);                // mode 0600
  if (fd < 0) return -1;
  tempPath.assign(name.data());
  return fd;
}

bool WriteFileAtomically(const std::string& path, const std::string& bytes, mode_t mode) {
  std::string temp;
  int fd = CreateTempBeside(path, temp);
  if (fd < 0) return false;
  // The first failure's reason is the one the caller gets in errno.
  int failure = 0;
  // A failing call that left errno at zero is reported as EIO; later failures never replace the
  // first.
  auto fail = [&failure](int error) {
    if (failure == 0) failure = error != 0 ? error : EIO;
  };
  if (fchmod(fd, mode) != 0) fail(errno);
  size_t done = 0;
  while (failure == 0 && done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes no bytes counts as ENOSPC, so the loop cannot spin forever.
    if (n < 0)
      fail(errno);
    else if (n == 0)
      fail(ENOSPC);
    else
      done += size_t(n);
  }
  // fsync comes before rename so the contents are on disk before the name points at them.
  if (failure == 0 && fsync(fd) != 0) fail(errno);
  if (close(fd) != 0) fail(errno);
  // rename replaces whatever entry stands at the path, a symbolic link too.
  if (failure == 0 && rename(temp.c_str(), path.c_str()) != 0) fail(errno);
  // errno is set after unlink, so unlink's own result cannot replace the first reason.
  if (failure != 0) {
    unlink(temp.c_str());
    errno = failure;
    return false;
  }
  std::lock_guard<std::mutex> lock(g_toldMutex);
  g_toldFailures.erase(path);
  return true;
}

void ReportWriteFailure(const std::string& path, int error) {
  {
    std::lock_guard<std::mutex> lock(g_toldMutex);
    // A path already in the set returns silently; the mutex is released before the console write.
    if (!g_toldFailures.insert(path).second) return;
  }
  ConsoleLine("Error: cannot write " + path + ": " + std::strerror(error));
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  bytes.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    bytes.append(buf, size_t(n));
  }
  close(fd);
  return true;
}

void RemoveLeftoverTemps(const std::string& path) {
  const size_t slash = path.rfind('/');
  // For "/etc/app.conf" dir is "/etc/" and prefix "app.conf.tmp"; a path without a slash searches
  // ".".
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp";
  const size_t kRandomChars = 6;  // the XXXXXX of mkostemp
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> leftovers;
  while (dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name.size() != prefix.size() + kRandomChars || name.compare(0, prefix.size(), prefix) != 0) continue;
    bool ours = true;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
      if (!std::isalnum(static_cast<unsigned char>(name[i]))) ours = false;
    }
    if (ours) leftovers.push_back(name);
  }
  closedir(d);
  for (const std::string& name : leftovers) {
    const std::string full = (slash == std::string::npos ? std::string() : dir) + name;
    struct stat st;
    // lstat keeps a symbolic link or directory that has a matching name from being removed.
    if (lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(full.c_str());
  }
}
