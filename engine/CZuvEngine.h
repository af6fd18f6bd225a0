// The engine object (g_engine): session state with the Sylvane servers,
// traffic counters, the peer tables, the periodic timers and the peer
// transport. Every engine operation runs on the I/O thread.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <set>
#include <string>

class SylvaneServer;

class CZuvEngine {
 public:
  CZuvEngine();
  virtual ~CZuvEngine();

  SylvaneServer* attachedServer;
  std::wstring savedMeshChat;
  std::wstring vectorEvent;
  std::wstring moderatorPrivileges;
  std::wstring adminPrivileges;
  int32_t serverReplyCounter;
  uint32_t lastUnicastFromPeers, lastUnicastToPeers, lastBroadcastFromPeers, lastBroadcastToPeers;
  uint32_t unicastFromPeers, unicastToPeers, broadcastFromPeers, broadcastToPeers;
  int32_t routingMode;
  uint32_t lastSylvaneBytesIn;
  uint32_t sylvaneBytesIn;
  uint32_t lastPeerBytesOut, lastPeerBytesIn;
  uint32_t peerBytesOut;
  uint32_t peerBytesIn;
  uint32_t sylvaneChatBytesIn;
  uint32_t lastSylvaneChatBytesIn;
  int32_t arenaStatus;
  int32_t arenaStatus2;
  int32_t attached;
  std::wstring arenaPingCursor;
  std::wstring contactPingCursor;
  std::wstring sessionKey;
  std::set<uint64_t> localConsoles;  // MAC keys
  std::set<uint64_t> dhcpFailures;   // MAC keys
  std::set<std::wstring> chatMembers;
  std::set<std::string> inviteBacklog;
  std::wstring reachability;
  std::wstring captureAdapterName;
  std::wstring syncedServerName;
  std::wstring lastReportedConsole;
  std::wstring currentVector;
  std::wstring publicAddress;
  std::wstring password;
  std::wstring userName;
  std::wstring machineId;
  std::wstring chatRoom;
  uint8_t awaitMeshGreeting;
  uint8_t debugMode;
  uint32_t configuredPort;
  uint32_t publicPort;
  boost::posix_time::ptime vectorEnteredAt;
  boost::posix_time::ptime startedAt;
  boost::posix_time::ptime lastActivity;

  // Recorded by the frame paths; nothing reads them back.
  uint64_t lanBytesWindow;
  uint64_t lanBytesMinute;
  uint32_t multicastFromPeers;
  uint32_t multicastToPeers;
};

extern CZuvEngine* g_engine;
