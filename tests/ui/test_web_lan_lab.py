"""The engine's web UI opened by its LAN address, as a user on another
computer of the home network opens it, with headless chromium in a namespace
of its own on the engine's LAN. To that address a browser sends no
Sec-Fetch-Site (it goes only to secure and loopback addresses), and image and
script loads carry no Origin: a page of another site open in the same browser
is told apart from the engine's own page only by its Origin or Referer.

A page of another site (served by a small web server of its own) tries what
an attacker's page did: a no-cors fetch of the vector request of the status
API, images of the attach and detach routes, a script tag of the settings
script. The engine refuses each (403): nothing reaches the Sylvane server,
the attached UI keeps the engine, the page reads no settings. The user's own
page at the same address attaches, sends a command, reads its settings
script and detaches.

A page of another site that frames the engine's answers gets nothing done
either: a vector name that holds script, framed through the status API, and
a real click on the engine's page framed nearly invisible over a decoy
(clickjacking) both find their frames refused by the browser, since every
answer forbids framing by other sites. The user's own page still works."""

import os
import time

from lab.browser import HeadlessChromium
from lab.system import PYTHON, WholeSystem
from lab.scenario import start_server

ENGINE_ADDRESS = "198.19.1.1"
BROWSER_ADDRESS = "198.19.1.2"
ENGINE = f"http://{ENGINE_ADDRESS}:34522"
SITE = "http://evil.test:8080"

# The browser's own rule against pages reaching more private addresses
# (chromium's local network access checks) is off: other browsers and older
# ones have none, so what is shown is the engine's own refusal.
NO_LOCAL_NETWORK_RULE = ["--disable-features=LocalNetworkAccessChecks"]

# The other site's web server, on the browser computer's loopback.
SITE_SERVER = r"""
import functools, http.server, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 8080), functools.partial(Quiet, directory=sys.argv[1]))
print("listening", flush=True)
server.serve_forever()
"""

# One request after the other, so each answer is known before the next:
# the vector request, an attach, a detach, then the settings script.
ATTACK_PAGE = """<!DOCTYPE html><html><head><title>another site</title></head><body><script>
var engine = "%s";
function image(path) {
  return new Promise(function (done) {
    var i = new Image();
    i.onload = i.onerror = function () { done(); };
    i.src = engine + path;
    document.body.appendChild(i);
  });
}
function script(path) {
  return new Promise(function (done) {
    var s = document.createElement("script");
    s.onload = s.onerror = function () { done(); };
    s.src = engine + path;
    document.head.appendChild(s);
  });
}
async function attack() {
  await fetch(engine + "/api/v1/setvector?vector=EvilRoom", {mode: "no-cors"}).catch(function () {});
  await image("/connector/attach");
  await image("/connector/detach");
  await script("/connector/getconfig");
  window.stolen = typeof engine_settings === "undefined" ? null : engine_settings;
  window.attackDone = true;
}
attack();
</script></body></html>""" % ENGINE


# A vector name that is a script: shown as a page on the engine's own origin
# (the status API once answered as HTML), it attaches that page and sends a
# chat line in the user's name.
SCRIPT_VECTOR = ("Lobby<img src=x onerror=\"fetch('/connector/attach',{method:'POST'}).then(r=>r.text())"
                 ".then(s=>fetch('/connector/command',{method:'POST',body:new URLSearchParams("
                 "{sessionid:s,command:'ZUV_CLIENT_CHAT\\tpwned-by-xss'})}))\">")

# The other site frames the status API, and the engine's page nearly
# invisible over a decoy button, at the place of the engine page's Attach
# button (found on the engine's page itself, as an attacker would).
FRAMING_PAGE = """<!DOCTYPE html><html><head><title>win a prize</title><style>
body { margin: 0; }
#decoy { position: absolute; left: %(x)dpx; top: %(y)dpx; transform: translate(-50%%, -50%%); }
#engine { position: absolute; left: 0; top: 0; width: 800px; height: 600px; border: 0; opacity: 0.01;
          z-index: 2; }
#api { position: absolute; left: 0; top: 620px; width: 400px; height: 200px; }
</style></head><body>
<button id="decoy">Claim your prize</button>
<iframe id="engine" src="%(engine)s/"></iframe>
<iframe id="api" src="%(engine)s/api/v1/getstatus"></iframe>
</body></html>"""


