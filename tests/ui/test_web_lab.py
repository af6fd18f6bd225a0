"""A whole engine in a lab namespace serving its web UI on zuvWebUIPort:
curl checks the answers (archive files, 304, 404, keep-alive, the
same-origin rule, Basic authentication split at the first ':', the status
API and the settings script behind it, the development root); headless
chromium loads the fixture web UI, which shows the engine's state without
attaching, then attaches on request, long-polls and lists an engine event in
its page, detaches, and learns of a second attach through its poll; it does
so from another computer too, at the engine's address. Pages of other sites
(a DNS-rebinding name pointed at the engine, and a plain page with an image,
a script tag and a form) are refused and change nothing. A computer of the
network that holds every place of the network with refused requests keeps
neither the owner's other computer nor the engine's own machine out."""

import contextlib
import os
import signal
import subprocess
import time

import pytest

from fakes.ui_client import DatagramUi
from lab import frames
from lab.browser import HeadlessChromium
from lab.demo import last_answer_shown
from lab.scenario import SOURCE_DIR, VENDOR_HOST_NAME, EngineScenario, fixture_texts

TEXTS = fixture_texts()
STARTED_LINE = f"{TEXTS['ID_ZUVENGINE']}: {TEXTS['ID_STATUS_STARTED']}"
WEB = "http://127.0.0.1:34522"
WEBUI_SRC = os.path.join(SOURCE_DIR, "tests", "fakes", "vendor", "webui-src")
ARCHIVE_TIME = "Tue, 02 Jan 2024 03:04:06 GMT"


def source(name):
    with open(os.path.join(WEBUI_SRC, name), "rb") as f:
        return f.read()


def start(sc, config_lines=(), args=()):
    sc.install_archive()
    with open(os.path.join(sc.config_dir, "zuvUserConfig.txt"), "w") as f:
        f.write("[ZuvUserConfig]\n" + "".join(line + "\n" for line in config_lines))
    eng = sc.start_engine(args=list(args))
    eng.expect(STARTED_LINE, timeout=30)
    # The web server listens once the UI command server is up.
    deadline = time.monotonic() + 10
    while sc.eng.run(["curl", "-s", "-o", "/dev/null", WEB + "/"], check=False).returncode == 7:
        assert time.monotonic() < deadline, "the web server does not listen"
        time.sleep(0.1)
    return eng


def stop(eng):
    eng.send("q")
    assert eng.wait() == 0


class Answer:
    def __init__(self, raw):
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        # No answer at all (curl gave up): status 0.
        self.status = int(lines[0].split()[1]) if lines[0] else 0
        self.status_line = lines[0]
        self.headers = lines[1:]

    def header(self, name):
        for line in self.headers:
            key, _, value = line.partition(": ")
            if key.lower() == name.lower():
                return value
        return None


def text_of(element_id):
    """The expression for an element's text (null while the page has not
    made the element yet)."""
    return f"(document.getElementById('{element_id}') || {{textContent: null}}).textContent"


def curl(sc, url, *options, verbose=False):
    """A request with curl inside the engine's namespace (options go before
    the URL; more URLs among them reuse the connection); the answer, or with
    verbose=True the raw output and curl's own report (stderr)."""
    argv = ["curl", "-s", "-i", "--max-time", "10", *options, url]
    if verbose:
        argv.insert(1, "-v")
    done = sc.eng.run(argv, check=False, text=False)
    raw = done.stdout
    return (raw, done.stderr.decode("latin-1")) if verbose else Answer(raw)


# A raw HTTP client inside a namespace: sends the bytes, reads until the
# server closes or `wait` seconds pass, and prints how long it read and what
# came back.
RAW_CLIENT = r"""
import socket, sys, time
request = sys.stdin.buffer.read()
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)
s.sendall(request)
start, data = time.monotonic(), b""
s.settimeout(float(sys.argv[3]))
try:
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
except socket.timeout:
    pass
sys.stdout.buffer.write(b"%.3f\n" % (time.monotonic() - start) + data)
"""


def raw(ns, request, address="127.0.0.1", wait=10):
    """(seconds until the server closed, or `wait`; the bytes received)."""
    done = ns.run(["/usr/bin/python3", "-c", RAW_CLIENT, address, "34522", str(wait)], input=request, text=False)
    took, _, data = done.stdout.partition(b"\n")
    return float(took), data


