#include "engine/CZuvEngine.h"

#include "app/CZuvApp.h"
#include "app/ConsoleType.h"
#include "app/LocalisedTexts.h"
#include "app/SylvaneServer.h"
#include "app/UserConfig.h"
#include "app/WebUiArchive.h"
#include "base/Console.h"
#include "base/ScopeExit.h"
#include "base/TextHelpers.h"
#include "base/ThreadCheck.h"
#include "base/Utf8Units.h"
#include "engine/AdapterSet.h"
#include "engine/ConsoleFamily.h"
#include "engine/EngineHost.h"
#include "engine/EngineLinks.h"
#include "engine/FrameLayout.h"
#include "engine/MirelAdapter.h"
#include "engine/PeerMessage.h"
#include "engine/PeerTable.h"
#include "engine/PeerTransport.h"
#include "engine/SylvaneSession.h"
#include "engine/TunnelFrame.h"
#include "engine/UiEventSink.h"

#include <boost/system/system_error.hpp>

#include <cstdio>

CZuvEngine* g_engine = nullptr;

namespace {

std::wstring Version() { return g_app ? g_app->version : std::wstring(); }

// The vector ping pass visits one peer per tick; bigger vectors are pinged
// faster so that a round over all peers does not take too long.
std::chrono::milliseconds ArenaPingInterval(size_t peers) {
  if (peers <= 33) return std::chrono::milliseconds(800);
  if (peers <= 66) return std::chrono::milliseconds(600);
  if (peers <= 100) return std::chrono::milliseconds(400);
  return std::chrono::milliseconds(200);
}

// An IPv4 or IPv6 address text. Only ASCII counts: narrowing would turn
// other characters into bytes that could cut or change the text.
bool ParseAddress(const std::wstring& text, boost::asio::ip::address& address) {
  for (wchar_t c : text) {
    if (c <= 0 || c > 0x7F) return false;
  }
  boost::system::error_code ec;
  address = boost::asio::ip::make_address(ToNarrow(text), ec);
  return !ec;
}

// The operations of the two peer tables (engine/PeerTable.h), written once
// for contacts and vector peers; the engine's table operations below are
// their only users. The device lookup runs for every frame to or from a
// peer: a plain loop, as the compiler sees it best.

template <typename Record>
std::shared_ptr<Record> PeerNamed(const PeerTable<Record>& table, const std::wstring& name) {
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

// The first record in table order at that endpoint.
template <typename Record>
std::shared_ptr<Record> PeerAtEndpoint(const PeerTable<Record>& table, const boost::asio::ip::udp::endpoint& endpoint) {
  for (const auto& entry : table) {
    if (entry.second->endpoint == endpoint) return entry.second;
  }
  return nullptr;
}

// The first record in table order whose devices hold the MAC.
template <typename Record>
std::shared_ptr<Record> PeerWithDevice(const PeerTable<Record>& table, uint64_t mac) {
  for (const auto& entry : table) {
    const ConsoleTable& devices = entry.second->devices;
    if (devices.Size() != 0 && devices.Contains(mac)) return entry.second;
  }
  return nullptr;
}

// A new record named `name`, entered into the table unless the name is there
// already: then the table keeps its record and the new one stays outside it.
// Either way the new record is returned.
template <typename Record>
std::shared_ptr<Record> InsertPeer(PeerTable<Record>& table, const std::wstring& name) {
  auto record = std::make_shared<Record>();
  record->name = name;
  table.emplace(name, record);
  return record;
}

// The entry after the one named `cursor` (wrapping), or the first entry when
// the cursor is empty or names no entry any more. The table is not empty.
template <typename Record>
typename PeerTable<Record>::const_iterator PeerAfterCursor(const PeerTable<Record>& table, const std::wstring& cursor) {
  if (cursor.empty()) return table.begin();
  auto it = table.find(cursor);
  if (it == table.end()) return table.begin();
  ++it;
  return it == table.end() ? table.begin() : it;
}

// Pings the record: it becomes the cursor of its ping pass, its ping is
// outstanding from `now`, and `datagram` goes to it.
template <typename Record>
void SendPeerPing(Record& record, std::wstring& cursor, SteadyTime now, const std::string& datagram) {
  cursor = record.name;
  record.pingSentAt = now;
  record.pingReplyAt.reset();
  record.SendString(datagram);
}

}  // namespace

CZuvEngine::CZuvEngine(EngineHost* host_, EngineClock* clock_, EngineLinks* links_)
    : SessionState(LocalisedText("ID_NOTYET")),
      contactPingTimer(kContactPingInterval, [this] { PingNextContact(); }),
      housekeepingTimer(kHousekeepingInterval, [this] { OnHousekeepingTimer(); }),
      arenaPingTimer(kArenaPingFirstInterval, [this] { PingNextArenaPeer(); }),
      secondTimer(kSecondInterval, [this] { OnSecondTimer(); }),
      keepaliveTimer(kKeepaliveInterval, [this] { OnKeepaliveTimer(); }),
      requeryTimer(kRequeryInterval, [this] { OnRequeryTimer(); }),
      captureAdapterName(L"No Traffic Yet"),
      configuredPort(g_config ? g_config->p2pPort : 0),
      lanBytesWindow(0),
      lanBytesMinute(0),
      lanTrafficFlag(0),
      clock(clock_ ? clock_ : EngineClock::Steady()),
      host(host_ ? host_ : EngineHost::Application()),
      links(links_),
      webUiDownloadWaiting(false),
      alive(this) {
  // No capture adapters until Start (or UseAdapters).
  g_adapters = nullptr;
  startedAt = Now();
  // Last: the peer socket. Without it the engine can reach no peer and no
  // server, so a port that cannot be opened ends the process.
  uint16_t port = uint16_t(configuredPort);
  try {
    if (links) p2p = links->OpenPeerTransport("0.0.0.0", port);
  } catch (const boost::system::system_error& e) {
    p2p.reset();
    host->Fatal(
        FormatText(std::wstring(L"Error: the peer port %1% cannot be opened: %2%"), port, ToWide(e.code().message())));
  }
}

CZuvEngine::~CZuvEngine() {
  alive.Revoke();
  // The capture adapters first: their capture threads were stopped and
  // joined by the orderly stop (or never started).
  if (g_adapters == adapterSet.get()) g_adapters = nullptr;
  adapterSet.reset();
  // The session before the peer socket: neither reports to the engine any
  // more, and what the session has pending does nothing once it is gone.
  sylvane.reset();
  p2p.reset();
  if (g_engine == this) g_engine = nullptr;
  // The members go in reverse order; the timers last, cancelling their waits.
}

SteadyTime CZuvEngine::Now() const { return clock->Now(); }

void CZuvEngine::SendToSylvane(const std::wstring& line) {
  if (sylvane) sylvane->Send(line);
}

void CZuvEngine::SendUiEvent(const std::wstring& line) {
  if (g_uiHandler) g_uiHandler->send_to_ui(line);
}

void CZuvEngine::SendUiStatus(const std::string& textId) {
  if (g_uiHandler) g_uiHandler->send_status(LocalisedText(textId));
}

void CZuvEngine::SendUiChat(const std::wstring& user, const std::wstring& text) {
  if (g_uiHandler) g_uiHandler->send_chat(user, text);
}

void CZuvEngine::AnnouncePresence(const std::wstring& contact, const wchar_t* type) {
  SendToSylvane(FormatText(std::wstring(L"ZUV_DELIVER;%1%;%2%;%3%;%4%;%5%;;0;"), contact, std::wstring(type), userName,
                           publicAddress, publicPort));
}

// ---------------------------------------------------------------------------
// Lifecycle

void CZuvEngine::Start() {
  PingNextContact();
  PingNextArenaPeer();
  contactPingTimer.Start();
  housekeepingTimer.Start();
  arenaPingTimer.Start();
  secondTimer.Start();
  keepaliveTimer.Start();
  // requeryTimer runs only while a login waits for a server's answer.

  UseAdapters(std::make_unique<AdapterSet>());
  OpenSylvaneSession();
  if (p2p) p2p->discover_gateways();
  adapterSet->OpenAll();
  OpenDatabase();
  if (g_config && g_config->webUiUpdateNeeded) StartWebUiDownload();
}

void CZuvEngine::UseAdapters(std::unique_ptr<AdapterSet> adapters) {
  // The old set goes once g_adapters names the new one.
  std::unique_ptr<AdapterSet> old = std::move(adapterSet);
  adapterSet = std::move(adapters);
  g_adapters = adapterSet.get();
}

void CZuvEngine::Shutdown() {
  for (const auto& entry : contacts) {
    if (entry.second->IsOnline()) AnnouncePresence(entry.second->name, L"8");
  }
  SendUiStatus("ID_STATUS_SHUTTING_DOWN");
  SendUiEvent(L"ZUV_CLIENT_DETACH;");
}

void CZuvEngine::ResetSession() {
  if (g_uiHandler) g_uiHandler->send_to_ui(L"ZUV_CLIENT_DETACH;");
  // Only a session there is replaced: an engine that was never started
  // gets none here.
  if (sylvane) OpenSylvaneSession();
  if (g_uiHandler) g_uiHandler->notify_detach();

  // A new session: every field of SessionState starts again ("Not Yet" for
  // the reachability); what outlives a session is CZuvEngine's own.
  static_cast<SessionState&>(*this) = SessionState();
  ClearContacts();
  ClearArenaPeers();
}

void CZuvEngine::OpenSylvaneSession() {
  // The loss is reported from inside the old session's read handler: it is
  // deleted once that has returned.
  SylvaneSession::Retire(std::move(sylvane));
  if (links) sylvane = links->NewSylvaneSession();
}

void CZuvEngine::OnSylvaneLost() {
  ConsoleLine(LocalisedText("ID_ZUVENGINE") + L": " + LocalisedText("ID_STATUS_SYNC_LOST"));
  ResetSession();
}

void CZuvEngine::BeginAttach() {
  SendUiStatus("ID_STATUS_ATTACHING");
  AttachToServer();
}

void CZuvEngine::AttachToServer() {
  if (attachedServer && sylvane) sylvane->Connect(attachedServer);
}

void CZuvEngine::OnSylvaneConnected() { SendEngineStatus(); }

void CZuvEngine::OnSylvaneConnectFailed() {
  // The server that answered cannot be reached over TCP, or does not finish
  // the login. Forget it and keep registering, so the next server to answer
  // (or the same one, once it works) is attached; otherwise the login would
  // wait for ever.
  passedOverServer = attachedServer;
  passOverRounds = 1;
  attachedServer = nullptr;
  serverReplyCounter = 0;
  if (!userName.empty()) requeryTimer.Start();
}

void CZuvEngine::StartServerQuery() {
  RegisterWithServers();
  requeryTimer.Start();
}

void CZuvEngine::StartWebUiDownload() {
  // A second request (the UI's upgrade during the start's download) joins
  // the wait that is there: the end of the download is handled once.
  if (webUiDownloadWaiting) return;
  webUiDownloadWaiting = true;
  host->RequestWebUiArchive(alive.Wrap([](CZuvEngine& engine, bool valid) {
    engine.webUiDownloadWaiting = false;
    engine.OnWebUiDownloaded(valid);
  }));
}

void CZuvEngine::OnWebUiDownloaded(bool) {
  if (!g_config) return;
  if (host->WebUiArchiveValid()) {
    g_config->webUiDownloadAttempts = 0;
    g_config->webUiUpdateNeeded = 0;
    if (g_uiHandler && g_uiHandler->is_web_attached()) {
      g_uiHandler->send_to_ui(L"ZUV_CLIENT_RELOAD;");
    } else if (g_config->connectLinePending) {
      g_config->connectLinePending = 0;
      host->PrintConnectUrl();
    }
    return;
  }
  // The download itself counted its failure, once for everyone who waited
  // on it. In configuration mode the application waits on the same download
  // and runs the attempts itself: it asks again and, after the last failed
  // attempt, ends the process with its own line.
  if (g_config->configMode) return;
  if (g_config->webUiDownloadAttempts >= kWebUiDownloadAttemptLimit) {
    host->Fatal(LocalisedText("ID_ERROR_17"));
    return;
  }
  StartWebUiDownload();
}

// ---------------------------------------------------------------------------
// Timer tasks

void CZuvEngine::OnSecondTimer() {
  RollCounters();
  TellHeldConsoles();
}

void CZuvEngine::RollCounters() {
  for (SecondCounter* counter : {&unicastFromPeers, &unicastToPeers, &broadcastFromPeers, &broadcastToPeers,
                                 &sylvaneBytesIn, &peerBytesOut, &peerBytesIn, &sylvaneChatBytesIn}) {
    counter->Roll();
  }
}

void CZuvEngine::OnKeepaliveTimer() {
  if (IsAttached()) SendToSylvane(L"ZUV_KEEPALIVE;;");
}

void CZuvEngine::OnRequeryTimer() {
  // The round after a failed server's: it may be attached again.
  if (passOverRounds > 0)
    --passOverRounds;
  else
    passedOverServer = nullptr;
  SendUiStatus("ID_STATUS_REQUERYING");
  RegisterWithServers();
}

void CZuvEngine::OnHousekeepingTimer() {
  SteadyTime now = Now();

  // Contacts silent for too long go offline and are told once more that we
  // are online, so that they can answer and come back.
  std::vector<std::wstring> silent;
  for (const auto& entry : contacts) {
    const CZuvMessengerItem& contact = *entry.second;
    if (contact.IsOnline() && contact.lastSeen &&
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *contact.lastSeen) > kContactSilenceLimit) {
      silent.push_back(entry.first);
    }
  }
  for (const std::wstring& name : silent) {
    SetContactOffline(name);
    AnnouncePresence(name, L"6");
  }

