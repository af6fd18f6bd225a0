#!/usr/bin/python3
"""The engine doing its job, on one machine, for a person to watch:
scripts/demo.sh runs this (after installing and building), and so does the
test suite with --check.

    ZUV_BINARY_DIR=build/release /usr/bin/python3 tests/lab/demo.py [--check]

In network namespaces (tests/lab/system.py's WholeSystem) it starts the fake
vendor web host and the fake Sylvane servers, two engines with their own
configuration folders, and on each engine's LAN one console of each of three
families (Xbox One, Playstation 4, Switch). Each engine is driven by a
datagram UI client whose events are printed; both log in and enter the vector
"Demo". The consoles then ask their engine for an address (busybox udhcpc)
and play a system-link game with the console of their family on the other
LAN (tests/fakes/console_link.py): broadcasts and unicasts at a steady small
rate, each unicast echoed back for the round trip.

One status line a second: leases granted, each engine's vector peers, frames
received each way since the last line and in all, frames missing (sequence
numbers checked at the receiving console) and the console-to-console round
trip. Both engines' web UIs are forwarded to 127.0.0.1 of this machine
(--web-port and the next port; the addresses are printed once the engines
run, and again once both are in the vector), so one browser shows both homes
side by side:
the page shows its engine's state, refreshed every second without attaching,
and its "Attach" button makes it the engine's UI (events as they come, and a
chat box). The demo's own UI client then gives way and attaches again once
the page detaches.

Ctrl-C (or SIGTERM) stops everything and removes every namespace; so does any
failure, an engine that ends among them (noticed as soon as its process has
ended, and named with its last output). The terminal shows no secret: the
session keys and passwords in the UI events are replaced by "(hidden)".

With --check it runs the game for --seconds, then stops. Before the game it
loads both pages in headless chromium (in a namespace of its own that holds
only loopback, through forwarders like those on this machine), checks that
each shows its user and vector without taking the engine from the demo's UI
client, attaches both, and stops each engine in turn for a moment (SIGSTOP):
its page must say within 3 s that the engine does not answer, and be live
again once it goes on. After the game it checks that each page listed the
other home's consoles as they appeared (the engine tells its UI of each
once, when its first frame arrives: so the pages attach before the game),
that a chat line typed on each page shows on the other, that the lines of
CHAT_CASES typed on bob's page arrive exactly on alice's page or are refused
on bob's page with a visible reason (and never sent), saves a screenshot of
each into the output folder (--out, printed at the start), detaches alice's
page with its button and reloads bob's, which must give its engine back at
once. It exits 0 only when every console got its lease, traffic crossed
both ways with nothing lost and the pages did their part.
"""

import argparse
import contextlib
import json
import math
import os
import signal
import statistics
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from lab.browser import BrowserError, HeadlessChromium  # noqa: E402
from lab.engine import program  # noqa: E402
from lab.netns import Lab  # noqa: E402
from lab.system import VECTOR_HOLD_OFF, WEB_PORT, WholeSystem, console_pattern  # noqa: E402

ACCOUNTS = {"alice": "alice-pw", "bob": "bob-pw"}
VECTOR = "Demo"
# Xbox One, Playstation 4 and Switch on each LAN.
FAMILY_CODES = (3, 8, 10)
# How soon after its engine stopped a page must say that the engine does not
# answer (seconds).
NOT_ANSWERING_WITHIN = 3.0


def last_answer_shown(note, tooltip, stopped):
    """The "HH:MM:SS" of "no answer since HH:MM:SS" that the page's note and
    its badge's tooltip both give, when it is the time of the engine's last
    answer: at most 3 s before `stopped` (when it stopped answering, seconds
    since the epoch; the page asks once a second), not the later moment the
    badge turned. None otherwise."""
    prefix = "no answer since "
    if not tooltip.startswith(prefix) or not note.startswith(tooltip + ";"):
        return None
    try:
        shown = time.strptime(tooltip[len(prefix):], "%H:%M:%S")
    except ValueError:
        return None
    at = time.localtime(stopped)
    before = ((at.tm_hour - shown.tm_hour) * 3600 + (at.tm_min - shown.tm_min) * 60 + at.tm_sec - shown.tm_sec) % 86400
    return tooltip[len(prefix):] if before <= 3 else None

# Chat lines typed on bob's page, and what becomes of each: None, it arrives
# on alice's page exactly as typed (blanks around it trimmed); otherwise bob's
# page refuses it before sending and shows a reason that holds this text.
# The demo's Sylvane sessions are not UTF-8: the engine carries ASCII only
# on them, and ';' ends a field of every Sylvane message.
CHAT_CASES = [
    ("hello from bob's page, 123!", None),
    ("  blanks around are trimmed  ", None),
    ("100% = 50%+50% <b>/</b> & a=b?c #1", None),
    ("quotes \"double\" 'single', a back\\slash and ~^`|{}[]", None),
    ("accents ünïcödé", "“ü” can't be sent"),
    ("check ✓ mark", "“✓” can't be sent"),
    ("pad 🎮 emoji", "“🎮” can't be sent"),
    ("semi; colon", "A “;” can't be sent"),
    ("tab\there", "Tabs and other control characters can't be sent"),
    ("see FILE: notes", "Lines that contain “file:” are not sent"),
]

