"""The start-up chain of a whole engine against the fake vendor web host:
localised texts, server configuration, the start-up watchdog and the web UI
archive (in configuration mode, and the UI's upgrade). Each test runs in its
own lab namespaces."""

import os
import time
import zipfile

import pytest

from fakes.ui_client import DatagramUi
from lab.scenario import VENDOR_ROOT, EngineScenario, fixture_texts

TEXTS = fixture_texts()
STARTED_LINE = f"{TEXTS['ID_ZUVENGINE']}: {TEXTS['ID_STATUS_STARTED']}"
UNABLE = "The Zuv Engine was unable to contact the Mirel server.  Please try again later.  (Error code {})"


@pytest.fixture
def scenario(lab, tmp_path):
    with EngineScenario(lab, tmp_path) as sc:
        yield sc


def write_config(sc, lines):
    os.makedirs(sc.config_dir, mode=0o700, exist_ok=True)
    with open(os.path.join(sc.config_dir, "zuvUserConfig.txt"), "w") as f:
        f.write("[ZuvUserConfig]\n" + "".join(line + "\n" for line in lines))


def paths(sc):
    return [r["path"] for r in sc.vendor_requests()]


def lines_until(eng, last, timeout=30):
    eng.expect(last, timeout=timeout)
    return list(eng.lines)


def test_normal_start(scenario):
    scenario.install_archive()
    eng = scenario.start_engine()
    lines = lines_until(eng, STARTED_LINE)
    assert lines[0] == f"Config directory: {scenario.home}/.mirel/"
    assert "Initializing Mirel Zuv engine..." in lines
    assert "Connect to: http://127.0.0.1:34522/" in lines
    assert lines.index("Connect to: http://127.0.0.1:34522/") < lines.index(STARTED_LINE)

    requests = scenario.vendor_requests()
    assert [r["path"] for r in requests] == [
        "/connector/locales/en.xml?tick=d022e7d520f8e938",
        "/connector/clientgetconfig2.php?tick=a14e188c47308cfe",
    ]
    for r in requests:
        assert r["method"] == "GET"
        assert r["host"] == "vendor.zuvengine.invalid:80"
        assert r["user_agent"] == "Mirel Zuv Engine 7.4.33"

    eng.send("q")
    assert eng.wait() == 0


def test_left_over_temporary_files_go_at_the_next_start(scenario):
    # What a process that ended in the middle of a download or a rewrite
    # left behind; only those names of ours go, nothing else.
    scenario.install_archive()
    ours = ["webui.zip.tmpAb12Cd", "zuvUserConfig.txt.tmpx9Y8z7", "zuvUserConfig.txt.bak.tmpQQQQQQ",
            "zuvEnginePersist.txt.tmp000000"]
    others = ["webui.zip.tmpAb12C", "webui.zip.tmp-b12Cd", "notes.tmpAb12Cd", "mine.zip.tmpAb12Cd"]
    for name in ours + others:
        with open(os.path.join(scenario.config_dir, name), "w") as f:
            f.write("partial")
    eng = scenario.start_engine()
    lines_until(eng, STARTED_LINE)
    left = set(os.listdir(scenario.config_dir))
    assert not left & set(ours)
    assert set(others) <= left
    eng.send("q")
    assert eng.wait() == 0


@pytest.mark.parametrize("status", [500, 403])
def test_texts_refused_ends_the_start(scenario, status):
    scenario.set_vendor_rules({"/connector/locales/en.xml": str(status)})
    eng = scenario.start_engine()
    assert eng.expect("The Zuv Engine was unable", timeout=30) == UNABLE.format(status)
    assert eng.wait() == 255
    assert paths(scenario) == ["/connector/locales/en.xml?tick=d022e7d520f8e938"]


def test_unreachable_vendor_host_ends_the_start(scenario):
    # Nothing listens on port 81: the connection is refused.
    write_config(scenario, ["zuvProxyServer=127.0.0.1", "zuvProxyPort=81"])
    eng = scenario.start_engine()
    assert eng.expect("The Zuv Engine was unable", timeout=30) == UNABLE.format(502)
    assert eng.wait() == 255