  // Leave a vector (and its chat) after a long time without any activity,
  // unless the user holds it (status 3 and up).
  if (arenaStatus < 3 && lastActivity && !currentVector.empty() &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *lastActivity) > kVectorIdleLimit) {
    SendToSylvane(L"ZUV_CHATMODE;;");
    SendToSylvane(L"ZUV_VECTOR;;;");
    lastActivity = now;
  }

  // Keep the server's view of our public UDP address alive.
  if (IsAttached() && attachedServer && p2p) p2p->send_to_peer(attachedServer->udpEndpoint, "K;", 2);
}

// ---------------------------------------------------------------------------
// Contacts and vector peers

bool CZuvEngine::AdmitServerName(const std::wstring& name, bool present, std::size_t size, std::size_t limit,
                                 unsigned tableBit, const char* what) {
  if (present) return true;
  // The name's bytes on the session: UTF-8, or one byte per character.
  std::size_t bytes = g_config && g_config->utf8 ? UnitsToUtf8(name).size() : name.size();
  if (bytes <= kMaxNameBytes && size < limit) return true;
  if ((refusedTables & tableBit) == 0) {
    refusedTables |= tableBit;
    ConsoleLine(FormatText(std::string("Error: the Sylvane server sent more than %1% %2% or a name over %3% bytes; "
                                       "those are ignored"),
                           limit, std::string(what), kMaxNameBytes));
  }
  return false;
}

