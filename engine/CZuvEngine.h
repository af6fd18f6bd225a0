// The engine object (g_engine): session state with the Sylvane servers
// (engine/SessionState.h, with the traffic counters), the peer tables, the
// periodic timers and the peer transport. Every engine operation runs on the
// I/O thread; where the engine is entered (a captured frame in
// MirelAdapter::ProcessFrame, a peer's frame in OnPeerFrame, a timer's tick,
// the peer socket's and the Sylvane session's handlers, the UI's commands)
// ZUV_CHECK_IO_THREAD checks it (base/ThreadCheck.h).
#pragma once

#include "base/AliveGuard.h"
#include "base/EngineClock.h"
#include "engine/CZuvArenaItem.h"
#include "engine/CZuvMessengerItem.h"
#include "engine/ConsoleTable.h"
#include "engine/LanAnswers.h"
#include "engine/PeriodicTimer.h"
#include "engine/PersistFile.h"
#include "engine/PersistWriter.h"
#include "engine/SessionState.h"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class AdapterSet;
class EngineHost;
class EngineLinks;
class MirelAdapter;
class PeerMessage;
class PeerTransport;
class SylvaneServer;
class SylvaneSession;

class CZuvEngine : public SessionState {
 public:
  // The periods of the engine's timers. The vector ping pass sets its own
  // from the size of the vector (PingNextArenaPeer); this is its first.
  static constexpr std::chrono::seconds kContactPingInterval{1};
  static constexpr std::chrono::seconds kHousekeepingInterval{15};
  static constexpr std::chrono::seconds kArenaPingFirstInterval{5};
  static constexpr std::chrono::seconds kSecondInterval{1};
  static constexpr std::chrono::minutes kKeepaliveInterval{2};
  static constexpr std::chrono::seconds kRequeryInterval{15};
  // The housekeeping pass takes a contact offline that has been silent for
  // longer than this (whole milliseconds), and leaves a vector that has seen
  // no activity for longer than this (whole seconds).
  static constexpr std::chrono::milliseconds kContactSilenceLimit{30000};
  static constexpr std::chrono::seconds kVectorIdleLimit{1800};
  // Captured console frames are held back (not forwarded) for this long
  // after the engine started and after a vector was entered, while the
  // vector's peers arrive.
  static constexpr std::chrono::seconds kForwardHoldOff{5};

  // The application's engine uses the steady clock and the application as
  // its host; tests give their own. `links` opens the peer socket and the
  // Sylvane sessions (not owned; it outlives the engine); without it the
  // engine has neither.
  explicit CZuvEngine(EngineHost* host = nullptr, EngineClock* clock = nullptr, EngineLinks* links = nullptr);
  virtual ~CZuvEngine();
  CZuvEngine(const CZuvEngine&) = delete;
  CZuvEngine& operator=(const CZuvEngine&) = delete;

  // Lifecycle and the attach to a Sylvane server. Start makes and opens the
  // capture adapters, the Sylvane session and the database, and starts the
  // timers.
  void Start();
  void Shutdown();
  void ResetSession();
  // A new, unconnected Sylvane session in `sylvane` (Start makes the first);
  // one there already is retired as ResetSession retires it.
  void OpenSylvaneSession();
  void OnSylvaneLost();
  void BeginAttach();
  void AttachToServer();
  void OnSylvaneConnected();
  // The TCP connect to attachedServer failed, or the server did not finish
  // the login in time, or closed the session before it answered the login.
  void OnSylvaneConnectFailed();
  // A login without a session: registers with the servers now and again at
  // every requeryTimer tick until one answers (OnServerReply stops it).
  void StartServerQuery();
  // Downloads the web UI archive (or joins the download that runs); the end
  // of it comes to OnWebUiDownloaded, once however often this was called
  // while the engine waited for it.
  void StartWebUiDownload();
  // The file on disk counts, whatever the download did (`valid` is what the
  // download found): a valid "webui.zip" is the good end, also the old one
  // that a failed download left.
  void OnWebUiDownloaded(bool valid);

  // Timer tasks. The second timer's: RollCounters, then TellHeldConsoles.
  void OnSecondTimer();
  void RollCounters();
  void OnKeepaliveTimer();
  void OnRequeryTimer();
  void OnHousekeepingTimer();

  // Registration with the Sylvane servers over the peer socket
  // (engine/ServerRegistration.cpp).
  void RegisterWithServers();
  void OnServerReply(const std::vector<std::string>& fields, const boost::asio::ip::udp::endpoint& from,
                     bool unavailable);
  void SendEngineStatus();

