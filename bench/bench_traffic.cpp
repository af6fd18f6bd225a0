// Traffic tools of the frame-path benchmark, one program with four modes:
//
//   bench_traffic lan-source --if IF --src MAC --dst MAC --run ID --rate FPS --count N [--size BYTES]
//   bench_traffic lan-sink   --if IF --run ID [--src MAC]
//   bench_traffic udp-source --bind ADDR:PORT --to ADDR:PORT --src MAC --dst MAC --run ID --rate FPS
//                            --count N [--size BYTES] [--tag D]
//   bench_traffic udp-sink   --bind ADDR:PORT --run ID [--tag D] [--by-dest]
//
// Sources send `count` stamped console frames (LAN: raw Ethernet frames on
// an AF_PACKET socket; UDP: tunnel frames, tag letter + ';' + frame) paced at
// `rate` frames per second (0: as fast as possible), batched with sendmmsg,
// and print one JSON line: {"sent", "send_errors", "elapsed_s", "rate"}.
//
// Sinks print "ready", count the frames of their run (recvmmsg, busy
// polling unless --block) until standard input closes or reads "q", then
// print one JSON line with distinct frames, duplicates, frames of other runs
// and one-way latency percentiles (ns), plus the socket's own drop count, so
// the harness can tell its own losses from those of the relay under test.
// With --by-dest (a UDP sink bound to 0.0.0.0 that stands for many peers at
// as many addresses of its namespace) the frames are counted per destination
// address: "frames" and "dups" are the sums, "destinations" how many
// addresses received any, "min_frames" the fewest one received, "lat_ns"
// that of the first copy of each frame.
//
// --size is the Ethernet frame length without FCS (default 128; the tunnel
// datagram is 2 bytes longer). --cpu N pins the process to one CPU.
#include "bench/bench_common.h"

#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace bench;

namespace {

constexpr int kBatch = 64;
constexpr size_t kBufSize = 2048;

struct Args {
  std::map<std::string, std::string> values;
  std::string Get(const std::string& key, const std::string& fallback = "") const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
  bool Has(const std::string& key) const { return values.count(key) != 0; }
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_traffic: %s\n", what.c_str());
  std::exit(2);
}

[[noreturn]] void FailErrno(const std::string& what) { Fail(what + ": " + std::strerror(errno)); }

uint64_t ToU64(const std::string& text, const char* name) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') Fail(std::string("bad --") + name + " " + text);
  return v;
}

void PinTo(const Args& a) {
  if (!a.Has("cpu")) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(int(ToU64(a.Get("cpu"), "cpu")), &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) FailErrno("sched_setaffinity");
}

int PacketSocket(const std::string& ifname, uint16_t protocol) {
  int fd = socket(AF_PACKET, SOCK_RAW, htons(protocol));
  if (fd < 0) FailErrno("AF_PACKET socket");
  unsigned index = if_nametoindex(ifname.c_str());
  if (index == 0) FailErrno("interface " + ifname);
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(protocol);
  sll.sll_ifindex = int(index);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) FailErrno("bind " + ifname);
  return fd;
}

int UdpSocket(const std::string& bindTo) {
  sockaddr_in addr;
  if (!ParseEndpoint(bindTo, &addr)) Fail("bad endpoint " + bindTo);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) FailErrno("UDP socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) FailErrno("bind " + bindTo);
  return fd;
}