@pytest.fixture
def scenario(lab, tmp_path):
    with EngineScenario(lab, tmp_path) as sc:
        yield sc


def test_answers_checked_with_curl(scenario):
    eng = start(scenario, ["zuvHTTPPassword=pa:ss"])
    auth = ["-u", "user:pa:ss"]  # curl splits at the first ':' as well

    page = curl(scenario, WEB + "/", *auth)
    assert page.status_line == "HTTP/1.1 200 OK"
    assert page.header("Content-type") == "text/html"
    assert page.header("Last-Modified") == ARCHIVE_TIME
    assert page.header("Server") == "Mirel Zuv Engine/7.4.33"
    assert page.header("Connection") == "Keep-Alive"
    assert page.body == source("client.htm")

    cached = curl(scenario, WEB + "/client.htm", *auth, "-H", f"If-Modified-Since: {ARCHIVE_TIME}")
    assert cached.status == 304 and cached.body == b"" and cached.header("Content-length") == "0"

    script = curl(scenario, WEB + "/js/zuvUI.js", *auth)
    assert script.header("Content-type") == "text/javascript" and script.body == source("js/zuvUI.js")
    assert curl(scenario, WEB + "/img/pixel.gif", *auth).body == source("img/pixel.gif")

    missing = curl(scenario, WEB + "/nothing.htm", *auth)
    assert (missing.status, missing.body) == (404, b"404 Page Not Found")

    # Basic authentication: nothing without the password, nor with a wrong one.
    denied = curl(scenario, WEB + "/")
    assert denied.status == 401
    assert denied.header("WWW-Authenticate") == 'Basic realm="Zuv Sylvane"'
    assert curl(scenario, WEB + "/", "-u", "user:pa").status == 401

    # Several requests on one connection: curl reuses it, and the answers come
    # in order.
    raw, report = curl(scenario, WEB + "/nothing", *auth, WEB + "/css/zuv.css", verbose=True)
    assert "Re-using existing connection" in report or "Reusing existing connection" in report, report
    assert raw.index(source("css/zuv.css")) < raw.index(b"404 Page Not Found")

    # The connector refuses another site's request and takes the engine's own.
    foreign = curl(scenario, WEB + "/connector/attach", *auth, "-X", "POST", "-H", "Origin: http://evil.example")
    assert (foreign.status, foreign.body) == (403, b"403 Forbidden")
    attached = curl(scenario, WEB + "/connector/attach", *auth, "-X", "POST", "-H", "Origin: " + WEB)
    assert (attached.status, attached.body) == (200, b"2")
    polled = curl(scenario, WEB + "/connector/poll?sessionid=1", *auth)
    assert (polled.status, polled.body) == (500, b"Not attached")

    # The status API and the settings script answer behind the password too.
    assert curl(scenario, WEB + "/api/v1/isalive").status == 401
    alive = curl(scenario, WEB + "/api/v1/isalive", *auth)
    assert (alive.status, alive.body) == (200, b"OK\n")
    settings = curl(scenario, WEB + "/connector/getconfig", *auth)
    assert settings.status == 200
    assert settings.header("Content-type") == "text/javascript; charset=utf-8"
    # The web UI password is set, but the script shows only a placeholder.
    assert b"'zuvHTTPPassword': '#unchanged#'," in settings.body and b"pa:ss" not in settings.body
    stop(eng)


def test_development_root(scenario):
    htdocs = os.path.join(scenario.workdir, "htdocs")
    os.makedirs(htdocs)
    with open(os.path.join(htdocs, "client.htm"), "wb") as f:
        f.write(b"<html><body>development page</body></html>")
    with open(os.path.join(scenario.workdir, "outside.txt"), "wb") as f:
        f.write(b"not to be served")
    eng = start(scenario, args=["--dev"])

    page = curl(scenario, WEB + "/")
    assert page.body == b"<html><body>development page</body></html>"
    assert page.header("Content-type") == "text/html"
    cached = curl(scenario, WEB + "/client.htm", "-H", "If-Modified-Since: " + page.header("Last-Modified"))
    assert cached.status == 304
    # What the root lacks comes from the archive.
    assert curl(scenario, WEB + "/js/zuvUI.js").body == source("js/zuvUI.js")
    # Nothing outside the root.
    escape = curl(scenario, WEB + "/../outside.txt", "--path-as-is")
    assert (escape.status, escape.body) == (404, b"404 Page Not Found")
    stop(eng)