  // Contacts, vector peers and chat members. Records are shared: one stays
  // alive while a handler holds it, also after it has left its table.
  //
  // The server fills these tables; the engine keeps at most kMaxContacts,
  // kMaxArenaPeers and kMaxChatMembers entries, with names of at most
  // kMaxNameBytes bytes (as the session encodes them). A further name, or a
  // longer one, is ignored: no entry, no event, and the first time in a
  // session one console line.
  static constexpr std::size_t kMaxContacts = 1000;
  static constexpr std::size_t kMaxArenaPeers = 256;
  static constexpr std::size_t kMaxChatMembers = 1000;
  static constexpr std::size_t kMaxNameBytes = 255;
  // Null, and nothing done, when the name is refused.
  std::shared_ptr<CZuvMessengerItem> AddContact(const std::wstring& name);
  void RemoveContact(const std::wstring& name);
  std::shared_ptr<CZuvMessengerItem> FindContact(const std::wstring& name) const;
  std::shared_ptr<CZuvMessengerItem> FindContactByEndpoint(const boost::asio::ip::udp::endpoint& endpoint) const;
  // An address text that is not an IP address leaves the contact as it was.
  void SetContactOnline(const std::wstring& name, const std::wstring& address, uint16_t port);
  void SetContactOffline(const std::wstring& name);
  void SaveContacts();
  void RequestContacts();
  void ClearContacts();
  // False when the server's vector join for `name` is to be ignored whole
  // (a new peer for a full table, or a name too long).
  bool MayAddArenaPeer(const std::wstring& name);
  // Null, and nothing added, when the address text is not an IP address or
  // MayAddArenaPeer refuses the name.
  std::shared_ptr<CZuvArenaItem> AddArenaPeer(const std::wstring& name, const std::wstring& address, uint16_t port);
  void RemoveArenaPeer(const std::wstring& name);
  std::shared_ptr<CZuvArenaItem> FindArenaPeer(const std::wstring& name) const;
  std::shared_ptr<CZuvArenaItem> FindArenaPeerByEndpoint(const boost::asio::ip::udp::endpoint& endpoint) const;
  void ClearArenaPeers();
  void PingNextContact();
  void PingNextArenaPeer();
  // False, and nothing done, when the user is to be ignored whole (a name too
  // long, or a new member of the current room while the list is full).
  bool OnUserJoinsChat(const std::wstring& room, const std::wstring& user);
  // A private message or invitation: `live` to the attached UI, or, while
  // none is attached, `backlog` into inviteBacklog (while it holds fewer than
  // kInviteBacklogLimit lines; a full backlog loses the line).
  void DeliverOrKeep(const std::string& live, const std::string& backlog);
  // Asks the server to deliver a presence notice about this user to
  // `contact`: "6" online at this address, "7" online too (the answer to a
  // 6), "8" leaving.
  void AnnouncePresence(const std::wstring& contact, const wchar_t* type);
  static constexpr std::size_t kInviteBacklogLimit = 16;
  void OnUserLeavesChat(const std::wstring& room, const std::wstring& user);

  // State changes that the Sylvane session, the peer socket and the UI
  // report (engine/EngineStateChanges.cpp). Each runs on the I/O thread and
  // changes only the fields it names: the caller sends what goes to the UI,
  // the server or the console, before or after, as it did.
  //
  // The server accepted the login of `user` (its spelling): userName, and
  // the session counts as attached.
  void OnLoginAccepted(const std::wstring& user);
  // The server synchronised the session: syncedServerName.
  void OnServerSynced(const std::wstring& serverName);
  // adminPrivileges / moderatorPrivileges as the server sent them.
  void SetAdminPrivileges(const std::wstring& privileges);
  void SetModeratorPrivileges(const std::wstring& privileges);
  // The user name and password a login uses (the UI's; the configured ones
  // stay).
  void SetCredentials(const std::wstring& user, const std::wstring& password);
  // The answer to the server's login challenge: sessionKey.
  void SetSessionKey(const std::wstring& key);
  // An unusable client key file was reported: clientKeyFileReported.
  void NoteClientKeyFileReported();
  // The chat changes to `room`: no members known yet, and its first line may
  // be the mesh's greeting (awaitMeshGreeting, savedMeshChat, chatMembers,
  // chatRoom).
  void EnterChatRoom(const std::wstring& room);
  // A chat line from the server: the first one after the room opened is
  // kept in savedMeshChat when the mesh sent it; later ones are not.
  void OnChatLine(const std::wstring& room, const std::wstring& sender, const std::wstring& text);
  // The server put the user into `vector` (`uiText` its text for the UI): no
  // vector peers yet, the frame path's hold-off starts (vectorEnteredAt),
  // currentVector, vectorEvent, routingMode, and arenaStatus 2 in the user's
  // own vector ("<anything>/<user name>"), else 1.
  void OnVectorEntered(const std::wstring& vector, const std::wstring& uiText, int32_t routing);
  // A user joined / left the current vector: the vector peer table (as
  // AddArenaPeer / RemoveArenaPeer).
  std::shared_ptr<CZuvArenaItem> OnUserJoinsVector(const std::wstring& name, const std::wstring& address,
                                                   uint16_t port);
  void OnUserLeavesVector(const std::wstring& name);
  // The user's own status in the vector, as the UI set it (arenaStatus,
  // arenaStatus2).
  void SetArenaStatus(int32_t status, int32_t status2);
  // The user did something (lastActivity is now): the idle check counts
  // from here.
  void NoteUserActivity();
  // The "/engine" chat commands: debugMode on; gcnCastSetting (-1 dynamic).
  void EnableDebugMode();
  void SetGcnCast(int32_t setting);
  // An attached UI has been sent the kept invitations and messages.
  void ClearInviteBacklog();
  // A message from the Sylvane server of `bytes` bytes with its terminator:
  // chat lines ("A") count in sylvaneChatBytesIn, the others in
  // sylvaneBytesIn.
  void CountSylvaneBytesIn(const std::wstring& code, uint32_t bytes);
  // A datagram that reached the peer socket: peerBytesIn. Inline: every
  // received datagram passes here.
  void CountPeerBytesIn(uint32_t bytes) { peerBytesIn += bytes; }
  // A peer reached this engine's socket from outside: reachability "Yes".
  void MarkReachable();

