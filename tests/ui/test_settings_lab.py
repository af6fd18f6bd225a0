"""A whole engine in a lab namespace and its settings page, with curl as the
browser: the status API of a fresh engine, the settings script (passwords
only as a placeholder, valid JavaScript for Node.js), a saved form that ends
the engine with status 0 and takes effect at the next start, a refused form
(texts the file can't hold or would give back as others) that changes
nothing, and a save on a full disk that ends with status 255 and leaves the
old file whole."""

import os
import stat
import subprocess
import time

import pytest

from lab.scenario import EngineScenario, fixture_texts

TEXTS = fixture_texts()
STARTED_LINE = f"{TEXTS['ID_ZUVENGINE']}: {TEXTS['ID_STATUS_STARTED']}"
SAVED_LINE = "Config saved, please start the engine again"
BOM = b"\xef\xbb\xbf"


def web(port=34522):
    return f"http://127.0.0.1:{port}"


def config_path(sc):
    return os.path.join(sc.config_dir, "zuvUserConfig.txt")


def read_config(sc):
    with open(config_path(sc), "rb") as f:
        return f.read()


def start(sc, config_lines=None, port=34522):
    """Starts the engine (with a fresh configuration file when lines are
    given) and waits until its web server listens."""
    sc.install_archive()
    if config_lines is not None:
        with open(config_path(sc), "w") as f:
            f.write("[ZuvUserConfig]\n" + "".join(line + "\n" for line in config_lines))
    eng = sc.start_engine()
    eng.expect(STARTED_LINE, timeout=30)
    deadline = time.monotonic() + 10
    while sc.eng.run(["curl", "-s", "-o", "/dev/null", web(port) + "/"], check=False).returncode == 7:
        assert time.monotonic() < deadline, "the web server does not listen"
        time.sleep(0.1)
    return eng


def curl(sc, path, *options, port=34522):
    """(curl's exit status, status code, body) of one request inside the
    engine's namespace; status 0 when no answer came."""
    done = sc.eng.run(["curl", "-s", "-i", "--max-time", "10", *options, web(port) + path], check=False, text=False)
    head, _, body = done.stdout.partition(b"\r\n\r\n")
    first = head.split(b"\r\n")[0].split()
    return done.returncode, int(first[1]) if len(first) > 1 else 0, body


def save(sc, form, *options):
    return curl(sc, "/connector/saveconfig", "-X", "POST", "--data-binary", form, *options)


def lines_of(data):
    return data.decode("latin-1").split("\n")


@pytest.fixture
def scenario(lab, tmp_path):
    with EngineScenario(lab, tmp_path) as sc:
        yield sc


