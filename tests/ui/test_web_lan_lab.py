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
script and detaches."""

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


def test_a_page_of_another_site_reaches_nothing_by_the_lan_address(lab, tmp_path):
    with WholeSystem(lab, tmp_path, engines=1, consoles=(), accounts={"alice": "pw1"}) as ws:
        engine = ws.engines[0]
        # The user's computer on the engine's LAN; the engine's link to it
        # has an address of that LAN.
        web = lab.namespace("web")
        lab.veth(web, "eth0", engine.lan, "cw", addr_a=f"{BROWSER_ADDRESS}/24")
        web.disable_ipv6("eth0")
        engine.lan.disable_ipv6("cw")
        engine.lan.ip("link", "set", "cw", "master", "br0")
        engine.ns.ip("addr", "add", f"{ENGINE_ADDRESS}/24", "dev", "eth0")
        web.set_hosts({"evil.test": "127.0.0.1"})
        site = os.path.join(str(tmp_path), "site")
        os.makedirs(site)
        with open(os.path.join(site, "evil.htm"), "w") as f:
            f.write(ATTACK_PAGE)
        start_server(web, [PYTHON, "-c", SITE_SERVER, site])

        engine.start(config=["zuvUsername=alice"])
        engine.login("alice", "pw1")
        ui = engine.ui

        with HeadlessChromium(web, tmp_path, NO_LOCAL_NETWORK_RULE) as browser:
            browser.navigate(SITE + "/evil.htm")
            browser.wait_for("window.attackDone === true")
            answered, failed = browser.responses()
            for path in ("/api/v1/setvector?vector=EvilRoom", "/connector/attach", "/connector/detach",
                         "/connector/getconfig"):
                assert answered.get(ENGINE + path) == 403, (path, answered, failed)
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