std::shared_ptr<CZuvMessengerItem> CZuvEngine::AddContact(const std::wstring& name) {
  if (!AdmitServerName(name, contacts.count(name) != 0, contacts.size(), kMaxContacts, 1, "contacts")) {
    return nullptr;
  }
  std::shared_ptr<CZuvMessengerItem> record = InsertPeer(contacts, name);
  SendUiEvent(FormatText(std::wstring(L"ZUV_CLIENT_ADD_CONTACT;%1%;"), name));
  AnnouncePresence(name, L"6");
  return record;
}

void CZuvEngine::RemoveContact(const std::wstring& name) {
  contacts.erase(name);
  SendUiEvent(FormatText(std::wstring(L"ZUV_CLIENT_REMOVE_CONTACT;%1%;"), name));
}

std::shared_ptr<CZuvMessengerItem> CZuvEngine::FindContact(const std::wstring& name) const {
  return PeerNamed(contacts, name);
}

std::shared_ptr<CZuvMessengerItem> CZuvEngine::FindContactByEndpoint(
    const boost::asio::ip::udp::endpoint& endpoint) const {
  return PeerAtEndpoint(contacts, endpoint);
}

void CZuvEngine::SetContactOnline(const std::wstring& name, const std::wstring& address, uint16_t port) {
  std::shared_ptr<CZuvMessengerItem> contact = FindContact(name);
  if (!contact) return;
  // The address comes from the server; one that is not an address would
  // send the contact's datagrams nowhere useful (0.0.0.0 is this host).
  boost::asio::ip::address ip;
  if (!ParseAddress(address, ip)) return;
  SendUiEvent(FormatText(std::wstring(L"ZUV_CLIENT_CONTACT_ONLINE;%1%;"), contact->name));
  contact->lastSeen = Now();
  contact->pingSentAt.reset();
  contact->pingReplyAt.reset();
  contact->distance = 0;
  contact->state = CZuvMessengerItem::kOnline;
  contact->vector = L"_unknown_";
  contact->endpoint = boost::asio::ip::udp::endpoint(ip, port);
}

