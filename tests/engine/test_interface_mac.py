"""The source MAC of the engine's LAN answers, read from real interfaces in a
lab namespace: the permanent address when it is usable, else the interface's
current address, else 02:02:03:04:05:06."""

from lab.engine import program

FALLBACK = "02:02:03:04:05:06"


def own_mac(ns, ifname, permanent=None):
    argv = [program("lab_interface_mac"), ifname]
    if permanent is not None:
        argv.append(permanent)
    out = ns.run(argv).stdout.split("\n")
    current = out[0].split()[1]
    own = out[1].split()[1]
    return current, own


def test_current_address_is_read_from_the_interface(lab):
    # veth, not dummy: the dummy driver is not available on every machine.
    ns = lab.namespace("mac")
    peer = lab.namespace("peer")
    lab.veth(ns, "zv0", peer, "zv1", mac_a="02:11:22:33:44:55")

    # Permanent-address request failed, or answered all zero (as veth does).
    assert own_mac(ns, "zv0") == ("02:11:22:33:44:55", "02:11:22:33:44:55")
    assert own_mac(ns, "zv0", "000000000000") == ("02:11:22:33:44:55", "02:11:22:33:44:55")
    # A usable permanent address wins.
    assert own_mac(ns, "zv0", "001b210a0b0c")[1] == "00:1b:21:0a:0b:0c"

    # The address is read when asked, not remembered; a link that is down
    # still has its address.
    ns.ip("link", "set", "zv0", "down")
    ns.ip("link", "set", "zv0", "address", "02:66:77:88:99:aa")
    assert own_mac(ns, "zv0") == ("02:66:77:88:99:aa", "02:66:77:88:99:aa")
    # Only the namespace's own interfaces are seen.
    assert own_mac(ns, "zv1") == ("none", FALLBACK)


def test_loopback_and_missing_interface_fall_back(lab):
    ns = lab.namespace("mac")
    # Loopback reads fine but its address is all zero.
    assert own_mac(ns, "lo") == ("00:00:00:00:00:00", FALLBACK)
    assert own_mac(ns, "zuvmissing0") == ("none", FALLBACK)
    assert own_mac(ns, "zuvmissing0", "000000000000") == ("none", FALLBACK)