// Sinks and sources get big socket buffers so the harness itself never drops.
void BigBuffers(int fd) {
  int size = 64 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// ---------------------------------------------------------------- sources

int RunSource(int fd, const Args& a, size_t prefixLen, const uint8_t* prefix) {
  uint8_t src[6], dst[6];
  if (!ParseMac(a.Get("src"), src)) Fail("bad or missing --src MAC");
  if (!ParseMac(a.Get("dst"), dst)) Fail("bad or missing --dst MAC");
  size_t size = ToU64(a.Get("size", "128"), "size");
  if (size < kMinFrame || size > kMaxFrame) Fail("--size must be 66..1514");
  uint32_t run = uint32_t(ToU64(a.Get("run"), "run"));
  double rate = double(ToU64(a.Get("rate"), "rate"));
  uint64_t count = ToU64(a.Get("count"), "count");
  BigBuffers(fd);
  PinTo(a);
  prctl(PR_SET_TIMERSLACK, 1UL);

  static uint8_t bufs[kBatch][kBufSize];
  static iovec iov[kBatch];
  static mmsghdr msgs[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    std::memcpy(bufs[i], prefix, prefixLen);
    BuildFrame(bufs[i] + prefixLen, size, dst, src);
    iov[i].iov_base = bufs[i];
    iov[i].iov_len = prefixLen + size;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }

  uint64_t seq = 0, sent = 0, errors = 0;
  const uint64_t start = NowNs();
  while (seq < count) {
    uint64_t now = NowNs();
    uint64_t due = count;
    if (rate > 0) due = std::min<uint64_t>(count, uint64_t(double(now - start) * rate / 1e9) + 1);
    if (due <= seq) {
      // Far from the next frame: sleep, so this CPU is free for whoever the
      // frames wake (at 10,000 frames/s the gap is 100 us). Close to it:
      // spin, so high rates keep their pace.
      uint64_t next = start + uint64_t(double(seq) * 1e9 / rate);
      if (next > now + 60000) {
        timespec ts{0, long(next - now - 40000)};
        nanosleep(&ts, nullptr);
      } else {
        __builtin_ia32_pause();
      }
      continue;
    }
    int n = int(std::min<uint64_t>(due - seq, kBatch));
    for (int i = 0; i < n; ++i) Stamp(bufs[i] + prefixLen, run, seq + uint64_t(i), now);
    int r = sendmmsg(fd, msgs, unsigned(n), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // The first frame of the batch is lost at the sender; its number is
      // skipped so the sink's count is compared with what really left.
      ++errors;
      ++seq;
      continue;
    }
    seq += uint64_t(r);
    sent += uint64_t(r);
  }
  double elapsed = double(NowNs() - start) / 1e9;
  std::printf("{\"sent\": %llu, \"send_errors\": %llu, \"elapsed_s\": %.6f, \"rate\": %.1f}\n",
              (unsigned long long)sent, (unsigned long long)errors, elapsed,
              elapsed > 0 ? double(sent) / elapsed : 0.0);
  std::fflush(stdout);
  return 0;
}

int LanSource(const Args& a) {
  // Protocol 0: a send-only socket that receives nothing.
  int fd = PacketSocket(a.Get("if"), 0);
  int one = 1;
  setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
  return RunSource(fd, a, 0, nullptr);
}

int UdpSource(const Args& a) {
  int fd = UdpSocket(a.Get("bind"));
  sockaddr_in to;
  if (!ParseEndpoint(a.Get("to"), &to)) Fail("bad or missing --to ADDR:PORT");
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) FailErrno("connect");
  std::string tag = a.Get("tag", "D");
  if (tag.size() != 1) Fail("--tag is one letter");
  uint8_t prefix[2] = {uint8_t(tag[0]), ';'};
  return RunSource(fd, a, 2, prefix);
}

// ------------------------------------------------------------------ sinks

std::atomic<bool> g_stop{false};

void WatchStdin() {
  std::thread([] {
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr)
      if (line[0] == 'q') break;
    g_stop.store(true);
  }).detach();
}

struct SinkConfig {
  size_t prefixLen = 0;
  uint8_t tag = 0;
  bool packet = false;  // AF_PACKET: skip our own outgoing frames
  bool filterSrc = false;
  bool byDest = false;  // UDP: one count per destination address
  uint8_t src[6] = {};
};