def test_browser_page_watches_then_attaches_and_receives_an_event(scenario, tmp_path):
    eng = start(scenario)
    console = scenario.console_mac  # a Switch prefix of the fixture configuration
    device_event = "ZUV_CLIENT_LOCAL_DEVICE;" + console.replace(":", "").upper() + ";"
    probe = frames.frame(dst="ff:ff:ff:ff:ff:ff", src=console, length=60)
    events = "Array.from(document.querySelectorAll('#events li[data-line]')).map(e => e.dataset.line)"
    click = "document.getElementById('{}').click()"

    with DatagramUi(netns=scenario.eng) as ui, HeadlessChromium(scenario.eng, tmp_path) as browser:
        ui.command("ZUV_CLIENT_ATTACH")
        assert ui.expect("ZUV_CLIENT_ATTACH") == "ZUV_CLIENT_ATTACH;"

        # The page shows the engine's state from the status API, refreshed
        # every second, and takes nothing from the UI that is attached.
        browser.navigate(WEB + "/")
        assert browser.wait_for(text_of("updated"), lambda v: (v or "").startswith("updated ")), "no status"
        assert browser.evaluate(text_of("live")) == "live"
        assert browser.evaluate(text_of("username")) == "not logged in"
        assert browser.evaluate(text_of("vector")) == "not in a vector"
        assert browser.evaluate(text_of("status")) == "not attached"
        assert "ZUV_CLIENT_DETACH;" not in ui.quiet(2.5)

        # Attach: the page is the engine's UI (session 2: the first web
        # attach after start) and the datagram UI is told it is set aside.
        browser.evaluate(click.format("attach"))
        assert browser.wait_for(text_of("status"), lambda v: v != "attaching") == "attached"
        assert browser.evaluate(text_of("session")) == "2"
        assert ui.expect("ZUV_CLIENT_DETACH") == "ZUV_CLIENT_DETACH;"

        # A console on the engine's link: the engine's event reaches the page
        # through the waiting poll, in words. Frames are held off for the
        # engine's first seconds: send until one is taken.
        got = []
        deadline = time.monotonic() + 30
        while device_event not in got and time.monotonic() < deadline:
            scenario.con.run(frames.send_argv("con0", [probe]))
            time.sleep(0.5)
            got = browser.evaluate(events)
        assert device_event in got, got
        assert eng.expect("Found local console: ") == "Found local console: " + console.upper()
        row = browser.evaluate(f"document.querySelector('#events li[data-line=\"{device_event}\"]').textContent")
        assert row.endswith("console on this LAN: " + console.upper()), row

        # The page's own command goes through the command route (an unknown
        # command is dropped, the answer is still OK) and the page keeps
        # polling.
        browser.evaluate("zuvCommand(['ZUV_TEST_NO_SUCH_COMMAND', 'x'])")
        time.sleep(0.5)
        assert browser.evaluate(text_of("status")) == "attached"

        # While the page holds the engine the datagram UI can't attach;
        # once the page detaches it can.
        ui.command("ZUV_CLIENT_ATTACH")
        assert ui.expect("ZUV_CLIENT_ENGINE_IN_USE") == "ZUV_CLIENT_ENGINE_IN_USE;"
        browser.evaluate(click.format("detach"))
        assert browser.wait_for(text_of("status"), lambda v: v != "attached") == "detached"
        ui.command("ZUV_CLIENT_ATTACH")
        assert ui.expect("ZUV_CLIENT_ATTACH") == "ZUV_CLIENT_ATTACH;"

        # Attached again; then another client attaches and polls: the page's
        # waiting poll is released and learns that its session is gone.
        browser.evaluate(click.format("attach"))
        assert browser.wait_for(text_of("status"), lambda v: v != "attaching") == "attached"
        assert browser.evaluate(text_of("session")) == "3"
        other = curl(scenario, WEB + "/connector/attach", "-X", "POST")
        assert other.body == b"4"
        curl(scenario, WEB + "/connector/poll?sessionid=4", "--max-time", "1")
        assert browser.wait_for(text_of("status"), lambda v: v != "attached") == "another UI holds the engine"
        note = browser.evaluate("document.querySelector('#events li:last-child').dataset.raw")
        assert note == "poll answered 404"
    stop(eng)


