// What the benchmark programs share: the test frame, its timestamped
// payload, endpoint and MAC parsing, and latency statistics.
//
// Every benchmark frame is an IPv4/UDP console frame whose UDP payload starts
// with a marker, a run id, a sequence number and the CLOCK_MONOTONIC time at
// which it was sent. All network namespaces share the host's clock, so a sink
// in another namespace measures one-way latency by subtracting that time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

constexpr size_t kEthHeader = 14;
constexpr size_t kPayloadOffset = 42;  // Ethernet 14 + IPv4 20 + UDP 8
constexpr uint8_t kMagic[4] = {'Z', 'U', 'V', 'B'};
// marker(4) run(4) seq(8) sent_ns(8)
constexpr size_t kStampSize = 24;
constexpr size_t kMinFrame = kPayloadOffset + kStampSize;
constexpr size_t kMaxFrame = 1514;
constexpr uint16_t kFramePort = 49152;  // UDP ports inside the console frame

inline uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

inline bool ParseMac(const std::string& text, uint8_t out[6]) {
  unsigned b[6];
  char tail;
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
    return false;
  for (int i = 0; i < 6; ++i) out[i] = uint8_t(b[i]);
  return true;
}

// "ADDR:PORT" with a numeric IPv4 address.
inline bool ParseEndpoint(const std::string& text, sockaddr_in* out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (end == text.c_str() + colon + 1 || *end != '\0' || port < 0 || port > 65535) return false;
  std::memset(out, 0, sizeof(*out));
  out->sin_family = AF_INET;
  out->sin_port = htons(uint16_t(port));
  return inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1;
}

inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// A console frame of `len` bytes (no FCS) from `src` to `dst`: IPv4 from
// 10.254.src[4].src[5] (the Nintendo family plan, which the engine checks at
// bytes 26-29) to 10.254.255.255, UDP port 49152 to 49152, payload zeros
// until stamped.
inline void BuildFrame(uint8_t* f, size_t len, const uint8_t dst[6], const uint8_t src[6]) {
  std::memset(f, 0, len);
  std::memcpy(f, dst, 6);
  std::memcpy(f + 6, src, 6);
  Put16(f + 12, 0x0800);
  uint8_t* ip = f + kEthHeader;
  ip[0] = 0x45;
  Put16(ip + 2, uint16_t(len - kEthHeader));
  ip[6] = 0x40;  // don't fragment
  ip[8] = 64;
  ip[9] = 17;
  ip[12] = 10, ip[13] = 254, ip[14] = src[4], ip[15] = src[5];
  ip[16] = 10, ip[17] = 254, ip[18] = 255, ip[19] = 255;
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += uint32_t(ip[i]) << 8 | ip[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  Put16(ip + 10, uint16_t(~sum));
  uint8_t* udp = ip + 20;
  Put16(udp, kFramePort);
  Put16(udp + 2, kFramePort);
  Put16(udp + 4, uint16_t(len - kEthHeader - 20));  // checksum 0: none
  std::memcpy(f + kPayloadOffset, kMagic, 4);
}

inline void Stamp(uint8_t* frame, uint32_t run, uint64_t seq, uint64_t sentNs) {
  uint8_t* p = frame + kPayloadOffset + 4;
  std::memcpy(p, &run, 4);
  std::memcpy(p + 4, &seq, 8);
  std::memcpy(p + 12, &sentNs, 8);
}

// The stamp of a received frame; false when the frame is not one of ours.
inline bool ReadStamp(const uint8_t* frame, size_t len, uint32_t* run, uint64_t* seq, uint64_t* sentNs) {
  if (len < kMinFrame || std::memcmp(frame + kPayloadOffset, kMagic, 4) != 0) return false;
  const uint8_t* p = frame + kPayloadOffset + 4;
  std::memcpy(run, p, 4);
  std::memcpy(seq, p + 4, 8);
  std::memcpy(sentNs, p + 12, 8);
  return true;
}

// What a sink saw of one run: distinct sequence numbers, duplicates and
// latencies (a bounded sample; every frame while under the bound).
class RunStats {
 public:
  explicit RunStats(uint32_t run) : run_(run) {}

  // Returns false when the frame does not belong to this run.
  bool Add(const uint8_t* frame, size_t len, uint64_t nowNs) {
    uint32_t run;
    uint64_t seq, sent;
    if (!ReadStamp(frame, len, &run, &seq, &sent) || run != run_) {
      ++foreign_;
      return false;
    }
    if (seq >= kMaxSeq) {
      ++foreign_;
      return false;
    }
    if (seq >= seen_.size() * 64) seen_.resize(std::max<size_t>(seq / 64 + 1, seen_.size() * 2), 0);
    uint64_t bit = 1ull << (seq % 64);
    if (seen_[seq / 64] & bit) {
      ++dups_;
      return true;
    }
    seen_[seq / 64] |= bit;
    ++frames_;
    if (seq < maxSeq_) ++reordered_;
    if (seq > maxSeq_ || frames_ == 1) maxSeq_ = seq;
    if (latencies_.size() < kMaxSamples) {
      int64_t d = int64_t(nowNs - sent);
      latencies_.push_back(d < 0 ? 0u : d > 0xffffffffll ? 0xffffffffu : uint32_t(d));
    }
    return true;
  }

  uint64_t Frames() const { return frames_; }
  uint64_t Dups() const { return dups_; }

  // One JSON line.
  std::string Report() {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "{\"frames\": %llu, \"dups\": %llu, \"reordered\": %llu, \"foreign\": %llu, "
                  "\"max_seq\": %llu, \"samples\": %zu, \"lat_ns\": ",
                  (unsigned long long)frames_, (unsigned long long)dups_, (unsigned long long)reordered_,
                  (unsigned long long)foreign_, (unsigned long long)(frames_ ? maxSeq_ : 0), latencies_.size());
    return buf + LatencyJson() + "}";
  }

  // {"min", "p50", "p90", "p99", "p999", "max"} of the one-way latency, ns.
  std::string LatencyJson() {
    std::vector<uint32_t>& v = latencies_;
    auto pct = [&](double q) -> uint64_t {
      if (v.empty()) return 0;
      size_t k = std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5));
      std::nth_element(v.begin(), v.begin() + long(k), v.end());
      return v[k];
    };
    uint64_t p50 = pct(0.5), p90 = pct(0.9), p99 = pct(0.99), p999 = pct(0.999);
    uint64_t mn = v.empty() ? 0 : *std::min_element(v.begin(), v.end());
    uint64_t mx = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "{\"min\": %llu, \"p50\": %llu, \"p90\": %llu, \"p99\": %llu, \"p999\": %llu, "
                  "\"max\": %llu}",
                  (unsigned long long)mn, (unsigned long long)p50, (unsigned long long)p90, (unsigned long long)p99,
                  (unsigned long long)p999, (unsigned long long)mx);
    return buf;
  }

 private:
  static constexpr uint64_t kMaxSeq = 1ull << 30;
  static constexpr size_t kMaxSamples = 1u << 24;
  uint32_t run_;
  std::vector<uint64_t> seen_;
  std::vector<uint32_t> latencies_;
  uint64_t frames_ = 0, dups_ = 0, reordered_ = 0, foreign_ = 0, maxSeq_ = 0;
};

}  // namespace bench
