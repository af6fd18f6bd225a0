// The UPnP mapping on loopback: the request's whole envelope, and its bounds
// against what the network may send: a description nested as deep as its
// size allows is walked without recursion, one description makes a bounded
// number of requests, and the answers' locations taken are bounded. (The
// search and the whole exchange with a gateway are in test_upnp_lab.py.)
#include "base/XmlNode.h"
#include "engine/EngineFixture.h"
#include "engine/PeerMessage.h"
#include "links/_p2p.h"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const wchar_t kWanIp[] = L"urn:schemas-upnp-org:service:WANIPConnection:1";

// An HTTP server on 127.0.0.1 that the test thread polls between runs of
// the I/O service: it reads each request whole, answers 200 and closes.
class RequestRecorder {
 public:
  RequestRecorder() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 64);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~RequestRecorder() {
    for (auto& c : open) close(c.first);
    close(fd);
  }

  // Runs the engine until `count` requests are complete, then a while more.
  std::vector<std::string> Requests(std::size_t count) {
    RunUntil([&] {
      Poll();
      return done.size() >= count;
    });
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < end) {
      RunFor(20);
      Poll();
    }
    return done;
  }

  uint16_t port;

 private:
  void Poll() {
    int c;
    while ((c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) open[c];
    for (auto it = open.begin(); it != open.end();) {
      char buf[8192];
      ssize_t n;
      while ((n = recv(it->first, buf, sizeof buf, 0)) > 0) it->second.append(buf, size_t(n));
      const std::string& r = it->second;
      std::size_t head = r.find("\r\n\r\n");
      std::size_t length = 0;
      std::size_t at = r.find("Content-Length: ");
      if (at != std::string::npos) length = std::stoul(r.substr(at + 16));
      if (head != std::string::npos && r.size() >= head + 4 + length) {
        const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
        send(it->first, reply, sizeof reply - 1, MSG_NOSIGNAL);
        close(it->first);
        done.push_back(r);
        it = open.erase(it);
      } else {
        ++it;
      }
    }
  }

  int fd;
  std::map<int, std::string> open;
  std::vector<std::string> done;
};

std::wstring Service(const std::wstring& type, const std::wstring& control) {
  return L"<service><serviceType>" + type + L"</serviceType><controlURL>" + control + L"</controlURL></service>";
}

std::string RequestLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }

class UpnpTest : public EngineTest {
 protected:
  void Walk(const std::wstring& description) {
    XmlNode root = XmlNode::ParseTop(description, L"root");
    ASSERT_FALSE(root.IsEmpty());
    _p2p::Of(engine->p2p)->find_wan_ip_service(root, L"127.0.0.9", L"127.0.0.1", gateway.port);
  }

  RequestRecorder gateway;
};

TEST_F(UpnpTest, ADescriptionNestedDeepIsWalkedWithoutRecursion) {
  const int depth = 200000;
  std::wstring text = L"<root>";
  for (int i = 0; i < depth; ++i) text += L"<d>";
  text += Service(kWanIp, L"/deep");
  for (int i = 0; i < depth; ++i) text += L"</d>";
  // After the deep branch, in a sibling of the top's child.
  text += L"<e>" + Service(kWanIp, L"/after") + L"</e></root>";
  Walk(text);
  std::vector<std::string> requests = gateway.Requests(2);
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> lines = {RequestLine(requests[0]), RequestLine(requests[1])};
  std::sort(lines.begin(), lines.end());
  EXPECT_THAT(lines, ElementsAre("POST /after HTTP/1.0", "POST /deep HTTP/1.0"));
  EXPECT_THAT(requests[0], HasSubstr("<NewInternalClient>127.0.0.9</NewInternalClient>"));
}

// The mapping request as a gateway reads it: every field of the envelope, in
// its place and order.
TEST_F(UpnpTest, TheMappingRequestIsTheWholeEnvelope) {
  g_config->boundP2pPort = 34567;
  Walk(L"<root><device><serviceList>" + Service(kWanIp, L"/ctl/IPConn") + L"</serviceList></device></root>");
  std::vector<std::string> requests = gateway.Requests(1);
  ASSERT_EQ(requests.size(), 1u);
  const std::string& request = requests[0];
  const std::size_t head = request.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(RequestLine(request), "POST /ctl/IPConn HTTP/1.0");
  EXPECT_THAT(request.substr(0, head + 2), HasSubstr("\r\nContent-Type: text/xml\r\n"));
  EXPECT_THAT(request.substr(0, head + 2),
              HasSubstr("\r\nSOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n"));
  EXPECT_EQ(request.substr(head + 4),
            "<?xml version=\"1.0\"?>"
            "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
            "<SOAP-ENV:Body>"
            "<m:AddPortMapping xmlns:m=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "<NewRemoteHost> </NewRemoteHost>"
            "<NewExternalPort>34567</NewExternalPort>"
            "<NewProtocol>UDP</NewProtocol>"
            "<NewInternalPort>34567</NewInternalPort>"
            "<NewInternalClient>127.0.0.9</NewInternalClient>"
            "<NewEnabled>1</NewEnabled>"
            "<NewPortMappingDescription>Mirel Zuv</NewPortMappingDescription>"
            "<NewLeaseDuration>0</NewLeaseDuration>"
            "</m:AddPortMapping>"
            "</SOAP-ENV:Body>"
            "</SOAP-ENV:Envelope>");
}

TEST_F(UpnpTest, OneDescriptionMakesAtMostEightRequests) {
  std::wstring text = L"<root><device><serviceList>";
  // Not taken: no control URL, and a WANIPConnection type of another version.
  text += L"<service><serviceType>" + std::wstring(kWanIp) + L"</serviceType></service>";
  text += Service(L"urn:schemas-upnp-org:service:WANIPConnection:2", L"/v2");
  for (int i = 0; i < 20; ++i) text += Service(kWanIp, L"/s" + std::to_wstring(i));
  text += L"</serviceList></device></root>";
  Walk(text);
  std::vector<std::string> requests = gateway.Requests(8);
  std::vector<std::string> lines;
  for (const std::string& r : requests) lines.push_back(RequestLine(r));
  std::sort(lines.begin(), lines.end());
  EXPECT_THAT(lines, ElementsAre("POST /s0 HTTP/1.0", "POST /s1 HTTP/1.0", "POST /s2 HTTP/1.0", "POST /s3 HTTP/1.0",
                                 "POST /s4 HTTP/1.0", "POST /s5 HTTP/1.0", "POST /s6 HTTP/1.0", "POST /s7 HTTP/1.0"));
}

TEST_F(UpnpTest, TheLocationsTakenAreBounded) {
  auto answer = [&](const std::string& location) {
    std::string text = "HTTP/1.1 200 OK\r\nLocation: " + location + "\r\n\r\n";
    PeerMessage message(text.c_str(), uint32_t(text.size()), boost::asio::ip::udp::endpoint());
    _p2p::Of(engine->p2p)->on_ssdp_response(&message);
  };
  for (int i = 0; i < 100; ++i) answer("x-none://" + std::to_string(i));
  EXPECT_EQ(g_config->upnpLocationsSeen.size(), _p2p::kMaxUpnpLocations);
  // A further gateway is not asked.
  answer("http://127.0.0.1:" + std::to_string(gateway.port) + "/desc.xml");
  EXPECT_TRUE(gateway.Requests(0).empty());
  EXPECT_EQ(g_config->upnpLocationsSeen.count("http://127.0.0.1:" + std::to_string(gateway.port) + "/desc.xml"), 0u);
}

}  // namespace
