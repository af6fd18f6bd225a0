"""A whole engine in a lab namespace driven by fake UIs over both UI
transports: the attachment commands with their events and console lines,
discovery, the access rule for non-loopback peers (a second address of the
engine's namespace), the detach that ends the engine, and a stream UI that
stops reading."""

import os
import threading
import time

import pytest

from fakes.ui_client import DatagramUi, StreamUi
from lab import frames
from lab.scenario import SOURCE_DIR, EngineScenario, fixture_texts

TEXTS = fixture_texts()
STARTED_LINE = f"{TEXTS['ID_ZUVENGINE']}: {TEXTS['ID_STATUS_STARTED']}"
ATTACHED = TEXTS["ID_STATUS_UI_ATTACHED"]
# The engine's own address on its capture link: not loopback.
ENGINE_LINK_ADDRESS = "198.18.0.1"
UI_CLIENT = os.path.join(SOURCE_DIR, "tests", "fakes", "ui_client.py")


def start(sc, config_lines=()):
    sc.install_archive()
    with open(os.path.join(sc.config_dir, "zuvUserConfig.txt"), "w") as f:
        f.write("[ZuvUserConfig]\n" + "".join(line + "\n" for line in config_lines))
    eng = sc.start_engine()
    eng.expect(STARTED_LINE, timeout=30)
    return eng


def stop(eng):
    eng.send("q")
    assert eng.wait() == 0


@pytest.fixture
def scenario(lab, tmp_path):
    with EngineScenario(lab, tmp_path) as sc:
        yield sc


def test_attachment_across_the_transports(scenario):
    eng = start(scenario)
    with DatagramUi(netns=scenario.eng) as a, DatagramUi(netns=scenario.eng) as b:
        a.command("ZUV_CLIENT_ATTACH")
        assert a.recv() == "ZUV_CLIENT_ATTACH;"
        assert eng.expect(ATTACHED) == f"{ATTACHED}: 127.0.0.1"

        # A second UI is refused; the first keeps the engine.
        b.command("ZUV_CLIENT_ATTACH")
        assert b.recv() == "ZUV_CLIENT_ENGINE_IN_USE;"
        # Commands other than DISCOVER, ATTACH and TAKEOVER from another
        # endpoint are not taken while a datagram UI is attached.
        b.command("ZUV_CLIENT_DETACH")
        assert a.quiet() == [] and b.quiet(0) == []

        # TAKEOVER: DETACH to the old UI, ATTACH to the new one.
        b.command("ZUV_CLIENT_TAKEOVER")
        assert a.recv() == "ZUV_CLIENT_DETACH;"
        assert b.recv() == "ZUV_CLIENT_ATTACH;"
        # The take-over's text identifier is not in the localised texts.
        assert eng.expect(": ") == ": 127.0.0.1"

        # A stream UI connects: the datagram UI is told, the stream is attached.
        with StreamUi(netns=scenario.eng) as s:
            assert s.recv() == "ZUV_CLIENT_ATTACH;"
            assert b.recv() == "ZUV_CLIENT_DETACH;"
            assert eng.next_line(10) == ""
            s.command("ZUV_CLIENT_DETACH")
            assert s.recv() == "ZUV_CLIENT_DETACH;"
            assert s.quiet() == []
        assert a.quiet(0) == [] and b.quiet(0) == []

        # Once the stream is gone the datagram UI can attach again; DETACH
        # without zuvUIClose leaves the engine running.
        deadline = time.monotonic() + 10
        while True:
            a.command("ZUV_CLIENT_ATTACH")
            if a.recv(0.5) == "ZUV_CLIENT_ATTACH;" or time.monotonic() > deadline:
                break
        assert a.events[-1] == "ZUV_CLIENT_ATTACH;"
        a.command("ZUV_CLIENT_DETACH")
        assert a.recv() == "ZUV_CLIENT_DETACH;"
        assert a.quiet() == []
    stop(eng)


def test_detach_with_ui_close_ends_the_engine(scenario):
    eng = start(scenario, ["zuvUIClose=1"])
    with DatagramUi(netns=scenario.eng) as a:
        a.command("ZUV_CLIENT_ATTACH")
        assert a.recv() == "ZUV_CLIENT_ATTACH;"
        a.command("ZUV_CLIENT_DETACH")
        assert a.recv() == "ZUV_CLIENT_DETACH;"
    assert eng.wait() == 0


def test_stream_detach_with_ui_close_ends_the_engine(scenario):
    eng = start(scenario, ["zuvUIClose=1"])
    with StreamUi(netns=scenario.eng) as s:
        assert s.recv() == "ZUV_CLIENT_ATTACH;"
        s.command("ZUV_CLIENT_DETACH")
        # The line is out before the process ends.
        assert s.recv() == "ZUV_CLIENT_DETACH;"
        assert s.wait_closed()
    assert eng.wait() == 0