# UI event fields that hold secrets: never printed.
SECRET_FIELDS = {"ZUV_CLIENT_SESSION_KEY": (1,), "ZUV_CLIENT_NOT_LOGGED_IN": (2,)}


class Stop(Exception):
    """SIGTERM or SIGHUP: leave like Ctrl-C."""


class PageProblem(Exception):
    """A page in the browser did not show what the check expects."""


class EngineEnded(Exception):
    """An engine of the demo ended while the demo ran."""


def hide_secrets(line):
    """A UI event line as the demo shows it: secret fields replaced."""
    fields = line.split(";")
    for i in SECRET_FIELDS.get(fields[0], ()):
        if i < len(fields) and fields[i]:
            fields[i] = "(hidden)"
    return ";".join(fields)


def signal_name(code):
    try:
        return signal.Signals(-code).name
    except ValueError:
        return f"signal {-code}"


def text_of(element_id):
    """The expression for an element's text in the page (null while there is
    no such element)."""
    return f"(document.getElementById('{element_id}') || {{textContent: null}}).textContent"


# The raw event lines of a page's event list (each row keeps its line).
EVENT_LINES = "Array.from(document.querySelectorAll('#events li[data-line]')).map(e => e.dataset.line)"


def say(text=""):
    print(text, flush=True)


