// Small pieces shared by the lab helper programs (tests/*/lab_*.cpp), the
// frame-path tests, the UI server tests, the fuzz targets and the
// micro-benchmarks: the test console prefixes, hexadecimal frame text,
// running a piece of work on the I/O thread, a network namespace of the
// process's own (also without root), a capture adapter without a device,
// sockets on loopback, and the folders of lab/LabFolders.h.
#pragma once

#include "app/CZuvApp.h"
#include "engine/MirelAdapter.h"
#include "lab/LabFolders.h"

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace lab {

// The test console prefixes of the fake vendor host (tests/fakes/vendor):
// 0A5A01.. Microsoft, 125A04.. Sony, 1A5A09.. Nintendo; the third byte is
// the console type. A server configuration document for ReadServerConfig.
inline const wchar_t* const kConsolePrefixes =
    L"<config>"
    L"<console manufacturer=\"Microsoft\" id=\"Xbox\"><mac>0A5A01</mac></console>"
    L"<console manufacturer=\"Microsoft\" id=\"Xbox 360\"><mac>0A5A02</mac></console>"
    L"<console manufacturer=\"Microsoft\" id=\"Xbox One\"><mac>0A5A03</mac></console>"
    L"<console manufacturer=\"Sony\" id=\"PSP\"><mac>125A04</mac></console>"
    L"<console manufacturer=\"Sony\" id=\"PS Vita\"><mac>125A05</mac></console>"
    L"<console manufacturer=\"Sony\" id=\"Playstation 2\"><mac>125A06</mac></console>"
    L"<console manufacturer=\"Sony\" id=\"Playstation 3\"><mac>125A07</mac></console>"
    L"<console manufacturer=\"Sony\" id=\"Playstation 4\"><mac>125A08</mac></console>"
    L"<console manufacturer=\"Nintendo\" id=\"Gamecube\"><mac>1A5A09</mac></console>"
    L"<console manufacturer=\"Nintendo\" id=\"Switch\"><mac>1A5A0A</mac></console>"
    L"<console manufacturer=\"Nintendo\" id=\"Wii\"><mac>1A5A0B</mac></console>"
    L"<console manufacturer=\"Nintendo\" id=\"Wii U\"><mac>1A5A0C</mac></console>"
    L"</config>";

inline std::string Hex(const uint8_t* data, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

inline std::string Hex(const std::string& bytes) {
  return Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

inline std::vector<uint8_t> Unhex(const std::string& text) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Runs `work` on the I/O thread and waits for it.
template <typename Work>
void OnIoThread(Work work) {
  std::promise<void> done;
  boost::asio::post(g_ioService, [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

// Writes `text` to the file at `path` in one write: 0, or the error.
inline int WriteProcFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = write(fd, text.data(), text.size()) == ssize_t(text.size()) ? 0 : errno;
  close(fd);
  return error;
}

// Moves a process without the right to make a network namespace into a new
// user namespace, in which it is root, and a new network namespace owned by
// it. Empty when done, otherwise why not. The kernel allows this only to a
// process that runs one thread, and only where user namespaces are allowed.
inline std::string EnterOwnUserNamespace() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    const int error = errno;
    std::string why =
        std::string("cannot make a user and network namespace without root: unshare: ") + std::strerror(error);
    if (error == EINVAL) {
      const auto threads =
          std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
      why += " (the test process runs " + std::to_string(threads) + " threads; only a process of one thread may)";
    } else {
      why +=
          " (this system does not allow user namespaces to this user: see the sysctls user.max_user_namespaces, "
          "kernel.unprivileged_userns_clone and kernel.apparmor_restrict_unprivileged_userns, or run as root)";
    }
    return why;
  }
  // A process without root may map only its own user and group, and its
  // group only once it has given up setgroups.
  const std::pair<const char*, std::string> maps[] = {
      {"/proc/self/setgroups", "deny"},
      {"/proc/self/uid_map", "0 " + std::to_string(uid) + " 1"},
      {"/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"},
  };
  for (const auto& map : maps) {
    if (const int error = WriteProcFile(map.first, map.second)) {
      return std::string("cannot map this user to root in its user namespace: ") + map.first + ": " +
             std::strerror(error);
    }
  }
  return std::string();
}

// Moves this process into a new network namespace, in which only loopback
// exists (down): root makes it directly, any other user inside a user
// namespace of its own (EnterOwnUserNamespace). Empty when done, otherwise
// why not. Later calls in the same process make a further namespace each;
// without root, those run as the root of the user namespace the first call
// made.
inline std::string EnterNetworkNamespace() {
  if (unshare(CLONE_NEWNET) == 0) return std::string();
  if (errno != EPERM) return std::string("cannot make a network namespace: unshare: ") + std::strerror(errno);
  return EnterOwnUserNamespace();
}

// A capture adapter without a device; what it is asked to send is dropped.
class NullAdapter : public MirelAdapter {
 public:
  explicit NullAdapter(std::string name) : name(std::move(name)) {}
  void Close() override {}
  bool SendFrame(const uint8_t*, uint32_t) override { return false; }
  bool IsReady() override { return true; }
  bool GetPermanentMac(uint8_t* mac) override {
    static const uint8_t own[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    std::memcpy(mac, own, 6);
    return true;
  }
  std::string InterfaceName() const override { return name; }

 private:
  std::string name;
};

// A socket of `type` (SOCK_DGRAM or SOCK_STREAM, with any SOCK_* flags)
// bound to 127.0.0.1 on a port the kernel picks, which goes to *port; -1
// when that fails.
inline int LoopbackSocket(int type, uint16_t* port) {
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(at.sin_port);
  return fd;
}

}  // namespace lab
