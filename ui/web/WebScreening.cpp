#include "ui/web/WebScreening.h"

#include "base/Base64.h"
#include "base/TextHelpers.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>

namespace asio = boost::asio;
using boost::system::error_code;

const char kDevOrigin[] = "http://127.0.0.1:1337";

namespace {

// "host[:port]" (host possibly a bracketed IPv6 address) into lower-case
// host and port; `defaultPort` when there is none. False when the port is
// not a number.
bool SplitAuthority(const std::string& authority, uint32_t defaultPort, std::string& hostOut, uint32_t& portOut) {
  std::size_t colon = authority.rfind(':');
  std::size_t bracket = authority.rfind(']');
  std::string port;
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    hostOut = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    hostOut = authority;
  }
  hostOut = AsciiLower(hostOut);
  if (hostOut.empty()) return false;
  if (port.empty()) {
    portOut = defaultPort;
    return true;
  }
  if (port.size() > 5) return false;
  for (char c : port) {
    if (!IsDigit(static_cast<unsigned char>(c))) return false;
  }
  portOut = static_cast<uint32_t>(std::stoul(port));
  return portOut <= 0xFFFF;
}

// ":" and a port number, or nothing.
bool PortSuffix(const std::string& text) {
  if (text.empty()) return true;
  if (text[0] != ':' || text.size() < 2 || text.size() > 6) return false;
  uint32_t port = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (!IsDigit(static_cast<unsigned char>(text[i]))) return false;
    port = port * 10 + uint32_t(text[i] - '0');
  }
  return port <= 0xFFFF;
}

// The host part of a Host value: a bracketed IPv6 address without its
// brackets, or the text before the port. False when the value has no such
// shape.
bool HostPart(const std::string& host, std::string& name, bool& bracketed) {
  bracketed = !host.empty() && host[0] == '[';
  if (bracketed) {
    std::size_t close = host.find(']');
    if (close == std::string::npos || !PortSuffix(host.substr(close + 1))) return false;
    name = host.substr(1, close - 1);
    return true;
  }
  std::size_t colon = host.find(':');
  name = host.substr(0, colon);
  return colon == std::string::npos || PortSuffix(host.substr(colon));
}

bool HostNamesEngine(const HttpRequestParser& request, const std::string& ownName) {
  std::string name;
  bool bracketed = false;
  if (request.hostHeaders != 1 || request.host.empty() || !HostPart(request.host, name, bracketed)) return false;
  error_code ec;
  if (bracketed) {
    asio::ip::make_address_v6(name, ec);
    return !ec;
  }
  asio::ip::make_address_v4(name, ec);
  if (!ec) return true;
  name = AsciiLower(name);
  if (name == "localhost") return true;
  return !ownName.empty() && (name == ownName || name == ownName + ".local");
}

bool Authorised(const HttpRequestParser& request, const std::wstring& password) {
  if (password.empty()) return true;
  if (request.credentials.empty()) return false;
  std::string decoded = Base64Decode(request.credentials);
  if (decoded.empty()) return false;
  // The password is everything after the first ':', so it may hold ':'.
  std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  return ToWide(decoded.substr(colon + 1)) == password;
}

bool DevOriginAdmitted(const HttpRequestParser& request, const WebEngineFacts& facts) {
  return facts.devCrossOrigin && request.originSeen && request.origin == kDevOrigin;
}

// A URL of http or https (an Origin, `withPath` false; a Referer, true)
// whose host and port are those of the request's Host.
bool NamesTheHost(const std::string& url, bool withPath, const std::string& requestHost) {
  std::size_t sep = url.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = AsciiLower(url.substr(0, sep));
  uint32_t defaultPort;
  if (scheme == "http") {
    defaultPort = 80;
  } else if (scheme == "https") {
    defaultPort = 443;
  } else {
    return false;
  }
  std::string authority = url.substr(sep + 3);
  if (withPath) {
    authority = authority.substr(0, authority.find_first_of("/?#"));
  } else if (authority.find('/') != std::string::npos) {
    return false;
  }
  if (authority.find('@') != std::string::npos) return false;
  std::string host, ownHost;
  uint32_t port = 0, ownPort = 0;
  if (!SplitAuthority(authority, defaultPort, host, port)) return false;
  if (!SplitAuthority(requestHost, 80, ownHost, ownPort)) return false;
  return host == ownHost && port == ownPort;
}

// What the browser marks as sent by another site.
bool FromAnotherSite(const HttpRequestParser& request, const WebEngineFacts& facts) {
  if (!EqualsNoCase(request.fetchSite, "cross-site") && !EqualsNoCase(request.fetchSite, "same-site")) return false;
  // The development server's page on its own port is another origin of the
  // same site.
  return !DevOriginAdmitted(request, facts);
}

// The request comes from the engine's own page (see the header comment).
bool FromOwnPage(const HttpRequestParser& request, const WebEngineFacts& facts) {
  if (DevOriginAdmitted(request, facts)) return true;
  // "null" and anything else that names no host is another page.
  if (request.originSeen) return NamesTheHost(request.origin, false, request.host);
  if (HostIsLoopback(request.host)) return true;
  if (EqualsNoCase(request.fetchSite, "same-origin")) return true;
  return !request.referer.empty() && NamesTheHost(request.referer, true, request.host);
}

const WebRoute* FindRoute(const WebRouteTable& routes, const std::string& path) {
  for (const auto& route : routes) {
    if (route.first.size() < 4) continue;
    if (WildcardMatch(route.first.c_str() + 4, path.c_str())) return &route.second;
  }
  return nullptr;
}

}  // namespace

bool HostIsLoopback(const std::string& host) {
  std::string name;
  bool bracketed = false;
  if (!HostPart(host, name, bracketed)) return false;
  error_code ec;
  if (bracketed) {
    asio::ip::address_v6 address = asio::ip::make_address_v6(name, ec);
    return !ec && address.is_loopback();
  }
  asio::ip::address_v4 address = asio::ip::make_address_v4(name, ec);
  if (!ec) return address.is_loopback();
  return AsciiLower(name) == "localhost";
}

WebScreening ScreenRequest(const HttpRequestParser& request, const WebEngineFacts& facts, const WebRouteTable& routes) {
  using Framing = HttpRequestParser::Framing;
  if (request.framing == Framing::TransferEncoding) return {WebVerdict::NotImplemented, nullptr};
  if (request.framing == Framing::BadLength) return {WebVerdict::BadRequest, nullptr};
  if (!HostNamesEngine(request, facts.hostName)) return {WebVerdict::WrongHost, nullptr};
  if (facts.updateInProgress) return {WebVerdict::Updating, nullptr};
  if (!request.formValid) return {WebVerdict::BadRequest, nullptr};
  if (!Authorised(request, facts.password)) return {WebVerdict::Unauthorized, nullptr};
  const WebRoute* route = FindRoute(routes, request.uri);
  if (!route) return {WebVerdict::NotFound, nullptr};
  if (route->policy != WebRoutePolicy::Open && FromAnotherSite(request, facts)) {
    return {WebVerdict::Forbidden, nullptr};
  }
  if (route->policy == WebRoutePolicy::Acts && !FromOwnPage(request, facts)) return {WebVerdict::Forbidden, nullptr};
  if (route->postOnly && request.method != "POST") return {WebVerdict::MethodNotAllowed, nullptr};
  return {WebVerdict::Serve, route};
}