class Demo:
    def __init__(self, lab, workdir, opts):
        self.lab = lab
        self.workdir = workdir
        self.opts = opts
        patterns = [console_pattern(code, j) for j, code in enumerate(FAMILY_CODES, start=1)]
        self.ws = WholeSystem(lab, workdir, consoles=patterns, accounts=ACCOUNTS)
        self.engines = []
        self.consoles = []
        self.forwarders = []       # each engine's web UI on this machine's 127.0.0.1
        self.page_forwarders = []  # the same for the browser of --check, in its own namespace
        self.page_stack = contextlib.ExitStack()
        self.pages = []            # with --check, each engine's page in headless chromium
        self.page_problems = []
        self.shots_taken = set()
        self.ui_away = {}          # engine index -> when its UI client next asks to attach again
        self.printed = {}
        self.pings_shown = set()
        self.leased = []
        self.lease_failed = []
        self.lock = threading.Lock()
        self.reports = {}        # console name -> its latest report
        self.rtt = []            # round trips (us) since the last status line
        self.all_rtt = []
        self.peers = {}          # engine index -> set of vector peers
        self.replaying = {}      # engine index -> the peers its state replay named so far
        self.last_totals = None
        self.last_tick = 0       # the seconds of the last status line
        self.running = False     # an engine that ends now stops the demo

    # -- output ---------------------------------------------------------------

    def pump_output(self):
        """Prints what the engines and their UIs said since the last call, and
        takes the consoles' reports. While the demo runs, an engine that has
        ended stops it (EngineEnded)."""
        for e in self.engines:
            while e.proc.next_line(0) is not None:
                pass
            self._print_new(("engine", e.index), e.proc.lines, f"[engine {e.index}] ")
            if e.ui:
                while e.ui.recv(0) is not None:
                    pass
                new = self._print_new(("ui", e.index), e.ui.events, f"[ui {e.index}]     < ")
                for event in new:
                    self._track_peers(e.index, event)
                self._watch_attachment(e, new)
        for c in self.consoles:
            if c.link is None:
                continue
            while True:
                line = c.link.next_line(0)
                if line is None:
                    break
                self._take_report(c, line)
        if self.running:
            self.check_engines()

    def check_engines(self):
        """An engine that ended stops the demo: the other engine's home has
        nobody to play with, and the status line would go on showing what
        the UI clients last heard."""
        for e in self.engines:
            code = e.proc.proc.poll()
            if code is None:
                continue
            self.running = False
            how = f"killed by {signal_name(code)}" if code < 0 else f"exit status {code}"
            last = [line for line in e.proc.lines if line.strip() and not line.startswith("Connect to: ")][-8:]
            said = "\n".join(f"  [engine {e.index}] {line}" for line in last) if last else "  (nothing)"
            raise EngineEnded(f"engine {e.index} ({list(ACCOUNTS)[e.index - 1]}'s home) ended ({how}); its last"
                              f" output:\n{said}")

    def _print_new(self, key, lines, prefix):
        start = self.printed.get(key, 0)
        new = lines[start:]
        self.printed[key] = len(lines)
        if not self.opts.quiet:
            for line in new:
                # The answers to the UI client's attach tries while a web
                # page holds the engine (see _watch_attachment), and the
                # end mark of its state replay.
                if line == "ZUV_CLIENT_ENGINE_IN_USE;" or line.startswith("ZUV_CLIENT_METRICS;"):
                    continue
                # The engine names its web UI's address inside its own
                # namespace; the demo prints the one for this machine.
                if line.startswith("Connect to: "):
                    continue
                line = hide_secrets(line)
                # The engines' ping results come every second or so: the
                # first one of each engine is shown.
                if line.startswith("ZUV_CLIENT_ARENA_PING;"):
                    if key in self.pings_shown:
                        continue
                    self.pings_shown.add(key)
                    line += "   (further pings not shown)"
                say(prefix + line)
        return new

    def _track_peers(self, index, event):
        """The vector peers each engine's UI client heard of. While a state
        replay comes in, the peers it names are gathered apart and take the
        place of the old ones once it is complete (the answer to the
        metrics request sent after it), so the status line never shows a
        half-replayed count."""
        fields = event.split(";")
        if index in self.replaying and fields[0] == "ZUV_CLIENT_METRICS":
            self.peers[index] = self.replaying.pop(index)
            return
        peers = self.replaying[index] if index in self.replaying else self.peers.setdefault(index, set())
        if fields[0] == "ZUV_CLIENT_JOINS_VECTOR" and len(fields) > 1:
            peers.add(fields[1])
        elif fields[0] == "ZUV_CLIENT_LEAVES_VECTOR" and len(fields) > 1:
            peers.discard(fields[1])
        elif fields[0] == "ZUV_CLIENT_VECTOR" and len(fields) > 1 and fields[1] != VECTOR:
            peers.clear()

    def _watch_attachment(self, e, events):
        """The engine has one UI at a time: when a web page attaches, the
        demo's UI client is told ZUV_CLIENT_DETACH. It then asks to attach
        again once a second, which the engine refuses (ZUV_CLIENT_ENGINE_IN_USE)
        until the page detaches (or stops polling); once attached again it has
        the engine replay its state, which rebuilds the peers it tracks."""
        for event in events:
            if event == "ZUV_CLIENT_DETACH;" and e.index not in self.ui_away:
                self.ui_away[e.index] = time.monotonic() + 1
                say(f"[ui {e.index}]       another UI (a web page?) took engine {e.index} over; this client attaches"
                    " again once the engine is free")
            elif event == "ZUV_CLIENT_ATTACH;" and e.index in self.ui_away:
                del self.ui_away[e.index]
                self.replaying[e.index] = set()
                say(f"[ui {e.index}]       attached to engine {e.index} again; it replays its state")
                e.command("ZUV_CLIENT_GETSTATE")
                # Answered after the whole replay: its end.
                e.command("ZUV_CLIENT_GET_METRICS")
        retry = self.ui_away.get(e.index)
        if retry is not None and time.monotonic() >= retry:
            self.ui_away[e.index] = time.monotonic() + 1
            e.command("ZUV_CLIENT_ATTACH")

    def _take_report(self, console, line):
        try:
            report = json.loads(line).get("report")
        except ValueError:
            return
        if report:
            self.reports[console.name] = report
            self.rtt += report["rtt_us"]
            self.all_rtt += report["rtt_us"]

    # -- the state of the game --------------------------------------------------

    def lan_of(self, name):
        return int(name[1:name.index("c")])

    def last_sent(self, sender, kind, receiver):
        """The last sequence number `sender` reported sending of `kind` ("b"
        to everyone, "u" to `receiver`); -1 when none."""
        last_seq = self.reports.get(sender, {}).get("last_seq", {})
        if kind == "b":
            return last_seq.get("b", -1)
        return last_seq.get("u", {}).get(receiver, -1)

    def totals(self, drained=False):
        """Frames received (distinct) each way, frames missing between the
        first and the last sequence number each receiver saw, echoes lost.
        Once every console has stopped sending and the last frames had time
        to arrive (`drained`), the frames after the last one received count
        as missing too."""
        crossed = {(1, 2): 0, (2, 1): 0}
        missing = 0
        echo_lost = 0
        for receiver, report in self.reports.items():
            echo_lost += report["echo_lost"]
            for sender, kinds in report["rx"].items():
                for kind, (first, last, count, _dups) in kinds.items():
                    if count:
                        missing += last - first + 1 - count
                        if drained:
                            missing += max(0, self.last_sent(sender, kind, receiver) - last)
                        way = (self.lan_of(sender), self.lan_of(receiver))
                        if way in crossed:
                            crossed[way] += count
        return crossed, missing, echo_lost

    def status_line(self, elapsed, drained=False):
        """The status line for `elapsed` seconds since the start; each line
        names a later second than the one before."""
        seconds = max(int(elapsed), self.last_tick + 1)
        self.last_tick = seconds
        crossed, missing, echo_lost = self.totals(drained)
        last = self.last_totals or {(1, 2): 0, (2, 1): 0}
        self.last_totals = crossed
        ab, ba = crossed[(1, 2)], crossed[(2, 1)]
        peers = "/".join(str(len(self.peers.get(e.index, ()))) for e in self.engines)
        if self.rtt:
            rtt = f"rtt {statistics.median(self.rtt) / 1000:.2f} ms (max {max(self.rtt) / 1000:.2f})"
        else:
            rtt = "rtt -"
        self.rtt = []
        return (f"[{seconds:5d} s] leases {len(self.leased)}/{len(self.consoles)} | peers {peers} | "
                f"1->2 {ab - last[(1, 2)]:4}/s ({ab:,}) | 2->1 {ba - last[(2, 1)]:4}/s ({ba:,}) | "
                f"lost {missing + echo_lost} | {rtt}")

    # -- steps ------------------------------------------------------------------

    def wait(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.pump_output()
            time.sleep(min(0.1, max(0, end - time.monotonic())))

    def wait_for(self, predicate, timeout, failure):
        end = time.monotonic() + timeout
        while True:
            self.pump_output()
            if predicate():
                return
            if time.monotonic() > end:
                raise RuntimeError(failure)
            time.sleep(0.05)

    def start(self):
        say(f"engine binary: {program('zuvengine')}")
        say("starting the fake vendor web host and the fake Sylvane servers (namespace wan) ...")
        self.ws.__enter__()
        self.consoles = [c for e in self.ws.engines for c in e.consoles]
        for e in self.ws.engines:
            say(f"engine {e.index}: namespace {e.ns.name}, configuration folder {e.config_dir}, consoles "
                + ", ".join(f"{c.name} {c.family.name} {c.mac}" for c in e.consoles))
        for e in self.ws.engines:
            e.start(config=self.ws.dhcp_config())
            self.engines.append(e)
            say(f"engine {e.index} started (process {e.pid})")
            self.pump_output()
        self.running = True
        self.start_web()
        for e, user in zip(self.engines, ACCOUNTS):
            say(f"engine {e.index}: logging in as {user}")
            e.login(user, ACCOUNTS[user])
            self.pump_output()
        for e in self.engines:
            e.enter_vector(VECTOR)
            self.pump_output()
        for e, other in zip(self.engines, reversed(list(ACCOUNTS))):
            self.wait_for(lambda: other in self.peers.get(e.index, ()), 30,
                          f"engine {e.index} did not see {other} join the vector")
        self.say_web_again()
        if self.opts.check:
            self.open_pages()
        self.wait(VECTOR_HOLD_OFF)

    def start_web(self):
        """Forwards each engine's web UI (its own 127.0.0.1:WEB_PORT) to
        127.0.0.1 of this machine: --web-port for engine 1, the next port for
        engine 2, any free port when one is taken (always with --check)."""
        for e in self.engines:
            port = 0 if self.opts.check else self.opts.web_port + e.index - 1
            try:
                self.forwarders.append(e.forward_web(port))
            except OSError:
                self.forwarders.append(e.forward_web(0))
        for e, user, url in zip(self.engines, ACCOUNTS, self.web_urls()):
            say(f"engine {e.index}'s web UI ({user}'s home): {url}")
        say("  open both in a browser on this machine: each page shows its engine's state live; its Attach button"
            " makes it the engine's UI (events, chat)")

    def say_web_again(self):
        """The web UI addresses once more, set apart, when both homes are in
        the vector: the first ones have scrolled away among the engines'
        lines by then."""
        say("")
        say(f'both homes are in the vector "{VECTOR}"; their web UIs in a browser on this machine:')
        for user, url in zip(ACCOUNTS, self.web_urls()):
            home = f"{user}'s home"
            say(f"  {home:12} {url}")
        say("")

    def web_urls(self):
        return [f"http://{host}:{port}/" for host, port in (f.address for f in self.forwarders)]

    def web_answers(self, url):
        try:
            with urllib.request.urlopen(url, timeout=10) as r:
                return r.status
        except OSError as error:
            return str(error)

    def open_pages(self):
        """--check, before the game: both homes in headless chromium. The
        browser runs in a namespace of its own that holds only loopback, so
        it reaches nothing but the pages: forwarders there, on the same ports
        as on this machine, lead to the engines, and the pages are opened at
        the same addresses. Each page first only watches, then attaches, so
        the game's events reach it as they come."""
        try:
            web = self.lab.namespace("web")
            for e, fwd in zip(self.engines, self.forwarders):
                self.page_forwarders.append(e.forward_web(fwd.address[1], listen_netns=web))
            for _ in self.engines:
                self.pages.append(self.page_stack.enter_context(HeadlessChromium(web, self.workdir)))
            self._watch_and_attach()
        except (PageProblem, BrowserError, OSError) as error:
            say(f"[browser] {error}")
            self.page_problems.append(f"web page: {error}")

    def check_web(self):
        """--check, after the game: problems of the web UIs. The forwarders
        on this machine answer the page; both pages did their part."""
        problems = []
        for e, url in zip(self.engines, self.web_urls()):
            web = self.web_answers(url)
            if web != 200:
                problems.append(f"engine {e.index}'s web UI through the forwarder: {web}")
        problems += self.page_problems
        if self.pages and not self.page_problems:
            try:
                self._chat_and_detach()
            except (PageProblem, BrowserError, OSError) as error:
                problems.append(f"web page: {error}")
        self.close_pages()
        return problems

    def close_pages(self):
        # Whatever went wrong, the pages as they were show it.
        for page, shot in zip(self.pages, self.shots()):
            if shot not in self.shots_taken:
                try:
                    page.screenshot(shot)
                except (BrowserError, OSError) as error:
                    say(f"[browser] no screenshot {shot}: {error}")
        self.pages = []
        self.page_stack.close()

    def shots(self):
        return [os.path.join(self.opts.out, f"home{e.index}.png") for e in self.engines]

    def wait_page(self, page, expression, predicate, failure, timeout=20.0):
        """Evaluates `expression` in the page until `predicate` holds for its
        value (returned), going on with the demo's output meanwhile."""
        end = time.monotonic() + timeout
        while True:
            self.pump_output()
            value = page.evaluate(expression)
            if predicate(value):
                return value
            if time.monotonic() > end:
                raise PageProblem(f"{failure} (it shows {value!r})")
            time.sleep(0.1)

    def _watch_and_attach(self):
        users, urls = list(ACCOUNTS), self.web_urls()
        # Watching: each page shows its engine's state without attaching.
        seen = [len(e.ui.events) for e in self.engines]
        for page, url, user in zip(self.pages, urls, users):
            page.set_viewport(1100, 780)
            page.navigate(url)
            self.wait_page(page, text_of("username"), lambda v, u=user: v == u, f"{url} does not show the user {user}")
            self.wait_page(page, text_of("vector"), lambda v: v == VECTOR, f"{url} does not show the vector {VECTOR}")
            consoles = page.evaluate("document.querySelectorAll('#consoles li:not(.empty)').length")
            say(f"[browser] {url} shows user {user}, vector {VECTOR} and {consoles} consoles, refreshed every second")
        self.wait(2.0)
        for e, n in zip(self.engines, seen):
            if "ZUV_CLIENT_DETACH;" in e.ui.events[n:]:
                raise PageProblem(f"looking at engine {e.index}'s page took the engine from its UI client")

        # Attaching: the pages become the engines' UIs, the demo's clients give way.
        for page in self.pages:
            page.evaluate("document.getElementById('attach').click()")
        for page, url in zip(self.pages, urls):
            self.wait_page(page, text_of("status"), lambda v: v == "attached", f"{url} did not attach")
        end = time.monotonic() + 10
        while not all(e.index in self.ui_away for e in self.engines):
            if time.monotonic() > end:
                raise PageProblem("the demo's UI clients were not told that the pages took over")
            self.wait(0.1)
        say("[browser] both pages attached: the game's events go to them")
        for e, page, url in zip(self.engines, self.pages, urls):
            self._stopped_engine(e, page, url)

    def _stopped_engine(self, e, page, url):
        """Engine `e` stops (SIGSTOP) for a moment: its page must say within
        NOT_ANSWERING_WITHIN seconds that the engine does not answer, its
        pills and chat box with it, and be live again once the engine goes
        on (SIGCONT)."""
        shown = ("[document.getElementById('live').textContent, document.getElementById('status').textContent,"
                 " document.getElementById('server-state').textContent,"
                 " document.getElementById('chat-text').disabled]")
        os.kill(e.pid, signal.SIGSTOP)
        stopped = time.time()
        try:
            self.wait_page(page, text_of("live"), lambda v: v == "engine not answering",
                           f"{url} does not say that the stopped engine {e.index} is not answering", timeout=10)
            # When the badge changed, by the page's clock (this machine's).
            took = int(page.evaluate("document.getElementById('live').dataset.since")) / 1000 - stopped
            state = page.evaluate(shown)
            note, tooltip = page.evaluate("[document.getElementById('updated').textContent,"
                                          " document.getElementById('live').title]")
        finally:
            os.kill(e.pid, signal.SIGCONT)
        resumed = time.monotonic()
        if took > NOT_ANSWERING_WITHIN:
            raise PageProblem(f"{url} took {took:.1f} s to say that the stopped engine {e.index} is not answering")
        if state != ["engine not answering", "engine not answering", "unknown", True]:
            raise PageProblem(f"{url} with engine {e.index} stopped shows {state!r}: badge, attached pill, server"
                              " pill and chat box should follow")
        last = last_answer_shown(note, tooltip, stopped)
        if last is None:
            raise PageProblem(f"{url} with engine {e.index} stopped does not give the time of its last answer"
                              f" (it says {note!r}, its badge {tooltip!r})")
        self.wait_page(page, shown, lambda v: v == ["live", "attached", "connected", False],
                       f"{url} is not live again after engine {e.index} went on")
        say(f"[browser] engine {e.index} stopped (SIGSTOP): {url} said \"engine not answering\" after {took:.1f} s"
            f" (no answer since {last}), its pills and chat box with it; live again"
            f" {time.monotonic() - resumed:.1f} s after SIGCONT")

    def _chat_and_detach(self):
        pages, users, urls = self.pages, list(ACCOUNTS), self.web_urls()
        # Each page listed the other home's consoles as the game brought them.
        for page, url, e, other in zip(pages, urls, self.engines, reversed(self.engines)):
            peer = users[other.index - 1]
            want = {f"ZUV_CLIENT_REMOTE_ARENA_DEVICE;{peer};{c.mac.replace(':', '').upper()};" for c in other.consoles}
            self.wait_page(page, EVENT_LINES, lambda v, w=want: w <= set(v),
                           f"{url} did not list the consoles at {peer}'s home")
            say(f"[browser] {url} listed the {len(want)} consoles at {peer}'s home as they appeared")
        # A chat line from each page reaches the other one.
        for i, (sender, receiver) in enumerate(((0, 1), (1, 0))):
            text = f"hello from {users[sender]}'s page" if i == 0 else f"hi {users[receiver]}, {users[sender]} here"
            pages[sender].evaluate("(() => { document.getElementById('chat-text').value = " + json.dumps(text)
                                   + "; document.getElementById('chat').requestSubmit(); })()")
            line = f"ZUV_CLIENT_CHAT;{VECTOR};{users[sender]};{text};"
            self.wait_page(pages[receiver], EVENT_LINES, lambda v, want=line: want in v,
                           f"{urls[receiver]} did not show the chat line {text!r} of {urls[sender]}")
            say(f"[browser] {users[sender]}'s page sent {text!r}; {users[receiver]}'s page shows it")
        self._chat_cases()
        # The vector peer's pings are in each list too.
        for page, url in zip(pages, urls):
            self.wait_page(page, "document.querySelectorAll('#events li.ping').length", lambda n: n > 0,
                           f"{url} lists no ping of its vector peer")
        # No secret in what the pages show or keep.
        for page, url in zip(pages, urls):
            kept = page.evaluate("Array.from(document.querySelectorAll('#events li')).map(e => [e.title,"
                                 " e.dataset.line || '', e.textContent]).flat()")
            if any("SESSION_KEY" in text for text in kept):
                raise PageProblem(f"{url} shows or keeps the session key")
        for page, shot in zip(pages, self.shots()):
            self.shots_taken.add(page.screenshot(shot))
        say(f"[browser] screenshots of both pages, attached: {', '.join(self.shots())}")

        # Giving the engines back: alice's page with its Detach button, bob's
        # by a reload; the demo's clients take them back.
        pages[0].evaluate("document.getElementById('detach').click()")
        self.wait_page(pages[0], text_of("status"), lambda v: v == "detached", f"{urls[0]} did not detach")
        reloaded = time.monotonic()
        pages[1].navigate(urls[1])
        end = time.monotonic() + 15
        while self.ui_away:
            if time.monotonic() > end:
                raise PageProblem("the demo's UI clients did not attach again after the pages gave the engines back")
            self.wait(0.05)
        back = time.monotonic() - reloaded
        self.wait_page(pages[1], text_of("events"), lambda v: "gave the engine back" in (v or ""),
                       f"{urls[1]} does not say, reloaded, that it gave the engine back")
        if back > 5:
            raise PageProblem(f"engine 2 was free for its UI client {back:.1f} s after bob's page was reloaded")
        self.wait(0.5)  # the replays
        say(f"[browser] alice's page detached; bob's page, reloaded, gave its engine back ({back:.1f} s until the"
            " demo's UI client had it again); the demo's UI clients attached again")

    def _chat_cases(self):
        """CHAT_CASES typed on bob's page: a line the session carries arrives
        on alice's page exactly; any other is refused on bob's page before
        it is sent, with a visible reason, and stays in the box."""
        sender, receiver = self.pages[1], self.pages[0]
        chat_rows = ("Array.from(document.querySelectorAll('#events li.chat')).map(e => [e.dataset.line,"
                     " e.querySelector('.who').textContent, e.querySelector('.what').textContent])")
        before = len(receiver.evaluate(chat_rows))
        wire_before = len(self.bob_chat_lines())
        arrived = []
        for text, refusal in CHAT_CASES:
            # The chat box takes lines while the engine answers.
            self.wait_page(sender, "document.getElementById('chat-text').disabled", lambda v: v is False,
                           "bob's chat box is not open")
            sender.evaluate("(() => { document.getElementById('chat-text').value = " + json.dumps(text)
                            + "; document.getElementById('chat').requestSubmit(); })()")
            if refusal is None:
                want = text.strip()
                line = f"ZUV_CLIENT_CHAT;{VECTOR};bob;{want};"
                rows = self.wait_page(receiver, chat_rows, lambda v, n=len(arrived): len(v) > before + n,
                                      f"alice's page did not show bob's chat line {text!r}")
                row = rows[before + len(arrived)]
                if row != [line, "bob", want]:
                    raise PageProblem(f"bob's chat line {text!r} arrived on alice's page as {row!r}")
                arrived.append(want)
                say(f"[browser] chat {text!r} from bob's page arrived on alice's page exactly")
            else:
                note = self.wait_page(sender, text_of("chat-note"), lambda v: bool(v),
                                      f"bob's page gave no reason for not sending {text!r}")
                if refusal not in note:
                    raise PageProblem(f"bob's page refused {text!r} saying {note!r}")
                visible = sender.evaluate("getComputedStyle(document.getElementById('chat-note')).display")
                kept = sender.evaluate("document.getElementById('chat-text').value")
                if visible == "none" or kept != text:
                    raise PageProblem(f"bob's page refused {text!r} out of sight or emptied the box ({kept!r})")
                say(f"[browser] chat {text!r} refused on bob's page: {note}")
        # The refused lines never went out: the server had the arrived ones
        # only, and alice's page lists nothing else.
        self.wait(0.5)
        wire = self.bob_chat_lines()[wire_before:]
        if wire != [f"ZUV_CHAT;General Chat;{t};" for t in arrived]:
            raise PageProblem(f"bob's engine sent the server {wire!r} for the chat cases")
        rows = receiver.evaluate(chat_rows)[before:]
        if [r[2] for r in rows] != arrived:
            raise PageProblem(f"alice's page shows {rows!r} for the chat cases")

    def bob_chat_lines(self):
        """The lines bob's engine sent the Sylvane server since the start
        that carry chat, or are empty (a line the engine could not encode)."""
        return [entry["text"] for entry in self.ws.sylvane_lines()
                if entry.get("user") == "bob" and (entry.get("text", "").startswith("ZUV_CHAT;")
                                                   or entry.get("text") == "")]

    def lease_all(self):
        def ask(console):
            address = console.lease()
            with self.lock:
                (self.leased if address else self.lease_failed).append(console)
        say("consoles ask their engine for an address (busybox udhcpc) ...")
        say("status each second: leases granted | vector peers of engine 1/2 | frames received LAN 1 -> LAN 2 in"
            " the last second (in all) | LAN 2 -> LAN 1 | frames missing at the receiving consoles | round trip"
            " console to console")
        for c in self.consoles:
            threading.Thread(target=ask, args=(c,), daemon=True).start()

    def start_links(self):
        """Starts the game of every console that has its lease."""
        with self.lock:
            ready = [c for c in self.leased if c.link is None]
        for c in ready:
            c.start_link(rate=self.opts.rate)
            say(f"{c.name} ({c.family.name}) leased {c.address}, plays on UDP port {c.family.game_port}")

    def run(self):
        started = time.monotonic()
        self.start()
        self.lease_all()
        deadline = time.monotonic() + 90
        check_end = None
        # One status line at each whole second since the start.
        next_status = started + math.floor(time.monotonic() - started) + 1
        while True:
            self.pump_output()
            self.start_links()
            now = time.monotonic()
            with self.lock:
                done = len(self.leased) + len(self.lease_failed) == len(self.consoles)
            if self.lease_failed:
                raise RuntimeError("no lease for " + ", ".join(c.name for c in self.lease_failed))
            if self.opts.check:
                if check_end is None and done and all(c.link for c in self.consoles):
                    check_end = now + self.opts.seconds
                if check_end is None and now > deadline:
                    raise RuntimeError("the consoles did not all get their lease")
                if check_end is not None and now >= check_end:
                    return self.finish_check(started)
            if now >= next_status:
                say(self.status_line(now - started))
                next_status = started + math.floor(now - started) + 1
            time.sleep(0.05)

    def finish_check(self, started):
        for c in self.consoles:
            c.link_command("stop")
        self.wait(2.0)
        for c in self.consoles:
            c.link_command("q")
        for c in self.consoles:
            for line in c.link.rest(timeout=10):
                self._take_report(c, line)
        say(self.status_line(time.monotonic() - started, drained=True))
        problems = self.check_problems()
        problems += self.check_web()
        say("")
        say(self.summary())
        if problems:
            say("check FAILED:")
            for p in problems:
                say("  " + p)
            return 1
        say("check passed: every console got its lease and traffic crossed both ways with nothing lost")
        return 0

    def check_problems(self):
        problems = []
        for c in self.consoles:
            if c.address != c.plan_address:
                problems.append(f"{c.name}: leased {c.address}, its family's plan says {c.plan_address}")
        for c in self.consoles:
            report = self.reports.get(c.name)
            if report is None:
                problems.append(f"{c.name}: no report")
                continue
            if report["echo_lost"]:
                problems.append(f"{c.name}: {report['echo_lost']} unicasts never echoed")
            partners = [p for p in self.consoles if p.family is c.family and p is not c]
            for p in partners:
                got = report["rx"].get(p.name)
                sent = self.reports.get(p.name, {}).get("sent", {})
                if not got:
                    problems.append(f"{p.name} -> {c.name}: nothing arrived")
                    continue
                first, last, count, dups = got["b"]
                last_sent = self.last_sent(p.name, "b", c.name)
                if count == 0:
                    problems.append(f"{p.name} -> {c.name}: no broadcast arrived")
                else:
                    if last - first + 1 != count:
                        problems.append(f"{p.name} -> {c.name}: {last - first + 1 - count} broadcasts missing")
                    # After the drain the last broadcast sent must have
                    # arrived: broadcasts that stop crossing half-way leave no
                    # gap between the first and the last one received.
                    if last != last_sent:
                        problems.append(f"{p.name} -> {c.name}: the last broadcast received is #{last}, the last"
                                        f" sent #{last_sent}")
                if dups or got["u"][3]:
                    problems.append(f"{p.name} -> {c.name}: duplicates")
                unicasts = sent.get("u", {}).get(c.name, 0)
                if got["u"][2] == 0:
                    problems.append(f"{p.name} -> {c.name}: no unicast arrived")
                elif got["u"][2] != unicasts:
                    problems.append(f"{p.name} -> {c.name}: {unicasts - got['u'][2]} of {unicasts} unicasts lost")
        if not self.all_rtt:
            problems.append("no round trip measured")
        return problems

    def summary(self):
        lines = ["console   family          address        from            broadcasts  unicasts"]
        for c in self.consoles:
            report = self.reports.get(c.name, {})
            for sender, kinds in sorted(report.get("rx", {}).items()):
                lines.append(f"{c.name:9} {c.family.name:15} {c.address or '-':14} {sender:15}"
                             f" {kinds['b'][2]:10}  {kinds['u'][2]:8}")
        if self.all_rtt:
            rtt = sorted(self.all_rtt)
            lines.append(f"round trip console to console: median {statistics.median(rtt) / 1000:.2f} ms, "
                         f"99th percentile {rtt[int(0.99 * (len(rtt) - 1))] / 1000:.2f} ms over {len(rtt)} echoes")
        return "\n".join(lines)

    def stop(self):
        self.running = False
        self.page_stack.close()
        for f in self.forwarders + self.page_forwarders:
            f.close()
        for c in self.consoles:
            if c.link and c.link.proc.poll() is None:
                c.link_command("q")
        for e in self.engines:
            try:
                ended = e.proc.proc.poll() is not None
                code = e.stop()
                if code not in (0, None) and not ended:
                    say(f"engine {e.index} ended with status {code}")
            except Exception as error:  # noqa: BLE001 - the lab removes it anyway
                say(f"engine {e.index} did not stop: {error}")
            e.close_ui()


def parser():
    """The demo's options (scripts/demo.sh --help lists them too)."""
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--check", action="store_true",
                    help="run the game for --seconds, then exit 0 only when every console got its lease and "
                    "traffic crossed both ways with nothing lost")
    ap.add_argument("--seconds", type=float, default=15.0, help="length of the game with --check")
    ap.add_argument("--rate", type=float, default=10.0,
                    help="rounds per second of each console (a broadcast and a unicast each)")
    ap.add_argument("--web-port", type=int, default=WEB_PORT,
                    help="port on 127.0.0.1 for engine 1's web UI, the next one for engine 2's (a free one when"
                    " taken)")
    ap.add_argument("--out", help="with --check, the folder for the screenshots of both pages (default: a new"
                    " folder under the temporary directory, kept)")
    ap.add_argument("--quiet", action="store_true", help="leave out the engines' lines and the UI events")
    return ap


