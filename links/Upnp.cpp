// UPnP port mapping of the peer port: the SSDP search, and the description
// fetch and AddPortMapping request for an answer to it.
#include "links/_p2p.h"

#include "app/CZuvApp.h"
#include "app/UserConfig.h"
#include "app/httpclient.h"
#include "base/TextHelpers.h"
#include "base/XmlNode.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const kSearchTargets[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
    "upnp:rootdevice",
};

const char kSearchFormat[] =
    "M-SEARCH * HTTP/1.1\r\nHost:239.255.255.250:1900\r\nST:%s\r\nMan:\"ssdp:discover\"\r\nMX:3\r\n\r\n";

const wchar_t kWanIpService[] = L"urn:schemas-upnp-org:service:WANIPConnection:1";
const wchar_t kMappingHeaders[] =
    L"Content-Type: text/xml\r\nSOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"";

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

// The text of the first child `name` of `element`; false without one.
bool ChildText(const XmlNode& element, const wchar_t* name, std::wstring& text) {
  XmlNode child = element.Child(name, 0);
  return !child.IsEmpty() && child.Text(text);
}

}  // namespace

void _p2p::discover_gateways() {
  const boost::asio::ip::udp::endpoint group(boost::asio::ip::make_address_v4("239.255.255.250"), 1900);
  for (const char* target : kSearchTargets) {
    const std::string datagram = FormatText(std::string(kSearchFormat), target);
    // Nothing depends on the search: a machine without a route to the group
    // (or a full socket) just goes without it.
    boost::system::error_code ignored;
    socket.send_to(boost::asio::buffer(datagram), group, 0, ignored);
  }
}

void _p2p::on_ssdp_response(PeerMessage* message) {
  if (!message || !message->data) return;
  // The answer is text: it ends at its first byte 0.
  const std::string text(message->data, strnlen(message->data, message->length));
  if (text.compare(0, 4, "HTTP") != 0) return;

  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && IsLineBreak(text[pos])) ++pos;
    std::size_t end = pos;
    while (end < text.size() && !IsLineBreak(text[end])) ++end;
    const std::string line = text.substr(pos, end - pos);
    pos = end;
    if (line.compare(0, 9, "Location:") != 0) continue;

    // One character after the colon is skipped (the blank of "Location: ").
    const std::string url(Trimmed(std::string_view(line).substr(std::min<std::size_t>(line.size(), 10))));
    if (url.empty() || !g_config) continue;
    if (g_config->upnpLocationsSeen.count(url) != 0) continue;
    if (g_config->upnpLocationsSeen.size() >= kMaxUpnpLocations) continue;
    g_config->upnpLocationsSeen.insert(url);
    if (url.compare(0, 7, "http://") != 0) continue;

    // host[:port][/path]; the port is looked for before the path only.
    const std::string rest = url.substr(7);
    const std::size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? std::string("/") : rest.substr(slash);
    std::string host = authority;
    int port = 80;
    const std::size_t colon = authority.find(':');
    if (colon != std::string::npos) {
      host = authority.substr(0, colon);
      port = ToInt(authority.substr(colon + 1), 0);
    }
    // A gateway names itself by its address. A host name would be resolved
    // on the I/O thread, which nothing from the network may hold up.
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(host, ec);
    if (host.empty() || ec || port <= 0 || port > 0xFFFF) continue;

    httpclient::create(ToWide(host), uint16_t(port), ToWide(path), L"", L"", L"", g_ioService,
                       alive.Bind<&_p2p::on_device_description>());
  }
}

void _p2p::on_device_description(std::shared_ptr<httpclient> client) {
  if (!client || client->status_code() != 200) return;
  XmlNode root = XmlNode::ParseTop(client->body(), L"root");
  if (root.IsEmpty()) return;
  find_wan_ip_service(root, client->local_address(), client->host(), client->port());
}

void _p2p::find_wan_ip_service(const XmlNode& element, const std::wstring& localAddress, const std::wstring& host,
                               uint16_t port) {
  int requests = 0;
  XmlNode node = element;
  int depth = 0;
  // Depth first, in document order, without recursion: a description may
  // nest as deep as its size allows.
  for (;;) {
    std::wstring type, controlUrl;
    if (node.Name() == L"service" && ChildText(node, L"serviceType", type) && type == kWanIpService &&
        ChildText(node, L"controlURL", controlUrl) && !controlUrl.empty() && requests < kMaxMappingRequests) {
      ++requests;
      XmlNode top = XmlNode::NewEmptyDocument();
      build_port_mapping(top, true, localAddress);
      const std::wstring body = FormatText(std::wstring(L"<?xml version=\"1.0\"?>%s"), top.ToText());
      httpclient::create(host, port, controlUrl, body, kMappingHeaders, L"", g_ioService,
                         alive.Bind<&_p2p::on_port_mapping_reply>());
    }

    XmlNode child = node.FirstChildElement();
    if (!child.IsEmpty()) {
      node = child;
      ++depth;
      continue;
    }
    for (;;) {
      if (depth == 0) return;
      XmlNode sibling = node.NextSiblingElement();
      if (!sibling.IsEmpty()) {
        node = sibling;
        break;
      }
      node = node.Parent();
      --depth;
    }
  }
}

void _p2p::build_port_mapping(XmlNode& top, bool add, const std::wstring& localAddress) {
  const std::wstring port = std::to_wstring(g_config ? g_config->boundP2pPort : 0u);
  XmlNode envelope = top.AddChild(L"SOAP-ENV:Envelope");
  envelope.SetAttribute(L"xmlns:SOAP-ENV", L"http://schemas.xmlsoap.org/soap/envelope/");
  envelope.SetAttribute(L"SOAP-ENV:encodingStyle", L"http://schemas.xmlsoap.org/soap/encoding/");
  XmlNode body = envelope.AddChild(L"SOAP-ENV:Body");
  XmlNode action = body.AddChild(add ? L"m:AddPortMapping" : L"m:DeletePortMapping");
  action.SetAttribute(L"xmlns:m", kWanIpService);
  auto argument = [&action](const wchar_t* name, const std::wstring& value) { action.AddChild(name).SetText(value); };
  argument(L"NewRemoteHost", L" ");
  argument(L"NewExternalPort", port);
  argument(L"NewProtocol", L"UDP");
  if (!add) return;
  argument(L"NewInternalPort", port);
  argument(L"NewInternalClient", localAddress);
  argument(L"NewEnabled", L"1");
  argument(L"NewPortMappingDescription", L"Mirel Zuv");
  argument(L"NewLeaseDuration", L"0");
}

// The gateway's answer changes nothing: the mapping is asked for once.
void _p2p::on_port_mapping_reply(std::shared_ptr<httpclient>) {}
