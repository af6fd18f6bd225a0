// Set-up of the Sylvane message handler tests: a logged-in engine ("me")
// with a connected session to the fake server and an attached recording UI.
// Messages go in through SylvaneConnection::OnMessage, exactly as the read
// loop hands them on.
#pragma once

#include "engine/EngineFixture.h"

#include <set>
#include <string>
#include <tuple>
#include <vector>

using Lines = std::vector<std::string>;
using EventList = std::vector<std::wstring>;

// The fixture's own user ("me") as the engine describes itself in lines to
// the server.
inline const std::string kMe = "me;198.18.0.1;34001;;0;";

// The engine state the handlers write, compared as a whole to show that a
// message changed nothing.
struct HandlerState {
  std::wstring userName, adminPrivileges, moderatorPrivileges, syncedServerName, currentVector, vectorEvent,
      savedMeshChat, chatRoom, sessionKey;
  int32_t attached = 0, routingMode = 0, arenaStatus = 0;
  uint8_t awaitMeshGreeting = 0;
  SteadyStamp vectorEnteredAt;
  std::set<std::wstring> chatMembers;
  std::set<std::string> backlog;
  std::vector<std::tuple<std::wstring, int32_t, boost::asio::ip::udp::endpoint>> contacts;
  std::vector<std::tuple<std::wstring, boost::asio::ip::udp::endpoint>> arenaPeers;
  std::string persist;

  static HandlerState Of(const CZuvEngine& e, const std::string& persist) {
    HandlerState s;
    s.userName = e.userName;
    s.adminPrivileges = e.adminPrivileges;
    s.moderatorPrivileges = e.moderatorPrivileges;
    s.syncedServerName = e.syncedServerName;
    s.currentVector = e.currentVector;
    s.vectorEvent = e.vectorEvent;
    s.savedMeshChat = e.savedMeshChat;
    s.chatRoom = e.chatRoom;
    s.sessionKey = e.sessionKey;
    s.attached = e.attached;
    s.routingMode = e.routingMode;
    s.arenaStatus = e.arenaStatus;
    s.awaitMeshGreeting = e.awaitMeshGreeting;
    s.vectorEnteredAt = e.vectorEnteredAt;
    s.chatMembers = e.chatMembers;
    s.backlog = e.inviteBacklog;
    for (const auto& c : e.contacts) s.contacts.emplace_back(c.first, c.second->state, c.second->endpoint);
    for (const auto& p : e.arenaPeers) s.arenaPeers.emplace_back(p.first, p.second->endpoint);
    s.persist = persist;
    return s;
  }

  auto Tie() const {
    return std::tie(userName, adminPrivileges, moderatorPrivileges, syncedServerName, currentVector, vectorEvent,
                    savedMeshChat, chatRoom, sessionKey, attached, routingMode, arenaStatus, awaitMeshGreeting,
                    vectorEnteredAt, chatMembers, backlog, contacts, arenaPeers, persist);
  }
  bool operator==(const HandlerState& other) const { return Tie() == other.Tie(); }
};

class SylvaneHandlerTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure()) return;
    ui.attached = true;
    g_config->autoOpenChat = 0;
    g_config->utf8 = 1;
    g_strings.insert({
        {"ID_STATUS_AUTH_FAILED", L"auth failed (t)"},
        {"ID_STATUS_ONLINE", L"online (t)"},
        {"ID_STATUS_SYNCED", L"synced (t)"},
        {"ID_ERROR_ARENA_PASSWORD", L"wrong password (t)"},
        {"ID_ERROR_ARENA_FULL", L"full (t)"},
    });
  }

  // One message as its bytes without the terminator.
  void Feed(const std::string& message) { g_sylvane->OnMessage(message); }

  // What the attached UI received since the last call.
  std::vector<std::wstring> Events() {
    std::vector<std::wstring> events;
    events.swap(ui.received);
    ui.calls.clear();
    return events;
  }

  // Forgets what the UI and the server got so far.
  void Quiet() {
    Events();
    SylvaneLines();
  }

  // The file as the engine leaves it (what it holds back written first).
  std::string Persist() {
    engine->FlushPersistFile();
    return ReadFile("zuvEnginePersist.txt");
  }
  HandlerState State() { return HandlerState::Of(*engine, Persist()); }

  // A persist file holding `records` (each a whole record line).
  void WritePersist(const std::vector<std::string>& records) {
    engine->FlushPersistFile();
    std::string text = "ZUV_ENGINE_PERSIST\n";
    for (const std::string& r : records) text += r + "\n";
    ASSERT_TRUE(WriteFileAtomically(dir + "/zuvEnginePersist.txt", text, 0600));
  }
};