void CZuvEngine::SetContactOffline(const std::wstring& name) {
  std::shared_ptr<CZuvMessengerItem> contact = FindContact(name);
  if (!contact) return;
  SendUiEvent(FormatText(std::wstring(L"ZUV_CLIENT_CONTACT_OFFLINE;%1%;"), contact->name));
  contact->pingSentAt.reset();
  contact->pingReplyAt.reset();
  contact->state = CZuvMessengerItem::kOffline;
  contact->endpoint = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0);
  contact->distance = 0;
}

void CZuvEngine::SaveContacts() {
  std::wstring names;
  for (const auto& entry : contacts) names += entry.first + L";";
  WritePersistValue(userName, L"CONTACTS", names);
}

void CZuvEngine::RequestContacts() {
  SendUiStatus("ID_STATUS_DOWNLOADING");
  SendToSylvane(L"ZUV_GET_CONTACTS;");
}

void CZuvEngine::ClearContacts() { contacts.clear(); }

bool CZuvEngine::MayAddArenaPeer(const std::wstring& name) {
  return AdmitServerName(name, arenaPeers.count(name) != 0, arenaPeers.size(), kMaxArenaPeers, 2, "vector peers");
}

std::shared_ptr<CZuvArenaItem> CZuvEngine::AddArenaPeer(const std::wstring& name, const std::wstring& address,
                                                        uint16_t port) {
  if (!MayAddArenaPeer(name)) return nullptr;
  boost::asio::ip::address ip;
  if (!ParseAddress(address, ip)) return nullptr;
  std::shared_ptr<CZuvArenaItem> record = InsertPeer(arenaPeers, name);
  record->endpoint = boost::asio::ip::udp::endpoint(ip, port);
  return record;
}

