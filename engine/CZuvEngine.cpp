#include "engine/CZuvEngine.h"

#include "app/LocalisedTexts.h"

#include <boost/date_time/posix_time/posix_time.hpp>

CZuvEngine* g_engine = nullptr;

CZuvEngine::CZuvEngine()
    : attachedServer(nullptr),
      serverReplyCounter(0),
      lastUnicastFromPeers(0),
      lastUnicastToPeers(0),
      lastBroadcastFromPeers(0),
      lastBroadcastToPeers(0),
      unicastFromPeers(0),
      unicastToPeers(0),
      broadcastFromPeers(0),
      broadcastToPeers(0),
      routingMode(0),
      lastSylvaneBytesIn(0),
      sylvaneBytesIn(0),
      lastPeerBytesOut(0),
      lastPeerBytesIn(0),
      peerBytesOut(0),
      peerBytesIn(0),
      sylvaneChatBytesIn(0),
      lastSylvaneChatBytesIn(0),
      arenaStatus(1),
      arenaStatus2(1),
      attached(0),
      reachability(g_strings["ID_NOTYET"]),
      captureAdapterName(L"No Traffic Yet"),
      syncedServerName(L"Unknown / Error"),
      awaitMeshGreeting(1),
      debugMode(0),
      configuredPort(0),
      publicPort(0),
      vectorEnteredAt(boost::posix_time::not_a_date_time),
      startedAt(boost::posix_time::microsec_clock::universal_time()),
      lastActivity(boost::posix_time::not_a_date_time),
      lanBytesWindow(0),
      lanBytesMinute(0),
      multicastFromPeers(0),
      multicastToPeers(0) {}

CZuvEngine::~CZuvEngine() = default;
