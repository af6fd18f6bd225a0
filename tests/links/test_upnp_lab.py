"""UPnP port mapping on a real network: the search the engine sends at start,
and the description fetch and mapping request for an answer to it.

Namespace `eng` runs the lab_upnp helper (tests/links/lab_upnp.cpp): an
engine started for real, whose default route leads over eth0
(198.18.40.20/24) to namespace `gw`. There gw0 (198.18.40.1/24) is watched
for the search datagrams, and the fake gateway (tests/fakes/upnp_gateway.py)
serves descriptions on ports 5000 and 80 and records every request.
"""

import json
import os
import socket
import struct
import subprocess
import time

from lab.engine import LabProgram, ProcessLines
from lab.frames import Sniffer

HERE = os.path.dirname(os.path.abspath(__file__))
GATEWAY_SCRIPT = os.path.join(HERE, "..", "fakes", "upnp_gateway.py")
ENGINE_ADDR = "198.18.40.20"
GW_ADDR = "198.18.40.1"
WAN_IP = "urn:schemas-upnp-org:service:WANIPConnection:1"
WAN_PPP = "urn:schemas-upnp-org:service:WANPPPConnection:1"


def service(kind, control):
    return (f"<service><serviceType>{kind}</serviceType><serviceId>urn:upnp-org:serviceId:x</serviceId>"
            f"<controlURL>{control}</controlURL><SCPDURL>/scpd.xml</SCPDURL></service>")


def description(*services):
    """A router's description: the services sit three devices deep, after
    one of the router's other services."""
    return ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major>'
            '</specVersion><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>'
            '<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList>'
            + service("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "/ctl/CmnIfCfg") +
            '</serviceList><deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1'
            '</deviceType><serviceList>' + "".join(services) +
            '</serviceList></device></deviceList></device></deviceList></device></root>')


def answer(location_line, eol="\r\n"):
    return eol.join(["HTTP/1.1 200 OK", "CACHE-CONTROL: max-age=120", f"ST: {WAN_IP}",
                     "USN: uuid:gw::" + WAN_IP, location_line, "SERVER: fake/1.0 UPnP/1.1", "", ""]).encode()


class Setup:
    def __init__(self, lab, tmp_path, files=None):
        self.eng = lab.namespace("eng")
        self.gw = lab.namespace("gw")
        lab.veth(self.eng, "eth0", self.gw, "gw0", addr_a=f"{ENGINE_ADDR}/24", addr_b=f"{GW_ADDR}/24")
        self.eng.disable_ipv6("eth0")
        self.gw.disable_ipv6("gw0")
        self.eng.ip("route", "add", "default", "via", GW_ADDR)
        root = tmp_path / "gw"
        root.mkdir()
        for name, text in (files or {}).items():
            (root / name).write_text(text)
        proc = self.gw.popen(["/usr/bin/python3", GATEWAY_SCRIPT, "--bind", GW_ADDR, "--port", "5000",
                              "--port", "80", "--root", str(root)], stdout=subprocess.PIPE)
        self.gateway = ProcessLines(proc)
        self.gateway.expect("LISTENING")
        self.sniffer = Sniffer(self.gw, "gw0", ethertype=0x0800)
        config = tmp_path / "config"
        config.mkdir()
        self.prog = LabProgram(self.eng, "lab_upnp", ["--config-dir", str(config)])
        self.peer_port = int(self.prog.expect("PEERPORT ").split()[1])
        self.prog.expect("READY")
        self.requests = []

    def answer(self, datagram):
        self.prog.send_line("answer " + datagram.hex())
        self.prog.expect("ANSWERED")

    def seen(self):
        self.prog.send_line("seen")
        return int(self.prog.expect("SEEN ").split()[1])

    def wait_request(self, method, path, timeout=15.0):
        """Collects the gateway's requests until one of `method` and `path`."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            line = self.gateway.next_line(end - time.monotonic())
            if line is None:
                continue
            record = json.loads(line)
            self.requests.append(record)
            if record["method"] == method and record["path"] == path:
                return record
        raise AssertionError(f"no {method} {path}; saw {self.requests!r}")

    def settle(self, seconds=0.5):
        """Collects what else arrives within `seconds` (expected: nothing)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            line = self.gateway.next_line(end - time.monotonic())
            if line is not None:
                self.requests.append(json.loads(line))

    def taken(self):
        """(method, port, path) of every request so far, and forgets them."""
        got = [(r["method"], r["port"], r["path"]) for r in self.requests]
        self.requests = []
        return got

    def stop(self):
        self.prog.send_line("q")
        self.prog.expect("STOPPED", timeout=30)
        assert self.prog.wait() == 0
        self.prog.assert_no_sanitizer_report()