# The frames in the page's own process (no site isolation), so the page's
# session sees every request of theirs and each frame's document.
ONE_PROCESS_FRAMES = ["--disable-site-isolation-trials",
                      "--disable-features=LocalNetworkAccessChecks,IsolateOrigins,site-per-process"]


def text_of(element_id):
    return f"(document.getElementById('{element_id}') || {{textContent: null}}).textContent"


def vector_lines(ws):
    return [e["text"] for e in ws.sylvane_lines() if e.get("transport") == "tcp" and
            e["text"].startswith("ZUV_VECTOR;")]


def wait_for(predicate, timeout=20.0):
    end = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < end
        time.sleep(0.1)


def browser_on_the_lan(tmp_path, engine, pages):
    """The user's computer on the engine's LAN (the engine's link to it gets
    an address of that LAN), with the other site's web server serving the
    files of tmp_path/site as http://evil.test:8080/<name>, starting with
    `pages` (name -> text). Returns its namespace."""
    web = engine.lan_computer("web", BROWSER_ADDRESS, ENGINE_ADDRESS)
    web.set_hosts({"evil.test": "127.0.0.1"})
    site = os.path.join(str(tmp_path), "site")
    os.makedirs(site)
    for name, text in pages.items():
        with open(os.path.join(site, name), "w") as f:
            f.write(text)
    start_server(web, [PYTHON, "-c", SITE_SERVER, site])
    return web


def test_a_page_of_another_site_reaches_nothing_by_the_lan_address(lab, tmp_path):
    with WholeSystem(lab, tmp_path, engines=1, consoles=(), accounts={"alice": "pw1"}) as ws:
        engine = ws.engines[0]
        web = browser_on_the_lan(tmp_path, engine, {"evil.htm": ATTACK_PAGE})

        engine.start(config=["zuvUsername=alice"])
        engine.login("alice", "pw1")
        ui = engine.ui

        with HeadlessChromium(web, tmp_path, NO_LOCAL_NETWORK_RULE) as browser:
            browser.navigate(SITE + "/evil.htm")
            browser.wait_for("window.attackDone === true")
            # As the engine answered them (the browser keeps an image or
            # script load's answer whose type does not fit from the page).
            statuses = browser.statuses()
            for path in ("/api/v1/setvector?vector=EvilRoom", "/connector/attach", "/connector/detach",
                         "/connector/getconfig"):
                assert statuses.get(ENGINE + path) == 403, (path, statuses, browser.responses())
            # The script tag got no settings object.
            assert browser.evaluate("window.stolen") is None

        # The datagram UI keeps the engine; no vector request went out.
        assert "ZUV_CLIENT_DETACH;" not in ui.quiet(2)
        assert not [line for line in vector_lines(ws) if "EvilRoom" in line]

        # The user's own page at the same address drives the engine.
        with HeadlessChromium(web, tmp_path) as user:
            user.navigate(ENGINE + "/")
            assert user.wait_for(text_of("updated"), lambda v: (v or "").startswith("updated ")), "no status"
            assert user.evaluate(text_of("username")) == "alice"
            user.evaluate("document.getElementById('attach').click()")
            assert user.wait_for(text_of("status"), lambda v: v not in ("not attached", "attaching")) == "attached"
            # The first attach of a web page since the start: nothing
            # attached before it.
            assert user.evaluate(text_of("session")) == "2"
            assert ui.expect("ZUV_CLIENT_DETACH") == "ZUV_CLIENT_DETACH;"

            user.evaluate("zuvCommand(['ZUV_CLIENT_VECTOR', 'UserRoom', ''])")
            wait_for(lambda: "ZUV_VECTOR;UserRoom;;" in vector_lines(ws))

            # The settings script, loaded by the engine's own page.
            user.evaluate("""window.settings = null;
                var s = document.createElement('script');
                s.onload = s.onerror = function () {
                  window.settings = typeof engine_settings === 'undefined' ? 'none' : engine_settings.zuvUsername;
                };
                s.src = '/connector/getconfig';
                document.head.appendChild(s);""")
            assert user.wait_for("window.settings") == "alice"

            user.evaluate("document.getElementById('detach').click()")
            assert user.wait_for(text_of("status"), lambda v: v != "attached") == "detached"
            answered, failed = user.responses()
            assert not [url for url, status in answered.items() if status == 403], answered
        assert engine.stop() == 0


