"""The engine's forged LAN answers decoded by scapy, an independent packet
decoder: layers, DHCP options, DNS records (with their compression pointers)
and every checksum, which scapy recomputes from scratch."""

import subprocess

from scapy.layers.dns import DNS
from scapy.layers.dhcp import BOOTP, DHCP
from scapy.layers.inet import IP, TCP, UDP
from scapy.layers.l2 import ARP, Ether

from lab.engine import program

OWN = "52:54:00:aa:bb:cc"


def frames():
    out = subprocess.run([program("lab_lan_answer_frames")], check=True, capture_output=True, text=True).stdout
    return {name: bytes.fromhex(hexa) for name, hexa in (line.split() for line in out.splitlines())}


def recomputed(pkt, layer):
    """The checksum scapy computes for `layer` of a re-built copy."""
    copy = pkt.copy()
    del copy[layer].chksum
    return Ether(bytes(copy))[layer].chksum


def options(pkt):
    return {o[0]: o[1:] for o in pkt[DHCP].options if isinstance(o, tuple)}


def test_dhcp_answers():
    f = frames()
    offer = Ether(f["gamecube-offer"])
    assert len(f["gamecube-offer"]) == 346
    assert offer.dst == "00:11:22:33:44:55" and offer.src == OWN
    assert offer[IP].src == "10.254.0.1" and offer[IP].dst == "255.255.255.255"
    assert offer[IP].len == 330 and offer[UDP].len == 310
    assert offer[IP].chksum == recomputed(offer, IP) == 0x79D6
    assert offer[UDP].sport == 67 and offer[UDP].dport == 68 and offer[UDP].chksum == 0
    assert offer[BOOTP].op == 2 and offer[BOOTP].xid == 0xA1B2C3D4
    assert offer[BOOTP].yiaddr == "10.254.68.85"
    assert offer[BOOTP].chaddr[:6] == bytes.fromhex("001122334455")
    o = options(offer)
    assert o["message-type"] == (2,)
    assert o["server_id"] == ("10.254.0.1",)
    assert o["subnet_mask"] == ("255.255.0.0",)
    assert o["router"] == ("10.254.0.1",)
    assert o["name_server"] == ("10.254.0.1",)
    assert o["renewal_time"] == (0xFFFFFFFF,)
    assert o["rebinding_time"] == (0xFFFFFFFF,)
    assert o["lease_time"] == (0xFFFFFFFF,)
    assert o["NetBIOS_node_type"] == (4,)
    assert o["domain"] == (b"mi-rel-zuv\x00",)
    assert "end" in offer[DHCP].options

    ack = Ether(f["playstation-ack"])
    assert ack[IP].chksum == recomputed(ack, IP) == 0x79D7
    o = options(ack)
    assert o["message-type"] == (5,)
    assert o["router"] == ("192.168.0.1",)
    assert ack[BOOTP].yiaddr == "10.253.32.48"


def test_gateway_arp_reply():
    arp = Ether(frames()["gateway-arp"])
    assert arp.dst == "00:04:1f:10:20:30" and arp.src == OWN
    assert arp[ARP].op == 2
    assert arp[ARP].hwsrc == OWN and arp[ARP].psrc == "10.253.0.1"
    assert arp[ARP].hwdst == "00:04:1f:10:20:30" and arp[ARP].pdst == "10.253.1.5"


def test_dns_answer():
    raw = frames()["dns"]
    pkt = Ether(raw)
    assert pkt[IP].len == len(raw) - 14 and pkt[UDP].len == len(raw) - 34
    assert pkt[IP].chksum == recomputed(pkt, IP)
    assert pkt[IP].src == "10.254.0.1" and pkt[IP].dst == "10.254.12.13"
    assert pkt[UDP].sport == 53 and pkt[UDP].dport == 0xC35A
    dns = pkt[DNS]
    assert dns.id == 0xBEEF and dns.qr == 1 and dns.rd == 1 and dns.ra == 1 and dns.rcode == 0
    assert dns.qdcount == 1 and dns.ancount == 4 and dns.nscount == 0 and dns.arcount == 0
    assert dns.qd[0].qname.startswith(b"ctest.")
    assert dns.qd[0].qtype == 1 and dns.qd[0].qclass == 1
    an = [dns.an[i] for i in range(4)]
    assert [r.type for r in an] == [5, 5, 1, 1]
    assert [r.ttl for r in an] == [540, 60, 60, 60]
    assert an[0].rrname == dns.qd[0].qname
    assert an[1].rrname == an[0].rdata
    assert an[2].rrname == an[1].rdata and an[3].rrname == an[1].rdata
    assert an[2].rdata == "10.254.0.1" and an[3].rdata == "10.254.0.1"
    # Both aliases end in the question's top-level label.
    top = dns.qd[0].qname.rstrip(b".").split(b".")[-1]
    assert an[0].rdata.rstrip(b".").split(b".")[-1] == top
    assert an[1].rdata.rstrip(b".").split(b".")[-1] == top


def test_syn_ack():
    pkt = Ether(frames()["syn-ack"])
    assert pkt[IP].chksum == recomputed(pkt, IP)
    assert pkt[TCP].chksum == recomputed(pkt, TCP)
    assert pkt[IP].flags == "DF" and pkt[IP].ttl == 57
    assert pkt[TCP].sport == 80 and pkt[TCP].dport == 0xD431
    assert pkt[TCP].flags == "SA"
    assert pkt[TCP].seq == 0xDB8E0AAE and pkt[TCP].ack == 0
    opts = dict(pkt[TCP].options)
    assert opts["MSS"] == 1460 and opts["WScale"] == 7 and opts["Timestamp"] == (0xF77BEC19, 0x3DF49535)