def udp_datagrams(sniffer, count, timeout=10.0):
    """(source address, source port, destination address, destination port,
    payload) of the next `count` IPv4 UDP datagrams seen."""
    got = []
    end = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < end:
        frame = sniffer.next_frame(end - time.monotonic())
        if frame is None:
            break
        ip = frame[14:]
        if len(ip) < 20 or ip[9] != 17:
            continue
        ihl = (ip[0] & 0x0F) * 4
        sport, dport, length = struct.unpack("!HHH", ip[ihl:ihl + 6])
        got.append((socket.inet_ntoa(ip[12:16]), sport, socket.inet_ntoa(ip[16:20]), dport,
                    ip[ihl + 8:ihl + length]))
    return got


def test_the_search_leaves_at_start_and_answers_on_the_socket_change_nothing(lab, tmp_path):
    files = {"rootDesc.xml": description(service(WAN_IP, "/ctl/IPConn")),
             "marker.xml": description(service(WAN_IP, "/ctl/marker"))}
    s = Setup(lab, tmp_path, files)
    targets = ["urn:schemas-upnp-org:device:InternetGatewayDevice:1", WAN_IP, WAN_PPP, "upnp:rootdevice"]
    expected = [(ENGINE_ADDR, s.peer_port, "239.255.255.250", 1900,
                 (f"M-SEARCH * HTTP/1.1\r\nHost:239.255.255.250:1900\r\nST:{t}\r\n"
                  'Man:"ssdp:discover"\r\nMX:3\r\n\r\n').encode()) for t in targets]
    assert udp_datagrams(s.sniffer, 4) == expected
    # Sent once: nothing follows.
    assert udp_datagrams(s.sniffer, 1, timeout=1.0) == []

    # A gateway's answer on the peer socket is a frame of the vector letter
    # 'H' to the transport: in messenger mode it is dropped, nothing fetched.
    reply = answer(f"LOCATION: http://{GW_ADDR}:5000/rootDesc.xml")
    s.gw.run(["/usr/bin/python3", "-c",
              "import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
              f"s.bind(('{GW_ADDR}', 1900)); s.sendto(bytes.fromhex(sys.argv[1]), ('{ENGINE_ADDR}', {s.peer_port}))",
              reply.hex()])
    s.answer(answer(f"Location: http://{GW_ADDR}:5000/marker.xml"))
    s.wait_request("POST", "/ctl/marker")
    s.settle()
    assert s.taken() == [("GET", 5000, "/marker.xml"), ("POST", 5000, "/ctl/marker")]
    s.stop()


def test_description_and_mapping_request(lab, tmp_path):
    files = {"rootDesc.xml": description(service(WAN_IP, "/ctl/IPConn"))}
    s = Setup(lab, tmp_path, files)
    s.answer(answer(f"Location: http://{GW_ADDR}:5000/rootDesc.xml"))
    post = s.wait_request("POST", "/ctl/IPConn")
    assert s.taken() == [("GET", 5000, "/rootDesc.xml"), ("POST", 5000, "/ctl/IPConn")]
    port = s.peer_port
    assert post["body"] == (
        '<?xml version="1.0"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
        'SOAP-ENV:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><SOAP-ENV:Body>'
        '<m:AddPortMapping xmlns:m="urn:schemas-upnp-org:service:WANIPConnection:1">'
        f'<NewRemoteHost> </NewRemoteHost><NewExternalPort>{port}</NewExternalPort><NewProtocol>UDP</NewProtocol>'
        f'<NewInternalPort>{port}</NewInternalPort><NewInternalClient>{ENGINE_ADDR}</NewInternalClient>'
        '<NewEnabled>1</NewEnabled><NewPortMappingDescription>Mirel Zuv</NewPortMappingDescription>'
        '<NewLeaseDuration>0</NewLeaseDuration></m:AddPortMapping></SOAP-ENV:Body></SOAP-ENV:Envelope>')
    assert post["headers"]["content-type"] == "text/xml"
    assert post["headers"]["soapaction"] == f'"{WAN_IP}#AddPortMapping"'
    assert post["headers"]["content-length"] == str(len(post["body"]))
    assert post["head"].startswith("POST /ctl/IPConn HTTP/1.0\r\n")
    s.stop()