def test_a_page_of_another_site_that_frames_the_engine_gets_nothing_done(lab, tmp_path):
    with WholeSystem(lab, tmp_path, engines=1, consoles=(), accounts={"alice": "pw1"}) as ws:
        engine = ws.engines[0]
        web = browser_on_the_lan(tmp_path, engine, {})
        engine.start(config=["zuvUsername=alice"])
        engine.login("alice", "pw1")
        engine.enter_vector(SCRIPT_VECTOR)
        ui = engine.ui

        # Where the engine's page shows its Attach button in a window of the
        # frame's size, once it shows the status (the long vector name moves
        # the button down).
        with HeadlessChromium(web, tmp_path) as probe:
            probe.set_viewport(800, 600)
            probe.navigate(ENGINE + "/")
            probe.wait_for(text_of("vector"), lambda v: v == SCRIPT_VECTOR)
            box = probe.wait_for("(function () { var b = document.getElementById('attach');"
                                 " var r = b && b.getBoundingClientRect();"
                                 " return r && r.width ? [r.left + r.width / 2, r.top + r.height / 2] : null; })()")
        x, y = int(box[0]), int(box[1])
        with open(os.path.join(str(tmp_path), "site", "frames.htm"), "w") as f:
            f.write(FRAMING_PAGE % {"x": x, "y": y, "engine": ENGINE})

        with HeadlessChromium(web, tmp_path, ONE_PROCESS_FRAMES) as browser:
            browser.set_viewport(1000, 900)
            browser.navigate(SITE + "/frames.htm")
            # The browser asked for both and got them ...
            wanted = (ENGINE + "/", ENGINE + "/api/v1/getstatus")
            answered = {}
            end = time.monotonic() + 20
            while time.monotonic() < end and not all(u in answered for u in wanted):
                time.sleep(0.2)
                answered, _ = browser.responses()
            assert [answered.get(u) for u in wanted] == [200, 200], answered
            # ... time for a script of theirs to run, then the user clicks the
            # decoy ...
            time.sleep(2)
            browser.click(x, y)
            time.sleep(2)
            # ... but it shows neither: no frame holds an engine's page (its
            # script, style sheet and polls, the vector's image and fetches
            # were never asked for).
            urls = browser.frame_urls()
            assert len(urls) == 2 and not [u for u in urls if u.startswith(ENGINE)], urls
            assert [u for u in browser.requested() if u.startswith(ENGINE)] == list(wanted), browser.requested()

        # The datagram UI keeps the engine; nothing was said in the user's
        # name.
        assert "ZUV_CLIENT_DETACH;" not in ui.quiet(2)
        assert not [e for e in ws.sylvane_lines() if e.get("text", "").startswith("ZUV_CHAT;")], ws.sylvane_lines()

        # The user's own page at the LAN address shows the vector's name as
        # text, and a click on its button attaches it.
        with HeadlessChromium(web, tmp_path) as user:
            user.set_viewport(800, 600)
            user.navigate(ENGINE + "/")
            assert user.wait_for(text_of("vector"), lambda v: v == SCRIPT_VECTOR) == SCRIPT_VECTOR
            user.click(x, y)
            assert user.wait_for(text_of("status"), lambda v: v not in ("not attached", "attaching")) == "attached"
            assert ui.expect("ZUV_CLIENT_DETACH") == "ZUV_CLIENT_DETACH;"
        assert engine.stop() == 0