  // Console frames captured on the LAN (MirelAdapter::ProcessFrame) and
  // tunnel frames from peers. MACs are MAC keys (engine/TunnelFrame.h).
  //
  // The console type of a maker prefix (first three MAC bytes as one
  // number); 0 when the prefix is no console's.
  int32_t ConsoleTypeOfOui(uint32_t prefix) const;
  // The first contact / vector peer, in name order, whose devices hold the
  // MAC; null when none.
  std::shared_ptr<CZuvMessengerItem> FindContactByMac(uint64_t mac) const;
  std::shared_ptr<CZuvArenaItem> FindArenaPeerByMac(uint64_t mac) const;
  bool IsLocalConsole(uint64_t mac) const;
  // A frame of a console's at `now`: the time its console was last seen is
  // now, and a console not yet local is registered (AddLocalConsole). True
  // for a console on the DHCP failure list: it is not registered here, but
  // only when this frame keeps its family's address plan or is a DHCP
  // request the engine answers (the family rules call AddLocalConsole then);
  // a frame that breaks the plan again is dropped with nothing told.
  bool NoteConsoleFrame(uint64_t mac, SteadyTime now);
  // A console seen on the LAN for the first time (or again with an address
  // in its family's plan after it broke it): it is a local console and
  // leaves the failure list, and is told found (TellConsole: console line,
  // Sylvane report, UI event). It needs a place in localConsoleTable: while
  // that table is full of consoles seen within ConsoleTable::kDisplaceAfter
  // it is not taken, and nothing is said about it.
  void AddLocalConsole(uint64_t mac);
  // A local console whose address is not in its family's plan: it enters
  // the failure list and is told failed (TellConsole: UI event), and is no
  // longer a local console. The report needs a place in dhcpFailureTable as
  // a registration does in localConsoleTable.
  void ReportDhcpFailure(uint64_t mac);
  // Tells what the console `mac` now is (found or failed), unless that is
  // what was told of it last. A console is told found, and told failed, each
  // at most once in ConsoleTelling::kTellEvery: a telling that comes sooner
  // is held back, and TellHeldConsoles tells what the console then is once
  // that time is over. What becomes of its frames does not wait. What was
  // told is noted with the console's place in localConsoleTable; a console
  // without a place there (its failure reported while that table was full)
  // is told as its failure list entry is made.
  void TellConsole(uint64_t mac, ConsoleTelling::Told state, SteadyTime now);
  // The tellings held back whose time has come (the second timer).
  void TellHeldConsoles();
  // The two tables are bounded by kMaxLocalConsoles and kMaxDhcpFailures
  // (engine/SessionState.h).
  // Answers a console's DHCP request on the adapter that captured it.
  void AnswerDhcp(const uint8_t* request, uint32_t length, int32_t consoleType, MirelAdapter* adapter);
  // A tunnel frame to every recipient of the mode (vector: every vector
  // peer; messenger: every online contact), or to the one that owns the
  // destination MAC (none: to nobody). Each send counts in peerBytesOut.
  void SendToAllPeers(const char* data, uint32_t length);
  void SendToDeviceOwner(uint64_t mac, const char* data, uint32_t length);
  // A tunnel frame from a peer, already of the current mode: checked against
  // the console types of its MACs and its sender, then injected on every
  // adapter. Its source console was seen now.
  void OnPeerFrame(const PeerMessage* message);
  // Adds the MAC to the devices of the contact / vector peer at `endpoint`.
  // False / null when there is none, or when its devices are
  // kMaxPeerDevices consoles seen within ConsoleTable::kDisplaceAfter; a
  // full list gives the place of the console seen longest ago, once that one
  // has been silent that long.
  bool LearnContactDevice(const boost::asio::ip::udp::endpoint& endpoint, uint64_t mac);
  std::shared_ptr<CZuvArenaItem> LearnArenaDevice(const boost::asio::ip::udp::endpoint& endpoint, uint64_t mac);
  // Consoles one contact or vector peer may stand for.
  static constexpr std::size_t kMaxPeerDevices = ::kMaxPeerDevices;

