// The reference relay of the frame-path benchmark: the least a LAN-to-UDP
// relay has to do, written straightforwardly, so the engine's frame path can
// be compared with it on the same machine.
//
//   reference_relay --lan IFNAME --bind ADDR:PORT --peer ADDR:PORT
//
// A capture thread takes every frame of IFNAME (libpcap, immediate mode,
// promiscuous, snapshot length 65536) and sends it to the peer as one UDP
// datagram, "D;" followed by the frame. A receive thread takes every datagram
// from the peer and writes it, without its first two bytes, onto IFNAME
// through the same pcap handle (a handle does not capture what it injects
// itself, so nothing loops). Nothing is checked or classified.
//
// Prints "ready" when forwarding; runs until standard input closes or reads
// a line starting with 'q'; then prints the capture statistics on stderr.
#include "bench/bench_common.h"

#include <errno.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace {

struct Relay {
  pcap_t* pcap = nullptr;
  int udp = -1;
  std::atomic<bool> stopping{false};
  uint64_t toPeer = 0, sendErrors = 0;
  uint64_t fromPeer = 0, injectErrors = 0;
};

void OnFrame(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
  Relay* relay = reinterpret_cast<Relay*>(user);
  static thread_local uint8_t buf[2 + 65536];
  buf[0] = 'D';
  buf[1] = ';';
  std::memcpy(buf + 2, bytes, h->caplen);
  // A connected socket: no address per send. Errors (the peer's port closed,
  // a full buffer) lose this frame only.
  if (send(relay->udp, buf, h->caplen + 2, 0) < 0)
    ++relay->sendErrors;
  else
    ++relay->toPeer;
}

void CaptureLoop(Relay* relay) {
  int rc = pcap_loop(relay->pcap, -1, OnFrame, reinterpret_cast<u_char*>(relay));
  if (rc == PCAP_ERROR) std::fprintf(stderr, "reference_relay: capture: %s\n", pcap_geterr(relay->pcap));
}

void ReceiveLoop(Relay* relay) {
  static uint8_t buf[65536];
  while (!relay->stopping.load(std::memory_order_relaxed)) {
    ssize_t n = recv(relay->udp, buf, sizeof buf, 0);
    if (n < 0) {
      // ECONNREFUSED reports an earlier send to a closed port; EINTR and the
      // like are passing too. Only the shutdown at the end stops the loop.
      continue;
    }
    if (n == 0 && relay->stopping.load()) break;
    if (n <= 2) continue;
    if (pcap_inject(relay->pcap, buf + 2, size_t(n - 2)) < 0)
      ++relay->injectErrors;
    else
      ++relay->fromPeer;
  }
}

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "reference_relay: %s\nusage: reference_relay --lan IFNAME --bind ADDR:PORT --peer ADDR:PORT\n",
               why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string lan, bindText, peerText;
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (i + 1 >= argc) Usage(("missing value of " + key).c_str());
    std::string value = argv[++i];
    if (key == "--lan")
      lan = value;
    else if (key == "--bind")
      bindText = value;
    else if (key == "--peer")
      peerText = value;
    else
      Usage(("unknown option " + key).c_str());
  }
  sockaddr_in bindAddr, peerAddr;
  if (lan.empty()) Usage("--lan is required");
  if (!bench::ParseEndpoint(bindText, &bindAddr)) Usage("--bind needs ADDR:PORT");
  if (!bench::ParseEndpoint(peerText, &peerAddr)) Usage("--peer needs ADDR:PORT");

  Relay relay;
  char err[PCAP_ERRBUF_SIZE] = "";
  relay.pcap = pcap_create(lan.c_str(), err);
  if (relay.pcap == nullptr) {
    std::fprintf(stderr, "reference_relay: %s\n", err);
    return 1;
  }
  pcap_set_snaplen(relay.pcap, 65536);
  pcap_set_promisc(relay.pcap, 1);
  pcap_set_timeout(relay.pcap, 1);
  pcap_set_immediate_mode(relay.pcap, 1);
  if (pcap_activate(relay.pcap) < 0) {
    std::fprintf(stderr, "reference_relay: %s: %s\n", lan.c_str(), pcap_geterr(relay.pcap));
    return 1;
  }

  relay.udp = socket(AF_INET, SOCK_DGRAM, 0);
  if (relay.udp < 0 || bind(relay.udp, reinterpret_cast<sockaddr*>(&bindAddr), sizeof bindAddr) != 0 ||
      connect(relay.udp, reinterpret_cast<sockaddr*>(&peerAddr), sizeof peerAddr) != 0) {
    std::fprintf(stderr, "reference_relay: UDP socket %s -> %s: %s\n", bindText.c_str(), peerText.c_str(),
                 std::strerror(errno));
    return 1;
  }

  std::thread capture(CaptureLoop, &relay);
  std::thread receive(ReceiveLoop, &relay);
  std::printf("ready\n");
  std::fflush(stdout);

  char line[256];
  while (std::fgets(line, sizeof line, stdin) != nullptr)
    if (line[0] == 'q') break;

  relay.stopping.store(true);
  pcap_breakloop(relay.pcap);
  shutdown(relay.udp, SHUT_RDWR);  // wakes the blocked recv
  capture.join();
  receive.join();
  pcap_stat ps{};
  pcap_stats(relay.pcap, &ps);
  std::fprintf(stderr,
               "reference_relay: to peer %llu (send errors %llu), from peer %llu (inject errors %llu), "
               "pcap received %u dropped %u\n",
               (unsigned long long)relay.toPeer, (unsigned long long)relay.sendErrors,
               (unsigned long long)relay.fromPeer, (unsigned long long)relay.injectErrors, ps.ps_recv, ps.ps_drop);
  pcap_close(relay.pcap);
  close(relay.udp);
  return 0;
}