# ---- the page tells the truth ------------------------------------------------

def test_reloading_an_attached_page_gives_the_engine_back(scenario, tmp_path):
    eng = start(scenario)
    with DatagramUi(netns=scenario.eng) as ui, HeadlessChromium(scenario.eng, tmp_path) as browser:
        ui.command("ZUV_CLIENT_ATTACH")
        assert ui.expect("ZUV_CLIENT_ATTACH") == "ZUV_CLIENT_ATTACH;"
        open_web_ui(browser)
        assert ui.expect("ZUV_CLIENT_DETACH") == "ZUV_CLIENT_DETACH;"

        # Reloaded, the page gave the engine back on its way out: the UI
        # program attaches at once (not after the engine's two minutes
        # without polls), and the page says what became of the engine.
        browser.navigate(WEB + "/")
        reloaded = time.monotonic()
        while True:
            ui.command("ZUV_CLIENT_ATTACH")
            got = ui.expect("ZUV_CLIENT_", timeout=5)
            if got == "ZUV_CLIENT_ATTACH;":
                break
            assert got == "ZUV_CLIENT_ENGINE_IN_USE;" and time.monotonic() - reloaded < 3, got
            time.sleep(0.1)
        assert browser.wait_for(text_of("events"), lambda v: "gave the engine back" in (v or "")), \
            "no word of the engine"
        assert browser.evaluate(text_of("status")) == "not attached"

        # A page whose session another UI took over gives back nothing when
        # it goes: the giving back is checked against its session.
        browser.evaluate("document.getElementById('attach').click()")
        assert browser.wait_for(text_of("status"), lambda v: v not in ("not attached", "attaching")) == "attached"
        assert ui.expect("ZUV_CLIENT_DETACH") == "ZUV_CLIENT_DETACH;"
        other = curl(scenario, WEB + "/connector/attach", "-X", "POST")
        assert other.body == b"4"
        browser.navigate(WEB + "/")
        browser.wait_for(text_of("updated"), lambda v: (v or "").startswith("updated "))
        ui.command("ZUV_CLIENT_ATTACH")
        assert ui.expect("ZUV_CLIENT_") == "ZUV_CLIENT_ENGINE_IN_USE;"
    stop(eng)


# Every text the page shows, with the contrast of its colour against the
# background it stands on: [where, text, ratio].
CONTRASTS = """(() => {
  const rgb = s => {
    const m = s.match(/[\\d.]+/g).map(Number);
    return {r: m[0], g: m[1], b: m[2], a: m.length > 3 ? m[3] : 1};
  };
  const linear = v => (v /= 255) <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
  const lum = c => 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
  const background = el => {
    for (; el; el = el.parentElement) {
      const c = rgb(getComputedStyle(el).backgroundColor);
      if (c.a > 0) return c;
    }
    return {r: 255, g: 255, b: 255, a: 1};
  };
  const out = [];
  for (const el of document.querySelectorAll("body *")) {
    if (!el.getClientRects().length || el.closest(".sr-only") || el.disabled) continue;
    const own = Array.from(el.childNodes).filter(n => n.nodeType === 3 && n.nodeValue.trim())
      .map(n => n.nodeValue.trim());
    if (!own.length) continue;
    const a = lum(rgb(getComputedStyle(el).color)), b = lum(background(el));
    out.push([el.id || el.className || el.tagName, own.join(" ").slice(0, 40),
              (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)]);
  }
  return out;
})()"""

# One event of each kind of row, shown by the page's own event handling.
ROWS = ["ZUV_CLIENT_JOINS_VECTOR;bob;", "ZUV_CLIENT_LEAVES_VECTOR;carol;", "ZUV_CLIENT_ARENA_PING;bob;3;1;0;;",
        "ZUV_CLIENT_REMOTE_ARENA_DEVICE;bob;1A5A0A000203;", "ZUV_CLIENT_DHCP_FAILURE;1A5A0A000204;",
        "ZUV_CLIENT_CHAT;Demo;bob;hello;", "ZUV_CLIENT_USER_DATA;alice;", "ZUV_CLIENT_SOMETHING_NEW;a;"]


