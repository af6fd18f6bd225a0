// The state of the user's session with the Sylvane servers: everything the
// engine learns from the login on and forgets when the session is lost. The
// engine is built on it (CZuvEngine : SessionState), so its fields read as
// the engine's own (engine->userName); the constructor builds the first
// session and ResetSession starts a new one by assigning a fresh value, so a
// field added here is reset with the others without further code.
//
// What outlives a session stays in CZuvEngine: the session key, the machine
// id, the capture adapter's name, the console last reported, the start and
// activity times, the configured port, the timers, the peer socket and the
// capture adapters. The peer tables are CZuvEngine's too, but do not outlive
// a session: ResetSession empties them, and replaces the Sylvane session.
#pragma once

#include "base/EngineClock.h"
#include "engine/ConsoleTable.h"
#include "engine/SecondCounter.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

class SylvaneServer;

// What the engine last told of a console of the LAN (the console line, the
// UI events and the Sylvane line), and when. A console is told that it was
// found (registered) or that its address breaks its family's plan (failed),
// each at most once in kTellEvery, whatever its frames do: one that goes back
// and forth between a plan address and another, or between address probes
// and another address, would otherwise be told at every other frame.
struct ConsoleTelling {
  static constexpr std::chrono::seconds kTellEvery{60};
  enum Told : uint8_t { kNothing, kFound, kFailed };
  Told told = kNothing;
  SteadyStamp foundAt;   // told found last
  SteadyStamp failedAt;  // told failed last
};

struct SessionState {
  // `reachability` is the text shown until a peer reaches the engine: the
  // localised "ID_NOTYET" at the engine's start, "Not Yet" after a reset.
  explicit SessionState(std::wstring reachability = L"Not Yet") : reachability(std::move(reachability)) {}

  // Values of `attached`. Other values count as attached where the web's
  // status asks (any value but kNotAttached), and as not where the engine
  // asks (only kAttached).
  static constexpr int32_t kNotAttached = 0;
  static constexpr int32_t kAttached = 1;
  // syncedServerName until the server has synchronised the session; the UI
  // shows it as the server's name meanwhile.
  static constexpr const wchar_t* kUnsyncedServerName = L"Unknown / Error";

  // The server accepted the login.
  bool IsAttached() const { return attached == kAttached; }
  // The server reported its name: it has synchronised the session.
  bool IsSynced() const { return syncedServerName != kUnsyncedServerName; }
  // Both: the engine counts as logged in (the state replay, the report of
  // new consoles to the server).
  bool IsLoggedIn() const { return IsAttached() && IsSynced(); }

  // Bounds of the two console tables: a flood of new MACs on the LAN
  // announces at most this many consoles (and failures) a minute.
  static constexpr std::size_t kMaxLocalConsoles = 256;
  static constexpr std::size_t kMaxDhcpFailures = 256;

  SylvaneServer* attachedServer = nullptr;  // not owning
  std::wstring savedMeshChat;
  std::wstring vectorEvent;
  std::wstring moderatorPrivileges;
  std::wstring adminPrivileges;
  int32_t serverReplyCounter = 0;
  // Frames injected from peers and sent to peers, by kind of destination.
  SecondCounter unicastFromPeers, unicastToPeers, broadcastFromPeers, broadcastToPeers;
  int32_t routingMode = 0;
  // Bytes read from the Sylvane session for messages other than chat.
  SecondCounter sylvaneBytesIn;
  // Bytes of tunnel frames sent to peers, of datagrams received from them.
  SecondCounter peerBytesOut, peerBytesIn;
  // Bytes read from the Sylvane session for chat messages.
  SecondCounter sylvaneChatBytesIn;
  int32_t arenaStatus = 1;
  int32_t arenaStatus2 = 1;
  int32_t attached = kNotAttached;
  std::wstring arenaPingCursor;
  std::wstring contactPingCursor;
  std::set<uint64_t> localConsoles;  // MAC keys
  std::set<uint64_t> dhcpFailures;   // MAC keys
  // The places of the two sets, with the time each console was last seen.
  // localConsoles holds the consoles of localConsoleTable whose address kept
  // to the plan; one whose address broke it keeps its place until it is
  // displaced, so ever-new MACs whose frames all break the plan fill the
  // table as well. dhcpFailures holds the consoles of dhcpFailureTable.
  // Each place of localConsoleTable notes what was told of its console.
  BasicConsoleTable<ConsoleTelling> localConsoleTable{kMaxLocalConsoles};
  ConsoleTable dhcpFailureTable{kMaxDhcpFailures};
  // The first time a telling held back is due (CZuvEngine::TellHeldConsoles);
  // unset while none waits.
  SteadyStamp heldTellingDue;
  std::set<std::wstring> chatMembers;
  std::set<std::string> inviteBacklog;
  std::wstring reachability;
  std::wstring syncedServerName = kUnsyncedServerName;
  std::wstring currentVector;
  std::wstring publicAddress;
  std::wstring password;
  std::wstring userName;
  std::wstring chatRoom;
  uint8_t awaitMeshGreeting = 1;
  uint8_t debugMode = 0;
  uint32_t publicPort = 0;
  SteadyStamp vectorEnteredAt;

  // The "/engine gcncast" chat command's setting (-1 dynamic); the vector
  // ping replies read it for their peer's record (links/peer/PeerMessages.cpp).
  int32_t gcnCastSetting = 4;

  // Kept by the engine alone (no handler and no UI reads them), and for this
  // session only. The server whose connect or login failed last: the next
  // registration round does not attach it, so that another server that
  // answers is used; the round after that may take it again (it may be the
  // only one). A new session's first round may take any server.
  SylvaneServer* passedOverServer = nullptr;  // not owning
  int passOverRounds = 0;
  // The server's tables (1 contacts, 2 vector peers, 4 chat members) whose
  // first refused name was told with a console line: one line per table and
  // session.
  unsigned refusedTables = 0;
};