def test_which_answers_and_descriptions_lead_to_requests(lab, tmp_path):
    files = {
        "desc80.xml": description(service(WAN_IP, "/ctl/p80")),
        "ppp.xml": description(service(WAN_PPP, "/ctl/ppp")),
        "two.xml": description(service(WAN_IP, "/ctl/one"), service(WAN_PPP, "/ctl/no"),
                               service(WAN_IP, "/ctl/two")),
        "noroot.xml": "<other>" + service(WAN_IP, "/ctl/noroot") + "</other>",
        "once.xml": description(service(WAN_IP, "/ctl/once")),
        "marker.xml": description(service(WAN_IP, "/ctl/marker")),
    }
    s = Setup(lab, tmp_path, files)

    # No port in the URL: port 80.
    s.answer(answer(f"Location: http://{GW_ADDR}/desc80.xml"))
    s.wait_request("POST", "/ctl/p80")
    assert s.taken() == [("GET", 80, "/desc80.xml"), ("POST", 80, "/ctl/p80")]

    # Only a WANPPPConnection service: fetched, no request.
    s.answer(answer(f"Location: http://{GW_ADDR}:5000/ppp.xml"))
    s.wait_request("GET", "/ppp.xml")
    # Two matching services: one request each, in document order.
    s.answer(answer(f"Location: http://{GW_ADDR}:5000/two.xml"))
    s.wait_request("POST", "/ctl/two")
    s.settle()
    taken = s.taken()
    assert taken[:2] == [("GET", 5000, "/ppp.xml"), ("GET", 5000, "/two.xml")]
    assert sorted(taken[2:]) == [("POST", 5000, "/ctl/one"), ("POST", 5000, "/ctl/two")]

    # The same URL again fetches nothing; the first time it is fetched.
    s.answer(answer(f"Location: http://{GW_ADDR}:5000/once.xml"))
    s.wait_request("POST", "/ctl/once")
    s.taken()
    seen = s.seen()
    refused = [
        answer(f"Location: http://{GW_ADDR}:5000/once.xml"),          # seen before
        answer(f"LOCATION: http://{GW_ADDR}:5000/upper.xml"),         # the header's case
        answer(f"location: http://{GW_ADDR}:5000/lower.xml"),
        answer(f"Location: https://{GW_ADDR}:5000/tls.xml"),          # not http://
        answer("Location: http://gateway.invalid:5000/name.xml"),     # a host name
        answer(f"Location: http://{GW_ADDR}:99999/bigport.xml"),      # no port number
        answer(f"Location: http://{GW_ADDR}:5000/noroot.xml"),        # no root element
        answer(f"Location: http://{GW_ADDR}:5000/missing.xml"),       # 404
        answer(f"Location: http://{GW_ADDR}:5000/marker.xml").replace(b"HTTP/1.1 200 OK", b"NOTIFY * HTTP/1.1"),
    ]
    for datagram in refused:
        s.answer(datagram)
    # Line ends of LF alone and blanks around the URL still find it.
    s.answer(answer(f"Location: \t http://{GW_ADDR}:5000/marker.xml \t", eol="\n"))
    s.wait_request("POST", "/ctl/marker")
    s.settle()
    assert sorted(s.taken()) == [("GET", 5000, "/marker.xml"), ("GET", 5000, "/missing.xml"),
                                 ("GET", 5000, "/noroot.xml"), ("POST", 5000, "/ctl/marker")]
    # Every new URL is remembered, http or not; the NOTIFY's is not read.
    assert s.seen() == seen + 6
    s.stop()