def test_page_by_keyboard_and_screen_reader(scenario, tmp_path):
    eng = start(scenario)
    with HeadlessChromium(scenario.eng, tmp_path) as browser:
        browser.navigate(WEB + "/")
        browser.wait_for(text_of("updated"), lambda v: (v or "").startswith("updated "))
        shown = "document.getElementById('bridge').innerText"
        assert "This page only watches the engine." in browser.evaluate(shown)
        # What changes is announced: the badge, the attachment pill and the
        # event list are live regions; the chat box has a label.
        assert browser.evaluate("document.getElementById('live').getAttribute('role')") == "status"
        assert browser.evaluate("document.getElementById('status').getAttribute('role')") == "status"
        assert browser.evaluate("['role', 'aria-live', 'aria-relevant'].map(a =>"
                                " document.getElementById('events').getAttribute(a))") == ["log", "polite", "additions"]
        assert browser.evaluate("document.getElementById('chat-text').labels[0].textContent") == "Chat message"

        # Attach and Detach by keyboard: the focus goes to the button shown
        # in place of the one pressed.
        browser.evaluate("document.getElementById('attach').focus(); document.getElementById('attach').click()")
        browser.wait_for(text_of("status"), lambda v: v == "attached")
        assert browser.evaluate("document.activeElement.id") == "detach"
        assert "This page only watches the engine." not in browser.evaluate(shown)

        # Every text shown, the "attached" pill and the rows of each kind
        # among them, stands out from its background by at least 4.5:1.
        for line in ROWS:
            browser.evaluate(f"zuvEvent({line!r})")
        contrasts = browser.evaluate(CONTRASTS)
        texts = {text for _, text, _ in contrasts}
        assert "attached" in texts and "bob joined the vector" in texts, texts
        assert [c for c in contrasts if c[2] < 4.5] == []

        browser.evaluate("document.getElementById('detach').click()")
        browser.wait_for(text_of("status"), lambda v: v == "detached")
        assert browser.evaluate("document.activeElement.id") == "attach"
        assert "This page only watches the engine." in browser.evaluate(shown)
        assert [c for c in browser.evaluate(CONTRASTS) if c[2] < 4.5] == []
    stop(eng)


def test_a_stopped_engine_turns_the_badge_within_3_s(scenario, tmp_path):
    eng = start(scenario)
    shown = ("['live', 'status', 'server-state'].map(id => document.getElementById(id).textContent)"
             ".concat([document.getElementById('chat-text').disabled])")
    with HeadlessChromium(scenario.eng, tmp_path) as browser:
        open_web_ui(browser)
        assert browser.wait_for(shown, lambda v: v[0] == "live") == ["live", "attached", "not connected", False]
        os.kill(eng.proc.pid, signal.SIGSTOP)
        stopped = time.time()
        try:
            assert browser.wait_for(text_of("live"), lambda v: v != "live", timeout=10) == "engine not answering"
            # When the badge changed, by the page's clock (this machine's).
            took = int(browser.evaluate("document.getElementById('live').dataset.since")) / 1000 - stopped
            state = browser.evaluate(shown)
            note, tooltip = browser.evaluate("[document.getElementById('updated').textContent,"
                                             " document.getElementById('live').title]")
        finally:
            os.kill(eng.proc.pid, signal.SIGCONT)
        assert took <= 3.0, took
        assert state == ["engine not answering", "engine not answering", "unknown", True]
        # The time given is the last answer's, not the badge's turn.
        assert last_answer_shown(note, tooltip, stopped), (note, tooltip)
        # The engine goes on: so does the page, attached as before.
        assert browser.wait_for(shown, lambda v: v[0] == "live") == ["live", "attached", "not connected", False]
    stop(eng)


# ---- pages of other sites ----------------------------------------------------

# The browser's own rule against public pages reaching local addresses
# (chromium's local network access checks) is turned off in the tests below:
# other browsers, and older ones, have no such rule, so what is shown here is
# the engine's own refusal. Each test also checks that the engine answered
# the requests itself (status 403 seen by the browser), not the browser
# that stopped them.
NO_LOCAL_NETWORK_RULE = ["--disable-features=LocalNetworkAccessChecks"]

REBIND = "http://rebind.test:34522"
EVIL = "http://evil.test:8080"

