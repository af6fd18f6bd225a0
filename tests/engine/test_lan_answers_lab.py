"""The engine's forged LAN answers checked by real clients on a console link:
busybox udhcpc gets each family's lease, arping finds the family gateway at
the engine's MAC, dig gets the Switch connection-test answer and a TCP
connection to the gateway's port 80 is accepted. Every answering test runs
twice: on a direct veth link, and across a Linux bridge, which drops frames
from an all-zero or group source MAC (a veth's permanent address reads all
zero, so the engine must answer from its interface's current address).

The console interface starts without an address: the clients that are the
oracle configure nothing, and the tests that need the console's family
address (10.s.m4.m5) add it themselves."""

import os
import re
import time

import pytest

from fakes.ui_client import DatagramUi
from lab import frames
from lab.netns import Lab, wait_until
from lab.scenario import EngineScenario, fixture_texts

TEXTS = fixture_texts()
STARTED_LINE = f"{TEXTS['ID_ZUVENGINE']}: {TEXTS['ID_STATUS_STARTED']}"

# The name in the engine's connection-test answer (LanAnswers::kConnectionTestHost).
CONNECTION_TEST_HOST = "ctest.cdn.zuvtest.invalid"

# A PSP: it has no address plan, so its frames are forwarded whatever they
# carry; the first one taken shows the engine's start hold-off is over.
PROBE_MAC = "12:5a:04:00:00:01"


class Family:
    def __init__(self, name, mac, router, subnet, dhcp_key, gateway_arp="broadcast"):
        self.name = name
        self.mac = mac
        self.subnet = subnet
        m4, m5 = (int(b, 16) for b in mac.split(":")[4:])
        self.address = f"10.{subnet}.{m4}.{m5}"
        self.gateway = f"10.{subnet}.0.1"
        self.router = router or self.gateway  # of the acknowledgement
        self.dhcp_key = dhcp_key
        # How the console's ARP request for its gateway gets answered:
        # "broadcast" (any request), "unicast" (only one sent to the engine's
        # MAC) or None (never).
        self.gateway_arp = gateway_arp

    def __repr__(self):
        return self.name


# One console per model with a DHCP switch; the MAC's last two bytes give the
# console's address 10.s.m4.m5.
FAMILIES = [
    Family("Gamecube", "1a:5a:09:00:44:55", None, 254, "zuvDHCPAssignGamecube"),
    Family("Playstation 2", "12:5a:06:00:01:02", "192.168.0.1", 253, "zuvDHCPAssignPS2"),
    Family("Playstation 3", "12:5a:07:00:03:04", "192.168.0.1", 253, "zuvDHCPAssignPS3"),
    Family("Playstation 4", "12:5a:08:00:05:06", "192.168.0.1", 253, "zuvDHCPAssignPS4"),
    # Every Xbox ARP frame to a broadcast or Xbox destination is system link,
    # forwarded to the peers before any other rule: only a request sent to
    # the gateway's MAC (as a kernel sends to check an entry it has) is
    # answered.
    Family("Xbox One", "0a:5a:03:00:07:08", None, 252, "zuvDHCPAssignXBoxOne", gateway_arp="unicast"),
    # The homebrew families answer no gateway ARP.
    Family("Xbox homebrew", "0a:5a:01:00:09:0a", None, 252, "zuvDHCPAssignXBoxHomeBrew", gateway_arp=None),
    Family("Xbox 360 homebrew", "0a:5a:02:00:0b:0c", None, 252, "zuvDHCPAssignXBox360HomeBrew", gateway_arp=None),
    Family("Switch", "1a:5a:0a:00:0d:0e", None, 254, "zuvDHCPAssignSwitch"),
]
SWITCH = FAMILIES[-1]
HOMEBREW_ON = ["zuvEnableXBoxHomeBrew=1", "zuvEnableXBox360HomeBrew=1"]

# Prints the lease the client got, one "LEASE name=value" line per variable.
UDHCPC_SCRIPT = """#!/bin/sh
[ "$1" = bound ] || exit 0
for name in ip subnet router dns lease domain serverid; do
    eval "echo LEASE $name=\\$$name"
done
"""