def test_language_without_document_falls_back_once(scenario):
    scenario.install_archive()
    write_config(scenario, ["zuvLanguage=Klingon"])
    eng = scenario.start_engine()
    eng.expect(STARTED_LINE)
    got = paths(scenario)
    assert got[:2] == ["/connector/locales/klingon.xml?tick=d022e7d520f8e938",
                       "/connector/locales/en.xml?tick=a14e188c47308cfe"]
    assert len(got) == 3 and got[2].startswith("/connector/clientgetconfig2.php?tick=")
    eng.send("q")
    assert eng.wait() == 0


def test_english_missing_too_is_fatal(scenario):
    write_config(scenario, ["zuvLanguage=de"])
    scenario.set_vendor_rules({"/connector/locales/en.xml": "404"})
    eng = scenario.start_engine()
    assert eng.expect("The Zuv Engine was unable", timeout=30) == UNABLE.format(404)
    assert eng.wait() == 255
    assert [p.split("?")[0] for p in paths(scenario)] == ["/connector/locales/de.xml", "/connector/locales/en.xml"]


def test_language_text_cannot_change_the_request(scenario):
    scenario.install_archive()
    write_config(scenario, ["zuvLanguage=../../binary/webui.zip?"])
    eng = scenario.start_engine()
    eng.expect(STARTED_LINE)
    assert paths(scenario)[0] == "/connector/locales/en.xml?tick=d022e7d520f8e938"
    eng.send("q")
    assert eng.wait() == 0


@pytest.mark.parametrize("args,suffix", [([], ""), (["--mesh", "3"], "&mesh=3"), (["--mesh", "x"], "&mesh=0"),
                                         (["--mesh", "8"], ""), (["--mesh"], "")])
def test_mesh_parameter(scenario, args, suffix):
    scenario.install_archive()
    eng = scenario.start_engine(args=args)
    eng.expect(STARTED_LINE)
    assert paths(scenario)[1] == "/connector/clientgetconfig2.php?tick=a14e188c47308cfe" + suffix
    eng.send("q")
    assert eng.wait() == 0


def test_server_configuration_never_answering_ends_through_the_watchdog(scenario):
    scenario.set_vendor_rules({"/connector/clientgetconfig2.php": "hang"})
    eng = scenario.start_engine()
    # The texts are loaded, then the watchdog gives the configuration 30 s.
    assert eng.expect(TEXTS["ID_ERROR_1"], timeout=60) == TEXTS["ID_ERROR_1"]
    assert eng.wait() == 255


@pytest.mark.parametrize("body,text_id", [("<html>Bad gateway</html>", "ID_ERROR_3"),
                                          ("<config><console id='Wii' manufacturer='Nintendo'/></config>",
                                           "ID_ERROR_2")])
def test_unusable_server_configuration(lab, tmp_path, body, text_id):
    # A vendor root whose texts are the fixture's and whose configuration is
    # the bad document.
    root = tmp_path / "vendor"
    (root / "connector" / "locales").mkdir(parents=True)
    (root / "connector" / "locales" / "en.xml").symlink_to(os.path.join(VENDOR_ROOT, "connector", "locales", "en.xml"))
    (root / "connector" / "clientgetconfig2.php").write_text(body)
    with EngineScenario(lab, tmp_path, vendor_root=str(root)) as sc:
        eng = sc.start_engine()
        assert eng.expect(TEXTS[text_id], timeout=30) == TEXTS[text_id]
        assert eng.wait() == 255


def test_configuration_mode_with_a_current_archive(scenario):
    scenario.install_archive()
    eng = scenario.start_engine(args=["--config"])
    assert eng.expect("Connect to: ", timeout=30) == "Connect to: http://127.0.0.1:34522/config.htm"
    assert STARTED_LINE not in eng.rest(timeout=1)
    assert not any(p.startswith("/binary/") for p in paths(scenario))
    eng.send("q")
    assert eng.wait() == 0


def test_configuration_mode_downloads_a_missing_archive(scenario):
    eng = scenario.start_engine(args=["--config"])
    assert eng.expect("Connect to: ", timeout=30) == "Connect to: http://127.0.0.1:34522/config.htm"
    with open(os.path.join(scenario.config_dir, "webui.zip"), "rb") as got, \
            open(os.path.join(scenario.vendor_root, "binary", "webui.zip"), "rb") as want:
        assert got.read() == want.read()
    eng.send("q")
    assert eng.wait() == 0