void CZuvEngine::RemoveArenaPeer(const std::wstring& name) { arenaPeers.erase(name); }

std::shared_ptr<CZuvArenaItem> CZuvEngine::FindArenaPeer(const std::wstring& name) const {
  return PeerNamed(arenaPeers, name);
}

std::shared_ptr<CZuvArenaItem> CZuvEngine::FindArenaPeerByEndpoint(
    const boost::asio::ip::udp::endpoint& endpoint) const {
  return PeerAtEndpoint(arenaPeers, endpoint);
}

void CZuvEngine::ClearArenaPeers() { arenaPeers.clear(); }

// One online contact per pass, in turn; offline contacts are skipped.
void CZuvEngine::PingNextContact() {
  if (contacts.empty()) return;
  auto start = PeerAfterCursor(contacts, contactPingCursor);
  auto it = start;
  do {
    if (it->second->IsOnline()) {
      std::shared_ptr<CZuvMessengerItem> contact = it->second;
      SendPeerPing(*contact, contactPingCursor, Now(), ToNarrow(FormatText(std::wstring(L"1;0;%1%;"), Version())));
      break;
    }
    if (++it == contacts.end()) it = contacts.begin();
  } while (it != start);
  contactPingTimer.Start();
}

void CZuvEngine::PingNextArenaPeer() {
  if (arenaPeers.empty()) return;
  std::shared_ptr<CZuvArenaItem> peer = PeerAfterCursor(arenaPeers, arenaPingCursor)->second;
  SendPeerPing(*peer, arenaPingCursor, Now(), ToNarrow(FormatText(std::wstring(L"3;%1%;"), Version())));
  arenaPingTimer.SetInterval(ArenaPingInterval(arenaPeers.size()));
}