def start(sc, config_lines):
    sc.install_archive()
    with open(os.path.join(sc.config_dir, "zuvUserConfig.txt"), "w") as f:
        f.write("[ZuvUserConfig]\n" + "".join(line + "\n" for line in config_lines))
    eng = sc.start_engine()
    eng.expect(STARTED_LINE, timeout=30)
    return eng


def wait_out_hold_off(sc, eng, timeout=30):
    """Sends a console frame until the engine takes one: it ignores every
    frame for its first 5 seconds."""
    probe = frames.frame(dst="ff:ff:ff:ff:ff:ff", src=PROBE_MAC, length=60)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        frames.send(sc.con, "con0", [probe])
        try:
            eng.expect("Found local console: " + PROBE_MAC.upper(), timeout=0.5)
            return
        except AssertionError:
            pass
    raise AssertionError("the engine took no console frame")


def engine_scenario(tmp_path_factory, bridged, config_lines):
    """A started engine past its hold-off, its console link without address,
    and an attached datagram UI."""
    with Lab() as lab:
        workdir = tmp_path_factory.mktemp("bridged" if bridged else "direct")
        with EngineScenario(lab, workdir, console_addr=None, bridged=bridged) as sc:
            eng = start(sc, config_lines)
            with DatagramUi(netns=sc.eng) as ui:
                ui.command("ZUV_CLIENT_ATTACH")
                assert ui.expect("ZUV_CLIENT_ATTACH") == "ZUV_CLIENT_ATTACH;"
                wait_out_hold_off(sc, eng)
                sc.udhcpc_script = os.path.join(sc.workdir, "udhcpc.sh")
                with open(sc.udhcpc_script, "w") as f:
                    f.write(UDHCPC_SCRIPT)
                os.chmod(sc.udhcpc_script, 0o755)
                sc.engine, sc.ui = eng, ui
                yield sc
            eng.send("q")
            assert eng.wait() == 0


@pytest.fixture(scope="module", params=["direct", "bridged"])
def answering(request, tmp_path_factory):
    """An engine with every family's DHCP answers on."""
    config = [f.dhcp_key + "=1" for f in FAMILIES] + HOMEBREW_ON
    yield from engine_scenario(tmp_path_factory, request.param == "bridged", config)


@pytest.fixture(scope="module")
def refusing(tmp_path_factory):
    """An engine with every family's DHCP answers off."""
    config = [f.dhcp_key + "=0" for f in FAMILIES] + HOMEBREW_ON
    yield from engine_scenario(tmp_path_factory, False, config)


def become(sc, family, address=False):
    """Makes the console link `family`'s console: its MAC, and its family
    address with the /16 of its plan when `address` is set."""
    sc.con.ip("addr", "flush", "dev", "con0")
    sc.con.ip("neigh", "flush", "dev", "con0")
    sc.set_console_mac(family.mac)
    if address:
        sc.con.ip("addr", "add", family.address + "/16", "dev", "con0")


def udhcpc(sc, tries=5):
    """Runs busybox udhcpc once on the console link: (exit code, the lease's
    variables, its console output)."""
    argv = ["busybox", "udhcpc", "-i", "con0", "-f", "-q", "-n", "-t", str(tries), "-T", "2",
            "-s", sc.udhcpc_script]
    r = sc.con.run(argv, check=False, timeout=60)
    lease = dict(line[len("LEASE "):].split("=", 1) for line in r.stdout.splitlines() if line.startswith("LEASE "))
    return r.returncode, lease, r.stdout + r.stderr


def engine_mac(sc):
    # A veth's permanent address reads all zero: the engine answers from the
    # interface's current address.
    return sc.eng.mac("eth0").lower()


@pytest.mark.parametrize("family", FAMILIES, ids=repr)
def test_dhcp_lease_in_the_family_plan(answering, family):
    become(answering, family)
    code, lease, output = udhcpc(answering)
    assert code == 0, output
    print(f"{family.name}: {lease}")
    assert lease == {
        "ip": family.address,
        "subnet": "255.255.0.0",
        "router": family.router,
        "dns": family.gateway,
        "lease": "4294967295",  # infinite
        "domain": "mi-rel-zuv",
        "serverid": family.gateway,
    }, output