def test_discovery_is_answered_at_most_once_in_two_seconds(scenario):
    eng = start(scenario)
    with DatagramUi(netns=scenario.eng) as a, DatagramUi(netns=scenario.eng) as b:
        a.command("ZUV_CLIENT_DISCOVER")
        assert a.recv() == "ZUV_CLIENT_ENGINE_HERE;"
        answered = time.monotonic()
        b.command("ZUV_CLIENT_DISCOVER")
        assert b.quiet(1.0) == []
        time.sleep(max(0.0, answered + 2.5 - time.monotonic()))
        b.command("ZUV_CLIENT_DISCOVER")
        assert b.recv() == "ZUV_CLIENT_ENGINE_HERE;"
    time.sleep(2.5)
    # The command-line client, run inside the engine's namespace.
    out = scenario.eng.run(["/usr/bin/python3", UI_CLIENT, "udp", "ZUV_CLIENT_DISCOVER", "--listen", "3"]).stdout
    assert out.splitlines() == ["ZUV_CLIENT_ENGINE_HERE;"]
    stop(eng)


@pytest.mark.parametrize("accept_remote", [0, 1])
def test_non_loopback_ui_needs_accept_remote(scenario, accept_remote):
    eng = start(scenario, [f"zuvAcceptRemote={accept_remote}"])
    remote = dict(host=ENGINE_LINK_ADDRESS, netns=scenario.eng)
    with DatagramUi(bind=(ENGINE_LINK_ADDRESS, 0), **remote) as r:
        r.command("ZUV_CLIENT_DISCOVER")
        r.command("ZUV_CLIENT_ATTACH")
        if accept_remote:
            assert r.recv() == "ZUV_CLIENT_ENGINE_HERE;"
            assert r.recv() == "ZUV_CLIENT_ATTACH;"
            assert eng.expect(ATTACHED) == f"{ATTACHED}: {ENGINE_LINK_ADDRESS}"
            with StreamUi(bind=(ENGINE_LINK_ADDRESS, 0), **remote) as s:
                assert s.recv() == "ZUV_CLIENT_ATTACH;"
                assert r.recv() == "ZUV_CLIENT_DETACH;"
        else:
            assert r.quiet(1.0) == []
            with StreamUi(bind=(ENGINE_LINK_ADDRESS, 0), **remote) as s:
                assert s.wait_closed()
                assert s.events == []
            # Loopback UIs are still served.
            with DatagramUi(netns=scenario.eng) as a:
                a.command("ZUV_CLIENT_DISCOVER")
                assert a.recv() == "ZUV_CLIENT_ENGINE_HERE;"
                a.command("ZUV_CLIENT_ATTACH")
                assert a.recv() == "ZUV_CLIENT_ATTACH;"
            assert eng.expect(ATTACHED) == f"{ATTACHED}: 127.0.0.1"
    stop(eng)


def test_a_stream_ui_that_stops_reading_is_closed(scenario):
    eng = start(scenario)
    s = StreamUi(netns=scenario.eng, rcvbuf=4096)
    assert s.recv() == "ZUV_CLIENT_ATTACH;"

    # Every ATTACH while attached is answered on the stream; the client reads
    # none of the answers.
    ended = {}

    def flood():
        burst = b"ZUV_CLIENT_ATTACH\x01" * 20000
        sent = 0
        try:
            while sent < 400 * 1024 * 1024:
                s.send_raw(burst)
                sent += len(burst)
        except OSError as e:
            ended["error"] = e
        ended["sent"] = sent

    t = threading.Thread(target=flood, daemon=True)
    t.start()
    with DatagramUi(netns=scenario.eng) as a:
        # While the stream is attached the datagram UI's ATTACH is answered on
        # the stream; once the engine has dropped the stream it attaches.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            a.command("ZUV_CLIENT_ATTACH")
            if a.recv(0.5) == "ZUV_CLIENT_ATTACH;":
                break
        assert a.events and a.events[-1] == "ZUV_CLIENT_ATTACH;", ended
        t.join(timeout=60)
        assert isinstance(ended.get("error"), (ConnectionResetError, BrokenPipeError)), ended
        s.close()

        # The stream port serves the next client.
        with StreamUi(netns=scenario.eng) as s2:
            assert s2.recv() == "ZUV_CLIENT_ATTACH;"
            assert a.recv() == "ZUV_CLIENT_DETACH;"
    stop(eng)


def test_a_console_frame_reaches_an_attached_ui_as_a_local_device(scenario):
    eng = start(scenario)
    console = scenario.console_mac  # a Switch prefix of the fixture configuration
    probe = frames.frame(dst="ff:ff:ff:ff:ff:ff", src=console, length=60)
    with DatagramUi(netns=scenario.eng) as ui:
        ui.command("ZUV_CLIENT_ATTACH")
        assert ui.recv() == "ZUV_CLIENT_ATTACH;"
        # Frames are held off for the engine's first 5 seconds: send until one
        # is taken.
        event = None
        deadline = time.monotonic() + 20
        while event is None and time.monotonic() < deadline:
            scenario.con.run(frames.send_argv("con0", [probe]))
            got = ui.quiet(0.5)
            event = next((line for line in got if line.startswith("ZUV_CLIENT_LOCAL_DEVICE;")), None)
        assert event == "ZUV_CLIENT_LOCAL_DEVICE;" + console.replace(":", "").upper() + ";"
        assert eng.expect("Found local console: ") == "Found local console: " + console.upper()
    stop(eng)