def main(argv=None):
    opts = parser().parse_args(argv)
    if os.geteuid() != 0:
        say("the demo needs root (network namespaces, raw frames)")
        return 1
    if not os.path.exists(program("zuvengine")):
        say(f"{program('zuvengine')} is missing: build first (scripts/demo.sh does)")
        return 1
    if opts.check:
        opts.out = os.path.abspath(opts.out or tempfile.mkdtemp(prefix="zuv-demo-output-"))
        os.makedirs(opts.out, exist_ok=True)
        say(f"output folder: {opts.out}")

    # The first Ctrl-C (or SIGTERM, SIGHUP) stops the demo; more of them
    # while it removes what it started are ignored, so nothing is left
    # behind.
    stopping = []

    def on_signal(signum, frame):
        if stopping:
            return
        stopping.append(signum)
        raise KeyboardInterrupt() if signum == signal.SIGINT else Stop()
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, on_signal)

    status = 1
    demo = None
    with tempfile.TemporaryDirectory(prefix="zuv-demo-") as workdir:
        try:
            with Lab() as lab:
                demo = Demo(lab, workdir, opts)
                try:
                    status = demo.run()
                finally:
                    demo.running = False
                    demo.pump_output()
                    demo.stop()
        except (KeyboardInterrupt, Stop):
            say("\nstopped; every namespace removed")
            status = 0 if not opts.check else 1
        except Exception as error:  # noqa: BLE001 - any failure ends the demo cleanly
            say(f"demo failed: {error}")
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
