"""Headless Debian chromium inside a lab namespace, driven over the DevTools
protocol on a pipe (--remote-debugging-pipe: JSON messages ended by a NUL
byte, commands on the browser's fd 3, answers and events on its fd 4), so no
port and no extra client library is needed.

    with HeadlessChromium(ns, tmp_path) as browser:
        browser.navigate("http://127.0.0.1:34522/")
        assert browser.wait_for("document.getElementById('status').textContent") == "attached"
"""

import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import tempfile
import time

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"

# Nothing but the page under test: no sandbox (we are root), no GPU, no
# background traffic of the browser's own.
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-default-apps", "--disable-extensions", "--mute-audio"]


class BrowserError(AssertionError):
    pass


class HeadlessChromium:
    def __init__(self, ns, workdir, extra_flags=()):
        self.ns = ns
        self.extra_flags = list(extra_flags)
        self.profile = tempfile.mkdtemp(prefix="chromium-", dir=str(workdir))
        self._buffer = b""
        self._next_id = 0
        self._events = []
        self.session = None
        self.proc = None

    def __enter__(self):
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()

        def wire_pipes():
            # Move both ends clear of 3 and 4 first: either may be one of them.
            a = fcntl.fcntl(to_browser_r, fcntl.F_DUPFD, 10)
            b = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD, 10)
            os.dup2(a, 3)
            os.dup2(b, 4)

        argv = [CHROMIUM, *FLAGS, *self.extra_flags, f"--user-data-dir={self.profile}", "--remote-debugging-pipe",
                "about:blank"]
        self.proc = self.ns.popen(argv, pass_fds=(3, 4), preexec_fn=wire_pipes, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        targets = self.call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.call("Target.attachToTarget", {"targetId": page["targetId"], "flatten": True})["sessionId"]
        self.call("Page.enable", session=self.session)
        self.call("Runtime.enable", session=self.session)
        self.call("Network.enable", session=self.session)
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        if self.proc and self.proc.poll() is None:
            try:
                self._send("Browser.close")
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                pass
        for fd in (getattr(self, "_to_browser", None), getattr(self, "_from_browser", None)):
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self._to_browser = self._from_browser = None
        shutil.rmtree(self.profile, ignore_errors=True)

    # ---- the protocol ----------------------------------------------------

    def _send(self, method, params=None, session=None):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        return self._next_id

    def _read_message(self, timeout):
        end = time.monotonic() + timeout
        while b"\0" not in self._buffer:
            left = end - time.monotonic()
            if left <= 0:
                raise BrowserError("no answer from chromium")
            ready, _, _ = select.select([self._from_browser], [], [], left)
            if ready:
                chunk = os.read(self._from_browser, 1 << 16)
                if not chunk:
                    raise BrowserError(f"chromium ended ({self.proc.poll()})")
                self._buffer += chunk
        raw, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(raw)

    def call(self, method, params=None, session=None, timeout=30):
        """Sends a command and returns its result (events meanwhile are kept)."""
        wanted = self._send(method, params, session)
        while True:
            message = self._read_message(timeout)
            if message.get("id") == wanted:
                if "error" in message:
                    raise BrowserError(f"{method}: {message['error']}")
                return message.get("result", {})
            self._events.append(message)

    # ---- the page --------------------------------------------------------

    def navigate(self, url):
        result = self.call("Page.navigate", {"url": url}, session=self.session)
        if result.get("errorText"):
            raise BrowserError(f"navigation to {url} failed: {result['errorText']}")

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page."""
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True},
                           session=self.session)
        if "exceptionDetails" in result:
            raise BrowserError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, predicate=bool, timeout=20.0):
        """Evaluates `expression` until `predicate` holds for its value, which
        is returned; raises with the last value on timeout."""
        end = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if predicate(value):
                return value
            if time.monotonic() > end:
                raise BrowserError(f"{expression} stayed {value!r}")
            time.sleep(0.1)

    def click(self, x, y):
        """A real left click at (x, y) of the page's window (CSS pixels), as
        the user's mouse makes it: it goes to whatever is on top there, a
        frame of another origin included."""
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            params = {"type": kind, "x": x, "y": y}
            if kind != "mouseMoved":
                params.update(button="left", clickCount=1)
            self.call("Input.dispatchMouseEvent", params, session=self.session)

    def frame_urls(self):
        """The URL of every frame below the page (a frame the browser refused
        to show holds its error page instead of the URL it was given)."""
        tree = self.call("Page.getFrameTree", session=self.session)["frameTree"]
        urls, pending = [], list(tree.get("childFrames", []))
        while pending:
            node = pending.pop()
            urls.append(node["frame"]["url"])
            pending.extend(node.get("childFrames", []))
        return urls

    def set_viewport(self, width, height):
        """The size of the page's window in CSS pixels (headless chromium
        starts with 800x600)."""
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False}, session=self.session)

    def screenshot(self, path):
        """Saves what the page shows (the whole page, also below the window)
        as a PNG file."""
        shot = self.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True},
                         session=self.session)
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        return path

    def console_messages(self):
        """Console output of the page so far (Runtime.consoleAPICalled)."""
        out = []
        for m in self._events:
            if m.get("method") == "Runtime.consoleAPICalled":
                out.append(" ".join(str(a.get("value")) for a in m["params"].get("args", [])))
        return out

    def navigate_served(self, url, body, content_type="text/html; charset=utf-8"):
        """Loads `url` with `body` as its document, answered by the driver
        instead of any server. The page has the origin of `url`, as if the
        host named there had served it (the way a page of a DNS-rebinding
        site first comes from that site's own server); its later requests go
        to the network as usual."""
        self.call("Fetch.enable", {"patterns": [{"urlPattern": url, "requestStage": "Request"}]},
                  session=self.session)
        wanted = self._send("Page.navigate", {"url": url}, session=self.session)
        headers = [{"name": "Content-Type", "value": content_type}]
        while True:
            message = self._read_message(30)
            if message.get("method") == "Fetch.requestPaused":
                params = message["params"]
                self._send("Fetch.fulfillRequest", {"requestId": params["requestId"], "responseCode": 200,
                                                    "responseHeaders": headers,
                                                    "body": base64.b64encode(body.encode()).decode()},
                           session=self.session)
            elif message.get("id") == wanted:
                if "error" in message or message.get("result", {}).get("errorText"):
                    raise BrowserError(f"navigation to {url} failed: {message}")
                break
            elif "id" not in message:
                self._events.append(message)
        self.call("Fetch.disable", session=self.session)

    def requested(self):
        """The URL of every request the pages made so far, in order."""
        self.call("Browser.getVersion")  # takes the events that have arrived
        return [m["params"]["request"]["url"] for m in self._events
                if m.get("method") == "Network.requestWillBeSent"]

    def statuses(self):
        """{url: status} of every answer as it came off the wire
        (Network.responseReceivedExtraInfo), also of one the browser then kept
        from the page (an image or script whose type it may not take)."""
        self.call("Browser.getVersion")  # takes the events that have arrived
        urls = {}
        for m in self._events:
            if m.get("method") == "Network.requestWillBeSent":
                urls[m["params"]["requestId"]] = m["params"]["request"]["url"]
        statuses = {}
        for m in self._events:
            if m.get("method") == "Network.responseReceivedExtraInfo":
                params = m["params"]
                url = urls.get(params["requestId"])
                if url is not None and "statusCode" in params:
                    statuses[url] = params["statusCode"]
        return statuses

    def responses(self):
        """{url: status} of every answer the pages received so far, and
        {url: reason} of every request that got none (Network events)."""
        self.call("Browser.getVersion")  # takes the events that have arrived
        urls = {}
        for m in self._events:
            if m.get("method") == "Network.requestWillBeSent":
                urls[m["params"]["requestId"]] = m["params"]["request"]["url"]
        answered, failed = {}, {}
        for m in self._events:
            params = m.get("params", {})
            if m.get("method") == "Network.responseReceived":
                answered[params["response"]["url"]] = params["response"]["status"]
            elif m.get("method") == "Network.loadingFailed":
                url = urls.get(params["requestId"], params["requestId"])
                failed[url] = params.get("blockedReason") or params.get("corsErrorStatus") or params.get("errorText")
        return answered, failed