@pytest.mark.parametrize("family", [f for f in FAMILIES if f.gateway_arp], ids=repr)
def test_arping_finds_the_family_gateway_at_the_engine(answering, family):
    become(answering, family, address=True)
    unicast = ["-t", engine_mac(answering)] if family.gateway_arp == "unicast" else []
    r = answering.con.run(["arping", "-i", "con0", *unicast, "-c", "10", "-C", "1", "-w", "10", family.gateway],
                          check=False, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    found = re.findall(r"bytes from ([0-9a-f:]{17}) \(([0-9.]+)\)", r.stdout)
    assert found and set(found) == {(engine_mac(answering), family.gateway)}, r.stdout
    if family.gateway_arp == "unicast":
        return

    # The console's own kernel resolves the gateway the same way (no echo
    # reply comes; the ping only makes the kernel ask).
    def neighbour_after_ping():
        answering.con.run(["busybox", "ping", "-c", "1", "-W", "1", family.gateway], check=False)
        return answering.con.ip("neigh", "show", family.gateway, "dev", "con0").stdout

    assert wait_until(lambda: f"lladdr {engine_mac(answering)} " in neighbour_after_ping(), timeout=20)


def test_switch_connection_test_name_is_answered(answering):
    become(answering, SWITCH, address=True)
    r = answering.con.run(["dig", "@10.254.0.1", CONNECTION_TEST_HOST, "A", "+tries=3", "+timeout=3",
                           "+noall", "+answer", "+comments"], check=False, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    # dig takes the answer only when its id and question are the query's.
    assert "status: NOERROR" in r.stdout and "Question section mismatch" not in r.stdout, r.stdout
    records = [line.split() for line in r.stdout.splitlines() if line and not line.startswith(";")]
    assert records == [
        [CONNECTION_TEST_HOST + ".", "540", "IN", "CNAME", "ctest-cdn.edge.zuvcdn.invalid."],
        ["ctest-cdn.edge.zuvcdn.invalid.", "60", "IN", "CNAME", "e01.edge.zuvcdn.invalid."],
        ["e01.edge.zuvcdn.invalid.", "60", "IN", "A", "10.254.0.1"],
        ["e01.edge.zuvcdn.invalid.", "60", "IN", "A", "10.254.0.1"],
    ], r.stdout


def test_switch_connection_test_answer_carries_its_own_question(answering):
    # Any first label starting with "ctest" is answered, but always with the
    # answer's own question: a resolver that asked another name refuses it.
    become(answering, SWITCH, address=True)
    r = answering.con.run(["dig", "@10.254.0.1", "ctest-other.example.invalid", "A", "+tries=2",
                           "+timeout=3"], check=False, timeout=60)
    assert f";; Question section mismatch: got {CONNECTION_TEST_HOST}/A/IN" in r.stdout, r.stdout
    assert "ANSWER SECTION" not in r.stdout


def tcp_timestamps(sc, on):
    sc.con.run(["sysctl", "-q", "-w", f"net.ipv4.tcp_timestamps={1 if on else 0}"])


def paws_rejections(sc):
    """SYN-ACKs the console's kernel refused for their timestamp echo."""
    out = sc.con.run(["nstat", "-asz", "TcpExtPAWSActive"]).stdout.split()
    return int(out[out.index("TcpExtPAWSActive") + 1])


@pytest.mark.parametrize("timestamps", [False, True], ids=["plain", "timestamps"])
def test_switch_connection_test_tcp_handshake_is_accepted(answering, timestamps):
    # With timestamps on, the console's TCP checks that the SYN-ACK echoes the
    # timestamp of its SYN (and would refuse a fixed one as an old duplicate).
    become(answering, SWITCH, address=True)
    tcp_timestamps(answering, timestamps)
    before = paws_rejections(answering)
    try:
        r = answering.con.run(["nc", "-z", "-v", "-w", "5", "10.254.0.1", "80"], check=False, timeout=60)
    finally:
        tcp_timestamps(answering, True)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "succeeded" in r.stderr, r.stderr
    assert paws_rejections(answering) == before


@pytest.mark.parametrize("family", FAMILIES, ids=repr)
def test_dhcp_switch_off_reports_the_console_and_answers_nothing(refusing, family):
    become(refusing, family)
    code, lease, output = udhcpc(refusing, tries=2)
    assert code != 0 and lease == {}, output
    key = family.mac.replace(":", "").upper()
    assert refusing.ui.expect(f"ZUV_CLIENT_DHCP_FAILURE;{key};", timeout=10)