bool CZuvEngine::OnUserJoinsChat(const std::wstring& room, const std::wstring& user) {
  // Users of another room do not enter the list, but their names still go
  // to the UI.
  const bool member = room == chatRoom;
  const bool present = member && chatMembers.count(user) != 0;
  if (!AdmitServerName(user, present, member ? chatMembers.size() : 0, kMaxChatMembers, 4, "chat members")) {
    return false;
  }
  if (member) chatMembers.insert(user);
  return true;
}

void CZuvEngine::DeliverOrKeep(const std::string& live, const std::string& backlog) {
  if (g_uiHandler && g_uiHandler->is_attached()) {
    g_uiHandler->send_narrow(live);
  } else if (inviteBacklog.size() < kInviteBacklogLimit) {
    inviteBacklog.insert(backlog);
  }
}

void CZuvEngine::OnUserLeavesChat(const std::wstring&, const std::wstring& user) { chatMembers.erase(user); }

// ---------------------------------------------------------------------------
// Console frames and tunnel frames

int32_t CZuvEngine::ConsoleTypeOfOui(uint32_t prefix) const {
  if (g_app == nullptr) return 0;
  auto it = g_app->macPrefixes.find(prefix);
  return it == g_app->macPrefixes.end() || it->second == nullptr ? 0 : it->second->type;
}

std::shared_ptr<CZuvMessengerItem> CZuvEngine::FindContactByMac(uint64_t mac) const {
  return PeerWithDevice(contacts, mac);
}

std::shared_ptr<CZuvArenaItem> CZuvEngine::FindArenaPeerByMac(uint64_t mac) const {
  return PeerWithDevice(arenaPeers, mac);
}

bool CZuvEngine::IsLocalConsole(uint64_t mac) const { return localConsoles.count(mac) != 0; }

bool CZuvEngine::NoteConsoleFrame(uint64_t mac, SteadyTime now) {
  if (IsLocalConsole(mac)) {
    localConsoleTable.Seen(mac, now);
    return false;
  }
  // A console on the failure list keeps its places while it is seen, also
  // when it finds no place among the local consoles. It was registered and
  // reported once; it registers again only with a frame that keeps the plan,
  // which the family rules tell.
  if (dhcpFailures.count(mac) != 0) {
    dhcpFailureTable.Seen(mac, now);
    localConsoleTable.Seen(mac, now);
    return true;
  }
  AddLocalConsole(mac);
  return false;
}

void CZuvEngine::AddLocalConsole(uint64_t mac) {
  const SteadyTime now = Now();
  std::optional<uint64_t> displaced;
  if (localConsoleTable.Admit(mac, now, displaced) == ConsoleTable::Admission::kRefused) return;
  if (displaced) localConsoles.erase(*displaced);
  localConsoles.insert(mac);
  dhcpFailures.erase(mac);
  dhcpFailureTable.Erase(mac);
  TellConsole(mac, ConsoleTelling::kFound, now);
}

void CZuvEngine::ReportDhcpFailure(uint64_t mac) {
  if (dhcpFailures.count(mac) == 0) {
    const SteadyTime now = Now();
    std::optional<uint64_t> displaced;
    if (dhcpFailureTable.Admit(mac, now, displaced) != ConsoleTable::Admission::kRefused) {
      if (displaced) dhcpFailures.erase(*displaced);
      dhcpFailures.insert(mac);
      TellConsole(mac, ConsoleTelling::kFailed, now);
    }
  }
  // Its place among the local consoles stays (localConsoleTable).
  localConsoles.erase(mac);
}

