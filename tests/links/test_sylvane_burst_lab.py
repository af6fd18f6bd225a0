"""A Sylvane server's burst of requests against a whole engine
(tests/lab/system.py): 150,000 keepalive requests ("k") in one burst, each
answered by the engine with a line of its own (2.4 MB of answers to 300 KB of
requests). Every request is answered, the session stays, and the engine goes
on answering afterwards."""

import json
import time

from lab.system import TEXTS, WholeSystem

LOSS_LINE = "Error: Sylvane read error"
BURST = 150000
ANSWER = "ZUV_KEEPALIVE;;"


class LogCounter:
    """Counts the session lines of `user` with text `text` in the fake's log
    file, reading only what was added since the last call."""

    def __init__(self, path, user, text):
        self.path, self.user, self.text = path, user, text
        self.offset = 0
        self.count = 0

    def update(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        end = data.rfind(b"\n") + 1
        self.offset += end
        for raw in data[:end].splitlines():
            entry = json.loads(raw)
            if entry.get("transport") == "tcp" and entry.get("user") == self.user and entry.get("text") == self.text:
                self.count += 1
        return self.count

    def wait_for(self, count, timeout, proc):
        """Until `count` lines were counted; fails at once when the engine
        (`proc`, its console lines) reports the loss of the session."""
        deadline = time.monotonic() + timeout
        while self.update() < count:
            while proc.next_line(0) is not None:
                pass
            assert LOSS_LINE not in proc.lines, f"session lost after {self.count} of {count} lines {self.text!r}"
            assert time.monotonic() < deadline, f"{self.count} of {count} lines {self.text!r}"
            time.sleep(0.2)


def test_a_burst_of_keepalive_requests_is_answered_and_the_session_stays(lab, tmp_path):
    with WholeSystem(lab, tmp_path, engines=1, accounts={"alice": "pw"}) as ws:
        (eng,) = ws.start_engines()
        eng.login("alice", "pw")
        eng.proc.expect(f"{TEXTS['ID_STATUS_SYNCED']}: Test Sylvane 1", timeout=10)
        assert eng.ui.expect("ZUV_CLIENT_CONNECTED_MESSENGER;", timeout=10)
        answers = LogCounter(ws.sylvane_log, "alice", ANSWER)
        before = answers.update()

        ws.sylvane.send_raw("alice", b"k\x01" * BURST)
        answers.wait_for(before + BURST, timeout=120, proc=eng.proc)

        # The session stays: the server still has it, the engine answers
        # the next request and passes on the UI's next request.
        (session,) = [s for s in ws.sylvane.sessions() if s["user"] == "alice"]
        assert session["logged_in"]
        ws.sylvane.send("alice", "k")
        answers.wait_for(before + BURST + 1, timeout=10, proc=eng.proc)
        since = ws.sylvane.request("lines", since=1 << 62)["next"]
        eng.ui.command("ZUV_CLIENT_GET_VECTORS", "")
        assert ws.sylvane.wait_line("ZUV_GET_VECTORS;", user="alice", since=since, timeout=10)
        eng.proc.rest(timeout=0.5)
        assert LOSS_LINE not in eng.proc.lines
        assert eng.stop() == 0
