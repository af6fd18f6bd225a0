// The web server's routes as functions from a request to an answer. Each
// route handler of WebConnection (the entries of g_webRoutes) hands its
// connection's request to one of these, with the UI command server where the
// route needs it, and writes the answer that comes back. Two routes hold
// their connection past the answer's start: the long poll, which waits on
// the poll timer before PollAnswer is asked, and a file of the development
// root, which the connection streams in pieces after its header. A poll's
// body is made in slices as it is written (ui/web/PollBody.h).
#pragma once

#include "ui/web/HttpRequestParser.h"
#include "ui/web/PollBody.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

class _uihandler;

struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file) std::fclose(file);
  }
};

// One answer: the status, the content type (empty: no Content-type line),
// and a body built in memory, or a file of the web UI archive (`data`), or a
// development-root file to stream (`file`, `fileSize` bytes of it), or the
// event lines of a poll (`poll`).
struct WebAnswer {
  uint16_t status = 200;
  std::string contentType;
  std::string body;
  std::unique_ptr<uint8_t[]> data;
  uint32_t dataLength = 0;
  // Extra header lines, each ending in CR LF.
  std::string extra;
  // The Last-Modified date; empty for none.
  std::string lastModified;
  std::unique_ptr<std::FILE, FileCloser> file;
  uint64_t fileSize = 0;
  std::unique_ptr<PollBody> poll;
};

namespace webroutes {

// A short text answer of content type "text/html".
WebAnswer Html(uint16_t status, std::string body);
// A text answer of content type kPlainText.
extern const char kPlainText[];
WebAnswer PlainText(uint16_t status, std::string body);
// The status API's paths: every answer there is plain text.
bool IsApiPath(const std::string& path);
// 404 "404 Page Not Found".
WebAnswer NotFound();
// 500 "Not attached": a poll or command without the current session.
WebAnswer NotAttached();

// The long-poll bridge (ui/web/ConnectorRoutes.cpp). `ui` is the UI command
// server, null when there is none.
//
// /connector/attach: the web UI attaches with a new session, whose number
// is the answer.
WebAnswer Attach(_uihandler* ui);
// /connector/detach: whatever UI is attached is detached without a line.
WebAnswer Detach(_uihandler* ui);
// /connector/poll may wait: the web UI is attached with the query's session.
bool PollAdmitted(const HttpRequestParser& request, const _uihandler* ui);
// The answer of a poll whose wait ended: 404 when its session was replaced
// meanwhile, otherwise the queued lines that fit in the room for answers
// not yet written (WebServer::TakeQueuedLines), each followed by 0x01.
WebAnswer PollAnswer(const HttpRequestParser& request, _uihandler& ui);
// /connector/command: the form's command runs on the UI command server.
WebAnswer Command(const HttpRequestParser& request, _uihandler* ui);
// /avatar
WebAnswer Avatar();
// /scripts/locale.js: the localised texts of the web UI.
WebAnswer LocaleScript();
// /log.htm: the engine log.
WebAnswer Log();

// The settings page (ui/web/SettingsRoutes.cpp). /connector/getconfig: the
// settings script.
WebAnswer GetConfig();
// /connector/saveconfig: applies and saves the form, which ends the
// process through `endProcess`; none when the process goes on all the same
// (the connection is then closed without an answer), 400 when the form
// can't be saved.
std::optional<WebAnswer> SaveConfig(const HttpRequestParser& request, void (*endProcess)(int status));

// The status API (ui/web/ApiRoute.cpp), plain text.
// /api/v1/isalive
WebAnswer IsAlive();
// /api/v1/getstatus: the status summary.
WebAnswer Status();
// /api/v1/getvector: the current vector.
WebAnswer Vector();
// /api/*setvector*: a request to enter the query's vector, for a path that
// holds /api/v1/setvector; 404 for the others.
WebAnswer SetVector(const HttpRequestParser& request);
// The rest of /api/: 404.
WebAnswer ApiNotFound();

// /*: the files of the web UI (ui/web/StaticFileRoute.cpp).
WebAnswer StaticFile(const HttpRequestParser& request);

}  // namespace webroutes