void CZuvEngine::TellConsole(uint64_t mac, ConsoleTelling::Told state, SteadyTime now) {
  if (ConsoleTelling* note = localConsoleTable.NoteOf(mac)) {
    if (note->told == state) return;
    SteadyStamp& last = state == ConsoleTelling::kFound ? note->foundAt : note->failedAt;
    if (last && now - *last < ConsoleTelling::kTellEvery) {
      const SteadyTime due = *last + ConsoleTelling::kTellEvery;
      if (!heldTellingDue || due < *heldTellingDue) heldTellingDue = due;
      return;
    }
    note->told = state;
    last = now;
  }
  if (state == ConsoleTelling::kFailed) {
    SendUiEvent(FormatText(std::wstring(L"ZUV_CLIENT_DHCP_FAILURE;%1%;"), FormatMacKey(mac)));
    return;
  }
  uint8_t b[6];
  MacBytes(mac, b);
  char line[64];
  std::snprintf(line, sizeof line, "Found local console: %.2X:%.2X:%.2X:%.2X:%.2X:%.2X", b[0], b[1], b[2], b[3], b[4],
                b[5]);
  ConsoleLine(std::string(line));
  if (IsLoggedIn()) {
    std::wstring text = FormatMacKey(mac);
    // The server hears of a console once, until another one is reported.
    if (text.size() == 12 && text != lastReportedConsole) {
      lastReportedConsole = text;
      SendToSylvane(FormatText(std::wstring(L"ZUV_LOCAL_CONSOLE;%1%;"), text));
    }
  }
  SendUiEvent(FormatText(std::wstring(L"ZUV_CLIENT_LOCAL_DEVICE;%1%;"), FormatMacKey(mac)));
}

void CZuvEngine::TellHeldConsoles() {
  const SteadyTime now = Now();
  if (!heldTellingDue || now < *heldTellingDue) return;
  // TellConsole notes again when the next of those still held back is due.
  // Telling only queues lines and events: the table stays as it is.
  heldTellingDue.reset();
  localConsoleTable.ForEachNote([this, now](uint64_t mac, const ConsoleTelling& note) {
    const ConsoleTelling::Told state = IsLocalConsole(mac)            ? ConsoleTelling::kFound
                                       : dhcpFailures.count(mac) != 0 ? ConsoleTelling::kFailed
                                                                      : ConsoleTelling::kNothing;
    if (state != ConsoleTelling::kNothing && state != note.told) TellConsole(mac, state, now);
  });
}

void CZuvEngine::AnswerDhcp(const uint8_t* request, uint32_t length, int32_t consoleType, MirelAdapter* adapter) {
  if (adapter == nullptr) return;
  LanAnswers::Mac own;
  adapter->OwnMac(own.data());
  LanAnswers::Frame answer = lanAnswers.AnswerDhcp(request, length, consoleType, own);
  if (answer) adapter->SendFrame(answer.data, uint32_t(answer.length));
}

void CZuvEngine::SendToAllPeers(const char* data, uint32_t length) {
  // One system call for many recipients; the datagrams leave before this
  // returns, in the same order.
  if (p2p) p2p->BeginSendBatch();
  PeerTransport* transport = p2p.get();
  ScopeExit endBatch([transport] {
    if (transport) transport->EndSendBatch();
  });
  if (!currentVector.empty()) {
    for (const auto& entry : arenaPeers) {
      entry.second->Send(data, length);
      peerBytesOut += length;
    }
  } else {
    for (const auto& entry : contacts) {
      if (!entry.second->IsOnline()) continue;
      entry.second->Send(data, length);
      peerBytesOut += length;
    }
  }
}

void CZuvEngine::SendToDeviceOwner(uint64_t mac, const char* data, uint32_t length) {
  if (!currentVector.empty()) {
    if (std::shared_ptr<CZuvArenaItem> peer = FindArenaPeerByMac(mac)) {
      peer->Send(data, length);
      peerBytesOut += length;
    }
  } else if (std::shared_ptr<CZuvMessengerItem> contact = FindContactByMac(mac)) {
    contact->Send(data, length);
    peerBytesOut += length;
  }
}