  // Persist file "zuvEnginePersist.txt" and database "zuv.dat" in the
  // configuration directory. Writes are held back and the file rewritten at
  // most once a second (engine/PersistWriter.h); reads see them at once.
  // (engine/EngineFiles.cpp)
  void ReadPersistFile(std::vector<PersistRecord>& records);
  void WritePersistValue(const std::wstring& key1, const std::wstring& key2, const std::wstring& value);
  std::wstring ReadPersistValue(const std::wstring& key1, const std::wstring& key2);
  // Writes what is held back now (an end of the process without the
  // orderly stop; deleting the engine writes it too).
  void FlushPersistFile();
  void OpenDatabase();

  SteadyTime Now() const;

  PeriodicTimer contactPingTimer;
  PeriodicTimer housekeepingTimer;
  PeriodicTimer arenaPingTimer;
  PeriodicTimer secondTimer;
  PeriodicTimer keepaliveTimer;
  PeriodicTimer requeryTimer;
  // The session's fields are SessionState's; these outlive a session.
  std::wstring sessionKey;
  std::wstring captureAdapterName;
  std::wstring lastReportedConsole;
  std::wstring machineId;
  uint32_t configuredPort;
  SteadyTime startedAt;
  SteadyStamp lastActivity;
  std::unique_ptr<PeerTransport> p2p;
  // Gives the engine `adapters` as its capture adapters, in place of any it
  // had (deleted here: closed, their capture threads waited for). Start
  // gives it the adapters of the devices; tests, fuzz targets and benchmarks
  // give adapters without devices. g_adapters names the engine's set while
  // it has one.
  void UseAdapters(std::unique_ptr<AdapterSet> adapters);
  // The session with the attached Sylvane server; replaced, not reused,
  // when it ends (ResetSession). Null before Start and without links.
  std::unique_ptr<SylvaneSession> sylvane;
  // The session's contacts and vector peers: ResetSession empties them.
  std::map<std::wstring, std::shared_ptr<CZuvMessengerItem>> contacts;
  std::map<std::wstring, std::shared_ptr<CZuvArenaItem>> arenaPeers;

  // Recorded by the frame paths; nothing reads them back.
  uint64_t lanBytesWindow;
  uint64_t lanBytesMinute;
  // Read by the ping replies (links/peer/PeerMessages.cpp); nothing changes
  // them. (The engine counts no bytes it sends to the Sylvane server: the
  // metrics line carries 0 for them.)
  std::wstring pingReplyText;
  int32_t lanTrafficFlag;

  // An unusable client key file was reported (once per process: the engine
  // lives as long).
  bool clientKeyFileReported = false;

  // The answers the engine forges for its consoles (DHCP, gateway ARP, the
  // connection test).
  LanAnswers lanAnswers;

  // Where "now", the application's services and the links come from (not
  // owning).
  EngineClock* clock;
  EngineHost* host;
  EngineLinks* links;

 private:
  void SendToSylvane(const std::wstring& line);
  void SendUiEvent(const std::wstring& line);
  void SendUiStatus(const std::string& textId);
  // A chat line to the UI in the current vector's room (or the general one).
  void SendUiChat(const std::wstring& user, const std::wstring& text);
  std::string PersistFilePath() const;
  // Whether a name from the server may enter a table of `size` entries
  // bounded by `limit` (`present`: it is in the table already). The first
  // refusal of each table in a session prints one line naming it.
  bool AdmitServerName(const std::wstring& name, bool present, std::size_t size, std::size_t limit, unsigned tableBit,
                       const char* what);

  // The capture adapters (UseAdapters); deleted first when the engine goes.
  std::unique_ptr<AdapterSet> adapterSet;
  // The engine waits for a web UI archive download.
  bool webUiDownloadWaiting;
  // Completions of the engine's own requests reach it only while it lives.
  AliveGuard<CZuvEngine> alive;
  // Last, so that it goes first: what it holds back is written while the
  // configuration still names the file.
  PersistWriter persist{[this] { return PersistFilePath(); }};
};

extern CZuvEngine* g_engine;