@pytest.mark.parametrize("rule", ["cut:100", "404", "close"])
def test_configuration_mode_with_a_broken_archive_asks_five_times(scenario, rule):
    scenario.set_vendor_rules({"/binary/webui.zip": rule})
    eng = scenario.start_engine(args=["--config"])
    # The engine waits on the same download as the configuration mode and
    # leaves the end to it: its own line, not the engine's.
    rest = eng.rest(timeout=60)
    assert rest[-1] == "Unable to download web user interface"
    assert TEXTS["ID_ERROR_17"] not in rest
    assert eng.wait() == 255
    archive_requests = [r for r in scenario.vendor_requests() if r["path"].startswith("/binary/webui.zip?tick=")]
    assert len(archive_requests) == 5
    # Each attempt after a failed one waits first: 2, 4, 8 and 16 s, so a
    # host that fails for a moment does not use them all up at once.
    gaps = [b["time"] - a["time"] for a, b in zip(archive_requests, archive_requests[1:])]
    for gap, pause in zip(gaps, (2, 4, 8, 16)):
        assert pause - 0.1 <= gap < pause + 2, gaps
    # The failed downloads never left a file behind.
    assert not os.path.exists(os.path.join(scenario.config_dir, "webui.zip"))
    assert [f for f in os.listdir(scenario.config_dir) if ".tmp" in f] == []


def older_archive(tmp_path):
    """The fixture archive as version 1.1: valid, and older than the 1.2 the
    server configuration announces."""
    path = str(tmp_path / "webui-1.1.zip")
    with zipfile.ZipFile(os.path.join(VENDOR_ROOT, "binary", "webui.zip")) as src, \
            zipfile.ZipFile(path, "w") as dst:
        for info in src.infolist():
            data = src.read(info)
            if info.filename == "js/zuvUI.js":
                assert b"var version=1.2;" in data
                data = data.replace(b"var version=1.2;", b"var version=1.1;")
            dst.writestr(info, data)
    return path


def test_a_failed_download_that_leaves_a_valid_archive_ends_well_in_configuration_mode(scenario, tmp_path):
    # An update is due, the archive host fails, the old archive stays: the
    # file on disk counts, so this is the good end, at the first attempt.
    old = older_archive(tmp_path)
    scenario.install_archive(old)
    scenario.set_vendor_rules({"/binary/webui.zip": "404"})
    eng = scenario.start_engine(args=["--config"])
    assert eng.expect("Connect to: ", timeout=30) == "Connect to: http://127.0.0.1:34522/config.htm"
    assert "Unable to download web user interface" not in eng.rest(timeout=3)
    assert eng.proc.poll() is None
    assert len([p for p in paths(scenario) if p.startswith("/binary/webui.zip?tick=")]) == 1
    with open(os.path.join(scenario.config_dir, "webui.zip"), "rb") as got, open(old, "rb") as want:
        assert got.read() == want.read()
    eng.send("q")
    assert eng.wait() == 0


def test_upgrades_while_the_archive_host_fails_do_not_end_the_engine(scenario):
    # A UI asks for the archive again and again while the host fails; the
    # valid archive on disk makes each of them end well.
    scenario.install_archive()
    scenario.set_vendor_rules({"/binary/webui.zip": "404"})
    eng = scenario.start_engine()
    eng.expect(STARTED_LINE)
    with DatagramUi(netns=scenario.eng) as ui:
        for n in range(1, 7):
            ui.command("ZUV_CLIENT_UPGRADE")
            deadline = time.monotonic() + 10
            while len([p for p in paths(scenario) if p.startswith("/binary/webui.zip?tick=")]) < n:
                assert time.monotonic() < deadline, paths(scenario)
                time.sleep(0.05)
            time.sleep(0.2)
    assert TEXTS["ID_ERROR_17"] not in eng.rest(timeout=2)
    assert eng.proc.poll() is None
    eng.send("q")
    assert eng.wait() == 0