int RunSink(int fd, const Args& a, const SinkConfig& cfg) {
  uint32_t run = uint32_t(ToU64(a.Get("run"), "run"));
  bool block = a.Has("block");
  BigBuffers(fd);
  int one = 1;
  if (!cfg.packet) setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
  if (cfg.byDest && setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) FailErrno("IP_PKTINFO");
  if (block) {
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  PinTo(a);

  static uint8_t bufs[kBatch][kBufSize];
  static iovec iov[kBatch];
  static mmsghdr msgs[kBatch];
  static sockaddr_ll names[kBatch];
  static uint8_t controls[kBatch][CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(in_pktinfo))];
  auto reset = [&](int i) {
    iov[i].iov_base = bufs[i];
    iov[i].iov_len = kBufSize;
    msgs[i].msg_hdr = msghdr{};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    if (cfg.packet) {
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof names[i];
    } else {
      msgs[i].msg_hdr.msg_control = controls[i];
      msgs[i].msg_hdr.msg_controllen = sizeof controls[i];
    }
  };
  for (int i = 0; i < kBatch; ++i) reset(i);

  RunStats stats(run);
  std::map<uint32_t, RunStats> byDest;  // destination address -> its frames
  RunStats all(run);                    // latency over every destination
  uint64_t wrongTag = 0, socketDrops = 0;
  std::printf("ready\n");
  std::fflush(stdout);
  WatchStdin();
  while (!g_stop.load(std::memory_order_relaxed)) {
    int r = recvmmsg(fd, msgs, kBatch, block ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
    if (r <= 0) {
      if (!block) __builtin_ia32_pause();
      continue;
    }
    uint64_t now = NowNs();
    for (int i = 0; i < r; ++i) {
      const uint8_t* d = bufs[i];
      size_t len = msgs[i].msg_len;
      if (cfg.packet) {
        if (names[i].sll_pkttype == PACKET_OUTGOING) goto next;
        if (cfg.filterSrc && (len < 12 || std::memcmp(d + 6, cfg.src, 6) != 0)) goto next;
      } else {
        uint32_t dest = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            uint32_t v;
            std::memcpy(&v, CMSG_DATA(c), sizeof v);
            socketDrops = std::max<uint64_t>(socketDrops, v);
          } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            dest = info.ipi_addr.s_addr;
          }
        }
        if (len < cfg.prefixLen || d[0] != cfg.tag || d[1] != ';') {
          ++wrongTag;
          goto next;
        }
        if (cfg.byDest) {
          auto it = byDest.find(dest);
          if (it == byDest.end()) it = byDest.emplace(dest, RunStats(run)).first;
          it->second.Add(d + cfg.prefixLen, len - cfg.prefixLen, now);
          all.Add(d + cfg.prefixLen, len - cfg.prefixLen, now);  // its first copy
          goto next;
        }
      }
      stats.Add(d + cfg.prefixLen, len - cfg.prefixLen, now);
    next:
      reset(i);
    }
  }
  if (cfg.packet) {
    tpacket_stats ps{};
    socklen_t len = sizeof ps;
    if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &ps, &len) == 0) socketDrops = ps.tp_drops;
  }
  std::string report;
  if (cfg.byDest) {
    uint64_t frames = 0, dups = 0, fewest = byDest.empty() ? 0 : UINT64_MAX;
    for (auto& entry : byDest) {
      frames += entry.second.Frames();
      dups += entry.second.Dups();
      fewest = std::min(fewest, entry.second.Frames());
    }
    report = "{\"frames\": " + std::to_string(frames) + ", \"dups\": " + std::to_string(dups) +
             ", \"destinations\": " + std::to_string(byDest.size()) + ", \"min_frames\": " + std::to_string(fewest) +
             ", \"lat_ns\": " + all.LatencyJson() + "}";
  } else {
    report = stats.Report();
  }
  report.pop_back();  // the closing brace
  std::printf("%s, \"wrong_tag\": %llu, \"socket_drops\": %llu}\n", report.c_str(), (unsigned long long)wrongTag,
              (unsigned long long)socketDrops);
  std::fflush(stdout);
  _exit(0);
}

int LanSink(const Args& a) {
  SinkConfig cfg;
  cfg.packet = true;
  if (a.Has("src")) {
    if (!ParseMac(a.Get("src"), cfg.src)) Fail("bad --src MAC");
    cfg.filterSrc = true;
  }
  return RunSink(PacketSocket(a.Get("if"), ETH_P_ALL), a, cfg);
}

int UdpSink(const Args& a) {
  SinkConfig cfg;
  std::string tag = a.Get("tag", "D");
  if (tag.size() != 1) Fail("--tag is one letter");
  cfg.tag = uint8_t(tag[0]);
  cfg.prefixLen = 2;
  cfg.byDest = a.Has("by-dest");
  return RunSink(UdpSocket(a.Get("bind")), a, cfg);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_traffic lan-source|lan-sink|udp-source|udp-sink --option value ...\n");
    return 2;
  }
  std::string mode = argv[1];
  Args a;
  for (int i = 2; i < argc; ++i) {
    std::string key = argv[i];
    if (key.rfind("--", 0) != 0) Fail("unexpected argument " + key);
    key = key.substr(2);
    if (key == "block" || key == "by-dest") {
      a.values[key] = "1";
      continue;
    }
    if (i + 1 >= argc) Fail("--" + key + " needs a value");
    a.values[key] = argv[++i];
  }
  if (mode == "lan-source") return LanSource(a);
  if (mode == "lan-sink") return LanSink(a);
  if (mode == "udp-source") return UdpSource(a);
  if (mode == "udp-sink") return UdpSink(a);
  Fail("unknown mode " + mode);
}
