// The session with the Sylvane server the engine attached, as the engine
// drives it (implemented by links/SylvaneConnection). The engine owns it and
// replaces it when the session ends; every call comes on the I/O thread
// (Send, and the session's read and write handlers, check it:
// base/ThreadCheck.h).
#pragma once

#include <memory>
#include <string>

class SylvaneServer;

class SylvaneSession {
 public:
  virtual ~SylvaneSession();

  // Starts one asynchronous connect to the server, unless the session is up
  // already.
  virtual void Connect(SylvaneServer* server) = 0;
  // One message line (without its terminator); dropped while the session is
  // not connected.
  virtual void Send(const std::wstring& line) = 0;
  // For good: the connection closed, nothing sent any more, and no
  // completion of the session's does anything.
  virtual void Stop() = 0;

  // Ends a session that is being replaced: it is stopped now, and deleted by
  // a job posted to the I/O thread, so that a handler of its own that is
  // still running (the loss is reported from inside its read handler)
  // finishes on a whole object.
  static void Retire(std::unique_ptr<SylvaneSession> session);
};