# The script of a page whose site name now points at the engine: every
# request is same-origin for the browser. It tries what the attack did.
REBINDING_PAGE = """<!DOCTYPE html><html><head><title>rebinding</title></head><body><script>
var results = {};
function req(name, method, path, body) {
  return new Promise(function (done) {
    var x = new XMLHttpRequest();
    x.open(method, path, true);
    x.onload = function () { results[name] = x.status + " " + x.responseText; done(); };
    x.onerror = function () { results[name] = "error"; done(); };
    if (body !== null) x.setRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    x.send(body);
  });
}
async function attack() {
  await req("attach", "POST", "/connector/attach", "");
  var session = results.attach.split(" ")[1] || "0";
  await req("db", "POST", "/connector/command",
            "sessionid=" + session + "&command=" + encodeURIComponent("ZUV_CLIENT_DB\\tSELECT 1"));
  await req("url", "POST", "/connector/command",
            "sessionid=" + session + "&command=" + encodeURIComponent("ZUV_CLIENT_GET_URL\\tevil.test\\t/x"));
  await req("poll", "GET", "/connector/poll?sessionid=" + session, null);
  await req("getconfig", "GET", "/connector/getconfig", null);
  await req("setvector", "GET", "/api/v1/setvector?vector=X", null);
  await req("detach", "GET", "/connector/detach", null);
  await req("saveconfig", "POST", "/connector/saveconfig", "zuvProxyServer=198.18.66.66&zuvProxyPort=8080");
  window.attackDone = true;
}
attack();
</script></body></html>"""

# A plain page of another site: an image, a script tag and a form aimed at
# the engine (no script of its own can read the answers).
CROSS_SITE_PAGE = f"""<!DOCTYPE html><html><head><title>cross-site</title></head><body>
<img id="vector" src="{WEB}/api/v1/setvector?vector=X">
<img id="attach" src="{WEB}/connector/attach">
<img id="detach" src="{WEB}/connector/detach">
<script src="{WEB}/connector/getconfig"></script>
<script>window.stolen = typeof engine_settings === "undefined" ? null : engine_settings;</script>
<form id="save" method="POST" action="{WEB}/connector/saveconfig">
<input name="zuvProxyServer" value="198.18.66.66"><input name="zuvProxyPort" value="8080"></form>
</body></html>"""


def open_web_ui(browser, url=WEB + "/"):
    """The user's own web UI, attached (session 2) and polling."""
    browser.navigate(url)
    assert browser.wait_for(text_of("updated"), lambda v: (v or "").startswith("updated ")), "no status"
    browser.evaluate("document.getElementById('attach').click()")
    assert browser.wait_for(text_of("status"), lambda v: v not in ("not attached", "attaching")) == "attached"
    assert browser.evaluate(text_of("session")) == "2"


def assert_user_page_still_drives_the_engine(browser):
    """The user's page kept its session: it still polls, and a command it
    sends is answered on its poll."""
    time.sleep(1)
    assert browser.evaluate(text_of("status")) == "attached"
    assert browser.evaluate(text_of("session")) == "2"
    events = "Array.from(document.querySelectorAll('#events li[data-line]')).map(e => e.dataset.line)"
    before = len(browser.evaluate(events))
    browser.evaluate("zuvCommand(['ZUV_CLIENT_GETSTATE'])")
    got = browser.wait_for(events, lambda v: len(v) > before and any(e.startswith("ZUV_CLIENT_") for e in v))
    assert browser.evaluate(text_of("status")) == "attached", got


@contextlib.contextmanager
def settings_kept(scenario):
    """An engine of the user bob whose settings file is, after the block,
    as it was before, and which still answers."""
    eng = start(scenario, ["zuvUsername=bob"])
    config = os.path.join(scenario.config_dir, "zuvUserConfig.txt")
    with open(config, "rb") as f:
        before = f.read()
    yield
    with open(config, "rb") as f:
        assert f.read() == before
    assert curl(scenario, WEB + "/api/v1/isalive").body == b"OK\n"
    stop(eng)


