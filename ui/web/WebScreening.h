// The screening of a complete request: what the web server does with it
// before any route runs (serve it, or refuse it and with which answer),
// decided from the request alone and what the server knows of the engine,
// against the table of routes. No socket and no global: the connection
// gathers the facts, asks, and acts on the verdict.
//
// The rules, in the order they are tried:
// - A request whose body's end is unknown (a Transfer-Encoding: 501; more
//   than one Content-Length or one that is not all digits: 400); the
//   connection closes after the answer.
// - A Host that does not name this engine (a numeric address, "localhost" or
//   this machine's host name, with or without ".local", each with or without
//   a port): a web site whose name was pointed at this machine (DNS
//   rebinding) reaches nothing, not even the update notice.
// - An update of the web UI in progress: the update notice, for every path.
// - A form value that is not UTF-8: 400. Then Basic authentication: 401.
// - The route's policy (below), then a route that takes POST only: 405.
//
// Route policies say who may use a route:
// - Acts: it changes something, or its answer is a script that a script tag
//   of another page could run and read (the settings). Only the engine's own
//   page may use it: a request the browser marks as sent by another site
//   (Sec-Fetch-Site cross-site or same-site), or whose Origin names another
//   host or port, is refused. Browsers send Sec-Fetch-Site only to loopback
//   and secure addresses, and image and script loads carry no Origin, so when
//   the Host is not loopback ("localhost", 127.0.0.0/8, ::1) the request must
//   also prove that it comes from the engine's page: Sec-Fetch-Site
//   same-origin, or an Origin or Referer naming the Host's host and port.
// - Reads: data for programs and for the engine's page that another page's
//   script can't read (the status API): only what the browser marks as sent
//   by another site is refused.
// - Open: pages, scripts and images of the web UI, which a link from
//   anywhere may open.
// With the development cross-origin switch, the development server's page
// (kDevOrigin) passes the Acts and Reads rules.
#pragma once

#include "ui/web/HttpRequestParser.h"

#include <map>
#include <string>

class WebConnection;

// A route handler; true when the connection is to go on with the next
// request as soon as the answer is written, false when the handler keeps the
// connection (a waiting poll, a streamed file) and lets it go on itself.
using WebRouteHandler = bool (WebConnection::*)();

enum class WebRoutePolicy { Acts, Reads, Open };

struct WebRoute {
  WebRoutePolicy policy;
  WebRouteHandler handler;
  // Other methods than POST are answered 405.
  bool postOnly;
};

// The routes by key "NN: pattern", tried in ascending key order; the pattern
// (from the fifth character on) must match the whole request path under
// WildcardMatch. The order is that of the keys' text: the number decides
// first, then the pattern, in which '*' sorts before '/', digits and
// letters. So a route's number must be below that of every pattern that
// also matches its path: "95: /api/v1/*" comes before "95: /api/v1/ping" and
// would answer its requests (404); that route takes 94.
using WebRouteTable = std::map<std::string, WebRoute>;

// The origin of a web UI served by a development server, which the
// development cross-origin switch admits.
extern const char kDevOrigin[];

// What the screening knows of the engine.
struct WebEngineFacts {
  // This machine's host name in lower case; empty when it has none.
  std::string hostName;
  // The Basic password the web server asks for; empty for none.
  std::wstring password;
  bool devCrossOrigin = false;
  bool updateInProgress = false;
};

enum class WebVerdict {
  Serve,             // the route's handler answers
  Updating,          // 200 "Please wait, updating..."
  NotFound,          // no route matches the path: 404
  BadRequest,        // 400
  Unauthorized,      // 401 with the Basic challenge
  WrongHost,         // 403: the Host names something else
  Forbidden,         // 403: a route that another site may not use
  MethodNotAllowed,  // 405
  NotImplemented,    // 501: a Transfer-Encoding
};

struct WebScreening {
  WebVerdict verdict;
  // The route that serves the request; null unless the verdict is Serve.
  const WebRoute* route;
};

// The verdict on a complete request whose query and form are decoded
// (HttpRequestParser::DecodeQuery, and DecodeForm when it has a body).
WebScreening ScreenRequest(const HttpRequestParser& request, const WebEngineFacts& facts, const WebRouteTable& routes);

// A Host header value that names loopback: "localhost", an address of
// 127.0.0.0/8 or [::1], with or without a port.
bool HostIsLoopback(const std::string& host);
