// The screening of a complete request against the web server's real route
// table, as a table of requests and the verdicts they get. No socket: each
// request is parsed from its bytes and screened with the engine's facts.
//
// The Host of a case is what the browser's address bar named: loopback
// (127.0.0.1, localhost, [::1]) or the engine's LAN address (198.19.1.1),
// which a browser on another computer uses. To the LAN address browsers send
// no Sec-Fetch-Site, and image and script loads carry no Origin, so a page of
// another site shows there only by its Origin or Referer.

#include "ui/web/HttpRequestParser.h"
#include "ui/web/WebConnection.h"
#include "ui/web/WebScreening.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kLan = "Host: 198.19.1.1:34522\r\n";
const std::string kLoop = "Host: 127.0.0.1:34522\r\n";
const std::string kOwnName = "zuvbox";

struct Case {
  std::string request;  // the head without the final empty line, then the body
  std::string want;     // the verdict; for Serve the route's key
  WebEngineFacts facts = {kOwnName, L"", false, false};
};

const char* VerdictName(WebVerdict verdict) {
  switch (verdict) {
    case WebVerdict::Serve: return "serve";
    case WebVerdict::Updating: return "updating";
    case WebVerdict::NotFound: return "404";
    case WebVerdict::BadRequest: return "400";
    case WebVerdict::Unauthorized: return "401";
    case WebVerdict::WrongHost: return "403 host";
    case WebVerdict::Forbidden: return "403";
    case WebVerdict::MethodNotAllowed: return "405";
    case WebVerdict::NotImplemented: return "501";
  }
  return "?";
}

// The verdict, or the key of the route that serves the request.
std::string Screen(const Case& c) {
  HttpRequestParser request;
  std::size_t head = c.request.find("\r\n\r\n");
  std::string bytes = head == std::string::npos ? c.request + "\r\n" : c.request;
  std::size_t used = 0;
  if (request.Parse(bytes.data(), bytes.size(), used) != HttpRequestParser::ParseResult::Good) return "unparsed";
  request.DecodeQuery();
  if (!request.body.empty()) request.DecodeForm();
  WebScreening screening = ScreenRequest(request, c.facts, g_webRoutes);
  if (screening.verdict != WebVerdict::Serve) return VerdictName(screening.verdict);
  for (const auto& route : g_webRoutes) {
    if (&route.second == screening.route) return route.first;
  }
  return "serve by no route";
}

std::string Get(const std::string& target, const std::string& headers) {
  return "GET " + target + " HTTP/1.1\r\n" + headers;
}

std::string Post(const std::string& target, const std::string& headers, const std::string& body = "") {
  return "POST " + target + " HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

WebEngineFacts Facts(const wchar_t* password, bool devCrossOrigin, bool updating) {
  return {kOwnName, password, devCrossOrigin, updating};
}

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(Screen(c), c.want) << c.request;
}