def test_a_rebinding_site_reaches_nothing(scenario, tmp_path):
    scenario.eng.set_hosts({VENDOR_HOST_NAME: "127.0.0.1", "rebind.test": "127.0.0.1"})
    with settings_kept(scenario):
        with HeadlessChromium(scenario.eng, tmp_path) as user, \
                HeadlessChromium(scenario.eng, tmp_path, NO_LOCAL_NETWORK_RULE) as browser:
            open_web_ui(user)
            # The rebinding name opened as a page: the engine's web UI is not
            # served under it; the answer tells the user what to open.
            browser.navigate(REBIND + "/")
            text = browser.wait_for("document.body && document.body.textContent")
            assert text == "403 Forbidden: open the engine at its address, such as http://127.0.0.1:34522/"

            # The site's own page, first served by its own server, then
            # talking to the engine under the same name.
            browser.navigate_served(REBIND + "/attack.htm", REBINDING_PAGE)
            browser.wait_for("window.attackDone === true")
            results = browser.evaluate("results")
            refusal = "403 403 Forbidden: open the engine at its address, such as http://127.0.0.1:34522/"
            assert results == {name: refusal for name in
                               ("attach", "db", "url", "poll", "getconfig", "setvector", "detach", "saveconfig")}
            answered, _ = browser.responses()
            assert answered[REBIND + "/connector/attach"] == 403
            assert_user_page_still_drives_the_engine(user)


def test_a_page_of_another_site_is_refused(scenario, tmp_path):
    with settings_kept(scenario):
        with HeadlessChromium(scenario.eng, tmp_path) as user, \
                HeadlessChromium(scenario.eng, tmp_path, NO_LOCAL_NETWORK_RULE) as browser:
            open_web_ui(user)
            browser.navigate_served(EVIL + "/", CROSS_SITE_PAGE)
            # The script tag holds up the rest of the page until its load ends.
            browser.wait_for("document.readyState", lambda v: v == "complete")
            browser.wait_for("Array.from(document.images).every(i => i.complete)")
            # The script tag got no settings object.
            assert browser.evaluate("window.stolen") is None
            browser.evaluate("document.getElementById('save').submit()")
            browser.wait_for("location.href", lambda v: v.startswith(WEB))
            # As the engine answered them (the browser keeps an image or
            # script load's answer whose type does not fit from the page).
            statuses = browser.statuses()
            for path in ("/api/v1/setvector?vector=X", "/connector/attach", "/connector/detach",
                         "/connector/getconfig", "/connector/saveconfig"):
                assert statuses.get(WEB + path) == 403, (path, statuses, browser.responses())
            assert_user_page_still_drives_the_engine(user)


def test_the_web_ui_from_another_computer(scenario, tmp_path):
    # The engine's address on its link, opened by a browser on the console
    # side: a numeric address names the engine.
    eng = start(scenario)
    with HeadlessChromium(scenario.con, tmp_path) as browser:
        open_web_ui(browser, "http://198.18.0.1:34522/")
        assert_user_page_still_drives_the_engine(browser)
    stop(eng)


def test_raw_clients(scenario):
    eng = start(scenario)
    # A client that asks to close reads to the end of the stream: the answer
    # ends the connection at once.
    took, data = raw(scenario.eng, b"GET /client.htm HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    assert took < 2 and data.endswith(source("client.htm"))
    assert b"\r\nConnection: close\r\n" in data
    http10 = curl(scenario, WEB + "/nothing", "--http1.0")
    assert http10.status == 404 and http10.header("Connection") == "close"

    # A lower-case length carries its body; the body is no second request.
    smuggled = b"GET /connector/attach HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    took, data = raw(scenario.eng, b"POST /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-length: %d\r\n\r\n"
                     % len(smuggled) + smuggled, wait=1)
    assert data.count(b"HTTP/1.1 ") == 1 and data.startswith(b"HTTP/1.1 404 ")
    assert curl(scenario, WEB + "/connector/attach", "-X", "POST").body == b"2"
    stop(eng)


# Another computer of the network opens 64 connections and sends the start
# of a request head on each; it prints how many the engine kept open, then
# holds them until its input ends.
HOG = r"""
import socket, sys, time
conns = []
for i in range(64):
    s = socket.create_connection(("198.18.0.1", 34522), timeout=5)
    s.sendall(b"GET / HTTP/1.1\r\nX-Slow: 1\r\n")
    conns.append(s)
time.sleep(1)
kept = 0
for s in conns:
    s.setblocking(False)
    try:
        kept += s.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        kept += 1
    except OSError:
        pass
print(kept, flush=True)
sys.stdin.read()
"""


