// Capture adapter pieces that need no capture: the machine identifier
// characters, the permanent-address request, an adapter without a device.
#include "engine/AdapterSet.h"
#include "engine/MirelAdapterWinpcap.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <cstdio>
#include <string>

TEST(MachineId, EightCharactersOfTheBase64TextInOurOrder) {
  struct Case {
    uint8_t mac[6];
    const wchar_t* id;
  } cases[] = {
      {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, L"0EVAiRBM"},  // Base64 "ABEiM0RV"
      {{0x02, 0xfc, 0x00, 0x00, 0x00, 0x01}, L"AwBAAAvA"},  // Base64 "AvwAAAAB"
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, L"////////"},
  };
  for (const Case& c : cases) EXPECT_EQ(AdapterSet::MachineIdCharacters(c.mac), c.id);
}

namespace {

// What `ethtool -P` says of the interface: the address, or "" for "not set"
// (all zero).
bool EthtoolPermanentAddress(const std::string& ifname, std::string* out) {
  std::string command = "ethtool -P " + ifname + " 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return false;
  char line[256] = {0};
  bool ok = std::fgets(line, sizeof(line), p) != nullptr;
  int status = pclose(p);
  if (!ok || status != 0) return false;
  std::string text(line);
  std::string prefix = "Permanent address: ";
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  text = text.substr(prefix.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  *out = text == "not set" ? "" : text;
  return true;
}

std::string Colons(const uint8_t mac[6]) {
  char text[18];
  std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

}  // namespace

// Reads only (no capture, nothing sent), so it runs on the interfaces of
// whatever namespace the test runs in; ethtool is the oracle.
TEST(PermanentMac, AgreesWithEthtoolOnEveryInterface) {
  DIR* dir = opendir("/sys/class/net");
  ASSERT_NE(dir, nullptr);
  int compared = 0;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string expected;
    if (!EthtoolPermanentAddress(name, &expected)) continue;
    SCOPED_TRACE(name);
    MirelAdapterWinpcap adapter(nullptr, name);
    uint8_t mac[6] = {1, 1, 1, 1, 1, 1};
    ASSERT_TRUE(adapter.GetPermanentMac(mac));
    const uint8_t zero[6] = {0};
    EXPECT_EQ(expected.empty() ? Colons(zero) : expected, Colons(mac));
    ++compared;
  }
  closedir(dir);
  EXPECT_GT(compared, 0);
}

TEST(PermanentMac, FailsForAMissingInterface) {
  MirelAdapterWinpcap adapter(nullptr, "zuvnosuchif0");
  uint8_t mac[6] = {0};
  EXPECT_FALSE(adapter.GetPermanentMac(mac));
}

TEST(AdapterWithoutDevice, IsNotReadySendsNothingAndClosesTwice) {
  MirelAdapterWinpcap adapter(nullptr, "none");
  EXPECT_FALSE(adapter.IsReady());
  uint8_t frame[60] = {0};
  EXPECT_TRUE(adapter.SendFrame(frame, sizeof(frame)));  // true: failure
  EXPECT_FALSE(adapter.StartCapture());
  adapter.Close();
  adapter.Close();
  EXPECT_FALSE(adapter.IsCapturing());
}

TEST(AdapterSet, SendToAllWithNoAdaptersAndKeepOnlyOnAFewAdapters) {
  MirelAdapterWinpcap a(nullptr, "a"), b(nullptr, "b"), c(nullptr, "c");
  b.friendlyName = L"second";
  AdapterSet set;
  uint8_t frame[60] = {0};
  set.SendToAll(frame, 60);  // nothing to send on; g_engine may be null
  set.adapters = {&a, &b, &c};
  set.KeepOnly(&b);
  ASSERT_EQ(set.adapters.size(), 1u);
  EXPECT_EQ(set.adapters[0], &b);
  EXPECT_TRUE(a.closing.load());
  EXPECT_FALSE(b.closing.load());
  EXPECT_TRUE(c.closing.load());
  set.adapters.clear();
}