TEST(WebScreening, RoutesThatActNeedTheEnginesOwnPageOffLoopback) {
  const std::string own = "Referer: http://198.19.1.1:34522/client.htm\r\n";
  Check({
      // On loopback a browser marks another site's requests itself.
      {Get("/connector/attach", kLoop), "01: /connector/attach"},
      {Get("/connector/attach", "Host: localhost\r\n"), "01: /connector/attach"},
      {Get("/connector/attach", "Host: LocalHost:34522\r\n"), "01: /connector/attach"},
      {Get("/connector/attach", "Host: 127.8.9.10\r\n"), "01: /connector/attach"},
      {Get("/connector/attach", "Host: [::1]:34522\r\n"), "01: /connector/attach"},
      // By the LAN address: an image or script load of another site's page
      // carries nothing but its Referer, or nothing at all.
      {Get("/connector/attach", kLan), "403"},
      {Get("/connector/attach", kLan + "Referer: http://evil.test:8080/evil.htm\r\n"), "403"},
      {Get("/connector/detach", kLan + "Referer: http://evil.test:8080/\r\n"), "403"},
      {Get("/connector/getconfig", kLan + "Referer: http://evil.test:8080/\r\n"), "403"},
      {Get("/connector/poll?sessionid=2", kLan), "403"},
      {Post("/connector/command", kLan + "Origin: http://evil.test:8080\r\n", "command=x&sessionid=2"), "403"},
      {Post("/connector/saveconfig", kLan), "403"},
      {Get("/connector/anything", kLan), "403"},
      {Get("/api/v1/setvector?vector=X", kLan), "403"},
      {Get("/api/v1/setvector?vector=X", kLan + "Sec-Fetch-Site: none\r\n"), "403"},
      {Get("/api/v1/setvectorX?vector=X", kLan), "403"},
      {Get("/api/x/api/v1/setvector?vector=X", kLan), "403"},
      {Get("/api/api/v1/setvector?vector=X", kLan), "403"},
      // The engine's own page: its fetches carry the page as Referer (GET)
      // and its origin (POST).
      {Get("/connector/poll?sessionid=2", kLan + own), "03: /connector/poll"},
      {Get("/connector/getconfig", kLan + own), "04: /connector/getconfig"},
      {Get("/api/v1/setvector?vector=X", kLan + own), "95: /api/*setvector*"},
      {Get("/connector/anything", kLan + own), "05: /connector/*"},
      {Post("/connector/attach", kLan + "Origin: http://198.19.1.1:34522\r\n"), "01: /connector/attach"},
      {Post("/connector/command", kLan + "Origin: http://198.19.1.1:34522\r\n" + own, "command=x&sessionid=2"),
       "04: /connector/command"},
      {Post("/connector/saveconfig", kLan + "Origin: http://198.19.1.1:34522\r\n"), "04: /connector/saveconfig"},
      {Get("/connector/attach", kLan + "Sec-Fetch-Site: same-origin\r\n"), "01: /connector/attach"},
      {Get("/connector/attach", "Host: 198.19.1.1\r\nReferer: http://198.19.1.1/\r\n"), "01: /connector/attach"},
      {Get("/connector/attach", "Host: 198.19.1.1:80\r\nReferer: http://198.19.1.1/x\r\n"), "01: /connector/attach"},
      {Get("/connector/attach", kLan + "Referer: HTTP://198.19.1.1:34522?x\r\n"), "01: /connector/attach"},
      {Get("/connector/attach", kLan + "Referer: http://198.19.1.1:34522#x\r\n"), "01: /connector/attach"},
      // Referers that only look like the engine's page.
      {Get("/connector/attach", kLan + "Referer: http://198.19.1.1:34523/\r\n"), "403"},
      {Get("/connector/attach", kLan + "Referer: http://198.19.1.1/\r\n"), "403"},
      {Get("/connector/attach", kLan + "Referer: http://198.19.1.1:34522@evil.test/\r\n"), "403"},
      {Get("/connector/attach", kLan + "Referer: http://evil.test/?http://198.19.1.1:34522/\r\n"), "403"},
      {Get("/connector/attach", kLan + "Referer: http://198.19.1.1.evil.test:34522/\r\n"), "403"},
      {Get("/connector/attach", kLan + "Referer: 198.19.1.1:34522\r\n"), "403"},
      {Get("/connector/attach", kLan + "Referer: ftp://198.19.1.1:34522/\r\n"), "403"},
      {Get("/connector/attach", kLan + "Referer: \r\n"), "403"},
      // An Origin, when there is one, decides: another one is refused
      // whatever the Referer says.
      {Get("/connector/attach", kLan + "Origin: http://evil.test:8080\r\n" + own), "403"},
      {Get("/connector/attach", kLan + "Origin: null\r\n" + own), "403"},
      {Get("/connector/attach", kLoop + "Origin: http://evil.test\r\n"), "403"},
      // Other numeric addresses and names are not loopback.
      {Get("/connector/attach", "Host: 0.0.0.0:34522\r\n"), "403"},
      {Get("/connector/attach", "Host: 0.0.0.0:34522\r\nReferer: http://0.0.0.0:34522/\r\n"), "01: /connector/attach"},
      {Get("/connector/attach", "Host: [::ffff:127.0.0.1]:34522\r\n"), "403"},
      {Get("/connector/attach", "Host: [fe80::1]:34522\r\n"), "403"},
      {Get("/connector/attach", "Host: [fe80::1]:34522\r\nReferer: http://[FE80::1]:34522/\r\n"),
       "01: /connector/attach"},
      {Get("/connector/attach", "Host: zuvbox:34522\r\n"), "403"},
      {Get("/connector/attach", "Host: zuvbox.local:34522\r\nReferer: http://zuvbox.local:34522/\r\n"),
       "01: /connector/attach"},
  });
}

TEST(WebScreening, RoutesThatOnlyReadStayOpen) {
  Check({
      // The status API: another page's script can't read it.
      {Get("/api/v1/getstatus", kLan), "94: /api/v1/getstatus"},
      {Get("/api/v1/isalive", kLan + "Referer: http://evil.test/\r\n"), "94: /api/v1/isalive"},
      {Get("/api/v1/getvector", kLan), "94: /api/v1/getvector"},
      {Get("/api/v1/unknown", kLan), "95: /api/v1/*"},
      // ... though what the browser marks as from another site is refused.
      {Get("/api/v1/getstatus", kLoop + "Sec-Fetch-Site: cross-site\r\n"), "403"},
      {Get("/api/v1/isalive", kLoop + "Sec-Fetch-Site: same-site\r\n"), "403"},
      {Get("/api/v1/isalive", kLoop + "Sec-Fetch-Site: none\r\n"), "94: /api/v1/isalive"},
      {Get("/api/v2/isalive", kLoop + "Sec-Fetch-Site: cross-site\r\n"), "96: /api/*"},
      {Get("/connector/attach", kLoop + "Sec-Fetch-Site: Cross-Site\r\n"), "403"},
      {Get("/connector/attach", kLoop + "Sec-Fetch-Site: same-origin\r\n"), "01: /connector/attach"},
      // The web UI's pages and scripts: a link from anywhere opens them.
      {Get("/", kLan), "99: /*"},
      {Get("/client.htm", kLan + "Sec-Fetch-Site: cross-site\r\n"), "99: /*"},
      {Get("/scripts/locale.js", kLan + "Referer: http://evil.test/\r\n"), "90: /scripts/locale.js"},
      {Get("/log.htm", kLan), "97: /log.htm"},
      {Get("/avatar?id=1", kLan), "10: /avatar"},
      // No route: only a target that does not begin with '/'.
      {Get("?x=1", kLoop), "404"},
      {"GET  HTTP/1.1\r\n" + kLoop, "404"},
  });
}