def test_saved_settings_end_the_engine_and_apply_at_the_next_start(scenario, tmp_path):
    eng = start(scenario, ["zuvUsername=bob", "zuvPassword=secret", "zuvLanguage=en"])

    # The status API of an engine that has not logged in.
    _, status, body = curl(scenario, "/api/v1/getstatus")
    assert status == 200 and body.startswith(BOM)
    got = lines_of(body[len(BOM):])
    assert got[0] == "OK" and got[-1] == ""
    for line in ("connectedToSyl:false", "username:", "sylName:Unknown / Error", "reachable:false",
                 "externalPort:0", "engineVersion:7.4.33", "adapterLocked:true", "detectedConsoles:",
                 "vector:Messenger"):
        assert line in got, got
    assert curl(scenario, "/api/v1/getvector")[1:] == (200, BOM + b"OK\nvector:Messenger\n")
    assert curl(scenario, "/api/v1/setvector?vector=a")[1:] == (500, b"FAIL\nNot connected\n")

    # The settings script: the stored password appears only as the
    # placeholder, the capture link and the downloaded languages are listed,
    # and Node.js reads it as JavaScript.
    _, status, script = curl(scenario, "/connector/getconfig")
    assert status == 200 and script.startswith(BOM)
    text = script[len(BOM):].decode("utf-8")
    assert "'zuvUsername': 'bob',\n'zuvPassword': '#unchanged#',\n" in text
    assert "secret" not in text
    assert "var adapter_list = {\n'eth0': 'eth0'\n};\n" in text
    assert "var language_list = {\n'de': 'Deutsch',\n'en': 'English',\n'fr': 'Français'\n};\n" in text
    path = tmp_path / "settings.js"
    path.write_bytes(script)
    subprocess.run(["node", "--check", str(path)], check=True)

    # The page sends the placeholder back: the password stays. The save
    # gets no answer (curl: empty reply), the engine ends with status 0.
    code, status, _ = save(scenario, "zuvUsername=alice&zuvPassword=%23unchanged%23&zuvAutoLogin=1"
                                     "&zuvLanguage=+DE+&zuvWebUIPort=34600&zuvCodepage=1252")
    assert (code, status) == (52, 0)
    eng.expect(SAVED_LINE)
    assert eng.wait() == 0
    saved = lines_of(read_config(scenario))
    for line in ("zuvUsername=alice", "zuvPassword=secret", "zuvAutoLogin=1", "zuvLanguage=de",
                 "zuvWebUIPort=34600", "zuvCodepage=1252"):
        assert line in saved, saved
    assert stat.S_IMODE(os.stat(config_path(scenario)).st_mode) == 0o600

    # The next start reads them: the web server on the new port, the
    # localised texts asked for in the new language.
    eng = start(scenario, port=34600)
    assert curl(scenario, "/api/v1/isalive", port=34600)[1:] == (200, b"OK\n")
    _, _, script = curl(scenario, "/connector/getconfig", port=34600)
    assert b"'zuvUsername': 'alice'," in script and b"'zuvAutoLogin': 1," in script
    assert any(r["path"].startswith("/connector/locales/de.xml") for r in scenario.vendor_requests())
    eng.send("q")
    assert eng.wait() == 0


def test_a_refused_form_changes_nothing(scenario):
    eng = start(scenario, ["zuvUsername=bob", "zuvPassword=secret"])
    before = read_config(scenario)
    for form, key in (("zuvAutoLogin=1&zuvUsername=a%23b", "zuvUsername"),
                      ("zuvPassword=line%0Abreak", "zuvPassword"),
                      ("zuvWebUIPort=70000", "zuvWebUIPort"),
                      # The file would give these back as other texts: "Ωx"
                      # as "©x", the Cyrillic password as other bytes, and a
                      # web password "!" as none at all.
                      ("zuvUsername=%CE%A9x", "zuvUsername"),
                      ("zuvPassword=%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C", "zuvPassword"),
                      ("zuvHTTPPassword=!", "zuvHTTPPassword"),
                      ("zuvHTTPPassword=+secret", "zuvHTTPPassword")):
        assert save(scenario, form)[1:] == (400, b"400 Bad Request: " + key.encode())
    # Another site's page may not save, nor may a GET.
    assert save(scenario, "zuvAutoLogin=1", "-H", "Origin: http://evil.example")[1:] == (403, b"403 Forbidden")
    assert curl(scenario, "/connector/saveconfig?zuvAutoLogin=1")[1] == 405
    assert read_config(scenario) == before
    assert curl(scenario, "/api/v1/isalive")[1:] == (200, b"OK\n")
    eng.send("q")
    assert eng.wait() == 0
    assert SAVED_LINE not in eng.lines


def test_a_failed_write_ends_with_255_and_keeps_the_old_file(scenario):
    # The configuration directory on a small file system of its own, filled
    # up while the engine runs.
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", scenario.home], check=True)
    try:
        eng = start(scenario, ["zuvUsername=bob"])
        before = read_config(scenario)
        with open(os.path.join(scenario.home, "filler"), "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        code, status, _ = save(scenario, "zuvUsername=alice")
        assert (code, status) == (52, 0)
        eng.expect("Error: config not saved, cannot write " + config_path(scenario))
        assert eng.wait() == 0xFF
        assert SAVED_LINE not in eng.lines
        assert read_config(scenario) == before
        # No temporary file is left beside it.
        assert sorted(n for n in os.listdir(scenario.config_dir) if n.startswith("zuvUserConfig")) == [
            "zuvUserConfig.txt"]
    finally:
        subprocess.run(["umount", "-l", scenario.home], check=False)