void CZuvEngine::OnPeerFrame(const PeerMessage* message) {
  ZUV_CHECK_IO_THREAD();
  // Letter, ';' and at least a 14-byte Ethernet header.
  if (message == nullptr || message->length < kTunnelHeaderLength + kEthernetHeaderLength) return;
  const uint8_t* frame = reinterpret_cast<const uint8_t*>(message->data) + kTunnelHeaderLength;
  const uint32_t frameLength = message->length - kTunnelHeaderLength;

  // A remote engine may not speak for a console of this LAN.
  const uint64_t source = MacKey(frame + kEthSource);
  if (IsLocalConsole(source)) return;

  // The letter must be a family's and fit the console types of the MACs.
  const int32_t sourceType = ConsoleTypeOfOui(MacPrefix(frame + kEthSource));
  const int32_t destinationType = ConsoleTypeOfOui(MacPrefix(frame + kEthDestination));
  if (!LetterFitsTypes(static_cast<uint8_t>(message->data[0]), sourceType, destinationType, frame, frameLength)) {
    return;
  }

  // A console behind a peer is accepted only from that peer's endpoint; a
  // new one is learned for the peer whose endpoint sent it. The time a
  // console was last seen lets a full list of devices give a place to a new
  // one once a console has gone silent.
  const SteadyTime now = Now();
  if (currentVector.empty()) {
    if (std::shared_ptr<CZuvMessengerItem> owner = FindContactByMac(source)) {
      if (owner->endpoint != message->from) return;
      owner->devices.Seen(source, now);
    } else if (!LearnContactDevice(message->from, source)) {
      return;
    }
    // The metrics line counts unicast and broadcast frames, no multicast.
    if (destinationType == ConsoleType::kBroadcast)
      ++broadcastFromPeers;
    else if (destinationType != ConsoleType::kMulticast)
      ++unicastFromPeers;
  } else {
    std::shared_ptr<CZuvArenaItem> peer = FindArenaPeerByMac(source);
    if (peer) {
      if (peer->endpoint != message->from) return;
      peer->devices.Seen(source, now);
    } else {
      peer = LearnArenaDevice(message->from, source);
      if (!peer) return;
    }
    if (destinationType == ConsoleType::kBroadcast) {
      peer->lastBroadcastRx = now;
      ++broadcastFromPeers;
    } else if (destinationType == ConsoleType::kMulticast) {
      peer->lastBroadcastRx = now;
    } else {
      peer->lastUnicastRx = now;
      ++unicastFromPeers;
    }
  }

  if (adapterSet) adapterSet->SendToAll(frame, frameLength);
}

bool CZuvEngine::LearnContactDevice(const boost::asio::ip::udp::endpoint& endpoint, uint64_t mac) {
  std::shared_ptr<CZuvMessengerItem> contact = FindContactByEndpoint(endpoint);
  if (!contact || contact->devices.Admit(mac, Now()) == ConsoleTable::Admission::kRefused) return false;
  SendUiEvent(FormatText(std::wstring(L"ZUV_CLIENT_REMOTE_DEVICE;%1%;%2%;"), contact->name, FormatMacKey(mac)));
  return true;
}

std::shared_ptr<CZuvArenaItem> CZuvEngine::LearnArenaDevice(const boost::asio::ip::udp::endpoint& endpoint,
                                                            uint64_t mac) {
  std::shared_ptr<CZuvArenaItem> peer = FindArenaPeerByEndpoint(endpoint);
  if (!peer || peer->devices.Admit(mac, Now()) == ConsoleTable::Admission::kRefused) return nullptr;
  SendUiEvent(FormatText(std::wstring(L"ZUV_CLIENT_REMOTE_ARENA_DEVICE;%1%;%2%;"), peer->name, FormatMacKey(mac)));
  if (debugMode) {
    SendUiChat(L"Local Zuv Engine", FormatText(std::wstring(L"DEBUG: %1% %2%"), peer->name, FormatMacKey(mac)));
  }
  return peer;
}