// A route whose pattern is one path serves that path: no row of a pattern
// tried before it (a lower number, or the same number with a pattern that
// sorts first, as '*' does) takes it.
TEST(WebScreening, EveryRouteOfOnePathServesIt) {
  const std::string own = "Sec-Fetch-Site: same-origin\r\n";
  int paths = 0;
  for (const auto& route : g_webRoutes) {
    const std::string path = route.first.substr(4);
    if (path.find_first_of("*?") != std::string::npos) continue;
    const Case c = {route.second.postOnly ? Post(path, kLoop + own) : Get(path, kLoop + own), route.first};
    EXPECT_EQ(Screen(c), c.want) << path;
    ++paths;
  }
  EXPECT_GT(paths, 0);
}

TEST(WebScreening, OrderOfTheRules) {
  const std::string credentials = "Authorization: Basic dTpwdw==\r\n";  // u:pw
  Check({
      // The framing first: the rest of the stream can't be read.
      {Post("/connector/attach", kLoop + "Transfer-Encoding: chunked\r\n"), "501"},
      {Get("/", "Host: rebind.test\r\nTransfer-Encoding: identity\r\n"), "501"},
      {"POST / HTTP/1.1\r\nHost: rebind.test\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\n" + kLoop + "Content-Length: +5\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\n" + kLoop + "Content-Length: 0x5\r\n\r\n", "400"},
      // Then the Host, even before the update notice.
      {Get("/", "Host: rebind.test:34522\r\n"), "403 host"},
      {Get("/", ""), "403 host"},
      {Get("/", kLoop + "Host: 127.0.0.1\r\n"), "403 host"},
      {Get("/", "Host: rebind.test\r\n"), "403 host", Facts(L"pw", false, true)},
      {Get("/connector/attach", kLan), "updating", Facts(L"pw", false, true)},
      // A form that is not UTF-8, then the password.
      {Post("/connector/command", kLoop, "command=%FF"), "400", Facts(L"pw", false, false)},
      {Get("/client.htm", kLoop), "401", Facts(L"pw", false, false)},
      {Get("/client.htm", kLoop + credentials), "99: /*", Facts(L"pw", false, false)},
      {Get("/connector/attach", kLan + credentials), "403", Facts(L"pw", false, false)},
      {Get("/connector/attach", kLan + "Sec-Fetch-Site: cross-site\r\n"), "401", Facts(L"pw", false, false)},
      // Then the route's policy, and last its method.
      {Get("/connector/saveconfig", kLoop), "405"},
      {Get("/connector/saveconfig", kLan), "403"},
      {Get("/connector/saveconfig", kLoop + "Sec-Fetch-Site: cross-site\r\n"), "403"},
  });
}

TEST(WebScreening, TheDevelopmentOriginWhenAdmitted) {
  const std::string dev = "Origin: http://127.0.0.1:1337\r\nSec-Fetch-Site: same-site\r\n";
  const WebEngineFacts on = Facts(L"", true, false);
  Check({
      {Post("/connector/attach", kLoop + dev), "01: /connector/attach", on},
      {Post("/connector/attach", kLan + "Origin: http://127.0.0.1:1337\r\n"), "01: /connector/attach", on},
      {Get("/api/v1/getstatus", kLoop + dev), "94: /api/v1/getstatus", on},
      {Post("/connector/attach", kLoop + "Sec-Fetch-Site: same-site\r\n"), "403", on},
      {Post("/connector/attach", kLoop + "Origin: http://evil.test\r\nSec-Fetch-Site: cross-site\r\n"), "403", on},
      {Post("/connector/attach", kLoop + dev), "403"},
      {Post("/connector/attach", kLan + "Origin: http://127.0.0.1:1337\r\n"), "403"},
  });
}

TEST(WebScreening, LoopbackHosts) {
  for (const char* host : {"localhost", "LOCALHOST:1", "127.0.0.1", "127.255.255.254:34522", "[::1]", "[::1]:80"}) {
    EXPECT_TRUE(HostIsLoopback(host)) << host;
  }
  for (const char* host : {"", "0.0.0.0", "198.19.1.1:34522", "[::ffff:127.0.0.1]", "[::]", "128.0.0.1",
                           "localhost.evil.test", "127.0.0.1.evil.test", "127.1", "::1", "[::1", "localhost:x"}) {
    EXPECT_FALSE(HostIsLoopback(host)) << host;
  }
}

}  // namespace