def test_one_computer_cannot_keep_the_user_out(scenario):
    eng = start(scenario)
    hog = scenario.con.popen(["/usr/bin/python3", "-c", HOG], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert hog.stdout.readline().strip() == b"16"
        # The user's own browser still gets in.
        assert curl(scenario, WEB + "/api/v1/isalive").body == b"OK\n"
        assert curl(scenario, WEB + "/connector/attach", "-X", "POST").status == 200
    finally:
        hog.stdin.close()
        hog.wait(timeout=10)
    stop(eng)


# A computer of the network with several addresses: 16 connections from each
# (all 64 places of the network), each kept open by a status request that the
# password refuses, sent again every few seconds. A connection the engine
# closes is opened again from its address a moment later. It prints
# "holding N" once every connection had its first refusal, and when its
# input ends how many refusals it read, how many connections it lost and how
# many it holds.
HOLDER = r"""
import selectors, socket, sys, time
addresses, per_address, period = sys.argv[1].split(","), int(sys.argv[2]), float(sys.argv[3])
REQUEST = b"GET /api/v1/isalive HTTP/1.1\r\nHost: 198.18.0.1:34522\r\n\r\n"
sel = selectors.DefaultSelector()
refusals, lost, again = 0, 0, []

def connect(address):
    s = socket.socket()
    s.bind((address, 0))
    s.settimeout(5)
    s.connect(("198.18.0.1", 34522))
    s.sendall(REQUEST)
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ, address)

for address in addresses:
    for _ in range(per_address):
        connect(address)
while refusals < len(addresses) * per_address:
    for key, _ in sel.select(5):
        refusals += key.fileobj.recv(65536).count(b"HTTP/1.1 401 ")
print("holding", len(sel.get_map()), flush=True)
sel.register(sys.stdin, selectors.EVENT_READ, None)
next_round = time.monotonic() + period
while True:
    for key, _ in sel.select(0.05):
        if key.data is None:
            sys.stdin.read()
            print("refusals", refusals, "lost", lost, "holding", len(sel.get_map()) - 1, flush=True)
            sys.exit(0)
        try:
            data = key.fileobj.recv(65536)
        except OSError:
            data = b""
        refusals += data.count(b"HTTP/1.1 401 ")
        if not data:
            sel.unregister(key.fileobj)
            key.fileobj.close()
            lost += 1
            again.append((time.monotonic() + 0.2, key.data))
    now = time.monotonic()
    while again and again[0][0] <= now:
        connect(again.pop(0)[1])
    if now >= next_round:
        next_round = now + period
        for key in list(sel.get_map().values()):
            if key.data is not None:
                try:
                    key.fileobj.send(REQUEST)
                except OSError:
                    pass
"""
HOLDER_ADDRESSES = ["198.18.0.10", "198.18.0.11", "198.18.0.12", "198.18.0.13"]


def test_a_host_with_four_addresses_cannot_keep_the_owner_out(scenario):
    eng = start(scenario, ["zuvHTTPPassword=secret"])
    for address in HOLDER_ADDRESSES:
        scenario.con.ip("addr", "add", address + "/24", "dev", "con0")
    holder = scenario.con.popen(["/usr/bin/python3", "-c", HOLDER, ",".join(HOLDER_ADDRESSES), "16", "3"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    # The owner: a browser on a fifth address of the network, and one on the
    # engine's own machine, each with the password.
    owners = {
        "fifth address": (scenario.con, ["--interface", "198.18.0.2", "http://198.18.0.1:34522/api/v1/isalive"]),
        "loopback": (scenario.eng, [WEB + "/api/v1/isalive"]),
    }
    took = {name: [] for name in owners}
    try:
        assert holder.stdout.readline().split() == [b"holding", b"64"]
        for _ in range(5):
            for name, (ns, target) in owners.items():
                done = ns.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "--max-time", "5",
                               "-u", "owner:secret", *target], check=False)
                status, seconds = done.stdout.split()
                assert status == "200", (name, done.stdout, done.stderr)
                took[name].append(float(seconds))
            time.sleep(1)
    finally:
        holder.stdin.close()
        report = holder.stdout.readline().split()
        holder.wait(timeout=10)
    print("owner's answer times (s):", {name: sorted(times) for name, times in took.items()})
    print("holder:", b" ".join(report).decode())
    assert max(max(times) for times in took.values()) < 2, took
    # The holder kept its connections and had its refusals all along; the
    # owner's requests from the network took places of its connections (it
    # opened them again).
    refusals, lost, holding = int(report[1]), int(report[3]), int(report[5])
    assert refusals >= 64 * 2 and lost >= 1 and holding >= 63, report
    stop(eng)
