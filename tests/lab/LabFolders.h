// Folders for tests of what a full or read-only file system does to the
// engine's files: private tmpfs mounts that nobody else sees. They use
// nothing of ours, so tests of every layer may use them.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace lab {

// A tmpfs with `options` mounted over `dir` in a mount namespace of this
// process's own (nobody else sees it). False without the rights to (root).
inline bool MountPrivateTmpfs(const std::string& dir, const char* options) {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
}

// A folder on a full file system: a small tmpfs mounted over `dir` in a
// mount namespace of this process's own (nobody else sees it), holding
// `files` (name, bytes) and a filler that takes all the room left, so that
// every further write there fails with ENOSPC. Unmounted when it goes.
class FullFolder {
 public:
  FullFolder() = default;
  FullFolder(const FullFolder&) = delete;
  FullFolder& operator=(const FullFolder&) = delete;
  ~FullFolder() {
    if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
  }

  // False without the rights to (root).
  bool Make(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files) {
    if (!MountPrivateTmpfs(dir, "size=64k,mode=0700")) return false;
    mounted = dir;
    for (const auto& file : files) {
      if (!WriteAll(dir + "/" + file.first, file.second)) return false;
    }
    const int fd = open((dir + "/.filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    // Whatever part of a page is left: one byte at a time.
    while (write(fd, "f", 1) > 0) {
    }
    close(fd);
    return full;
  }

 private:
  static bool WriteAll(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    return close(fd) == 0 && ok;
  }

  std::string mounted;
};

// A folder that can be made read-only and writable again: an empty tmpfs
// mounted over `dir` as MountPrivateTmpfs does (root ignores permission
// bits, so only a read-only mount refuses its writes). Unmounted when it
// goes.
class ReadOnlyFolder {
 public:
  ReadOnlyFolder() = default;
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  ~ReadOnlyFolder() {
    if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
  }

  // Mounted and read-only; false without the rights to (root).
  bool Make(const std::string& dir) {
    if (!MountPrivateTmpfs(dir, "size=1m,mode=0700")) return false;
    mounted = dir;
    return SetReadOnly(true);
  }
  bool SetReadOnly(bool readOnly) {
    return mount(nullptr, mounted.c_str(), nullptr, MS_REMOUNT | (readOnly ? MS_RDONLY : 0), nullptr) == 0;
  }

 private:
  std::string mounted;
};

}  // namespace lab
