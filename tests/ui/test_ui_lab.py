"""A whole engine in a lab namespace driven by fake UIs over both UI
transports: the attachment commands with their events and console lines,
discovery, the access rules for non-loopback peers (a second address of the
engine's namespace, and the console's namespace) and for other endpoints
while a UI is attached, the detach that ends the engine, a stream UI that
stops reading, and database statements that try to take the engine over or
to exhaust its memory, time or disk."""

import os
import threading
import time

import pytest

from fakes.ui_client import DatagramUi, StreamUi
from lab import frames
from lab.procstat import status_kb
from lab.scenario import SOURCE_DIR, EngineScenario, fixture_texts

TEXTS = fixture_texts()
STARTED_LINE = f"{TEXTS['ID_ZUVENGINE']}: {TEXTS['ID_STATUS_STARTED']}"
ATTACHED = TEXTS["ID_STATUS_UI_ATTACHED"]
# The line of a take-over and of a stream UI has a text identifier of its own.
TAKEN_OVER = TEXTS["ZUV_STATUS_UI_ATTACHED"]
# The engine's own address on its capture link: not loopback.
ENGINE_LINK_ADDRESS = "198.18.0.1"
UI_CLIENT = os.path.join(SOURCE_DIR, "tests", "fakes", "ui_client.py")


def start(sc, config_lines=(), env=None):
    sc.install_archive()
    with open(os.path.join(sc.config_dir, "zuvUserConfig.txt"), "w") as f:
        f.write("[ZuvUserConfig]\n" + "".join(line + "\n" for line in config_lines))
    eng = sc.start_engine(env=env)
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
        assert eng.expect(TAKEN_OVER) == f"{TAKEN_OVER}: 127.0.0.1"

        # A stream UI connects: the datagram UI is told, the stream is attached.
        with StreamUi(netns=scenario.eng) as s:
            assert s.recv() == "ZUV_CLIENT_ATTACH;"
            assert b.recv() == "ZUV_CLIENT_DETACH;"
            assert eng.next_line(10) == TAKEN_OVER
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


def db(ui, ident, sql, timeout=10.0):
    """The answer to one database statement and the seconds it took."""
    started = time.monotonic()
    ui.command("ZUV_CLIENT_DB", ident, sql)
    answer = ui.expect(f"ZUV_CLIENT_DBRESULT;{ident};", timeout)
    return answer, time.monotonic() - started


def test_database_statements_cannot_take_the_engine_over_nor_exhaust_it(scenario):
    eng = start(scenario)
    dat = os.path.join(scenario.config_dir, "zuv.dat")
    with DatagramUi(netns=scenario.eng) as ui:
        ui.command("ZUV_CLIENT_ATTACH")
        assert ui.recv() == "ZUV_CLIENT_ATTACH;"
        print(f"engine peak memory at start: {status_kb(eng.proc.pid, 'VmHWM') // 1024} MiB")
        refused = "ERROR;not authorized to use function: fts3_tokenizer;"
        # The address of a tokenizer in the library, then a pointer of our
        # own and the table that would call it.
        assert db(ui, "1", "select hex(fts3_tokenizer('simple'))")[0] == "ZUV_CLIENT_DBRESULT;1;" + refused
        assert db(ui, "2", "select fts3_tokenizer('simple', x'4141414141414141')")[0] == \
            "ZUV_CLIENT_DBRESULT;2;" + refused
        assert db(ui, "3", "create virtual table t using fts3(c, tokenize=simple)")[0] == \
            "ZUV_CLIENT_DBRESULT;3;ERROR;not authorized;"

        # Wide rows: 40 columns past the value bound (printf() gives the
        # empty text there, and refuses a precision beyond 1 MiB; other
        # functions fail), 100 of just under 1 MiB, and nine of them, whose
        # answer would pass 8 MiB.
        columns = ",".join(["s"] * 40)
        answer, took = db(ui, "4", f"with v(s) as (select printf('%.1048576c','x')) select {columns} from v")
        assert answer == "ZUV_CLIENT_DBRESULT;4;OK;{ \"rows\": 1, \"row\": [ {" + '"s": "", ' * 40 + "},] };"
        assert took < 5
        answer, took = db(ui, "5", f"with v(s) as (select hex(zeroblob(4000000))) select {columns} from v")
        assert (answer, took < 5) == ("ZUV_CLIENT_DBRESULT;5;ERROR;string or blob too big;", True)
        mib = "with v(s) as (select printf('%.1048000c','x')) select "
        # These take a good part of the 250 ms: on a busy machine the time
        # bound may stop them first, which bounds them as well.
        def stopped(n, error):
            return {f"ZUV_CLIENT_DBRESULT;{n};ERROR;{error};",
                    f"ZUV_CLIENT_DBRESULT;{n};ERROR;statement stopped after 250 ms;"}
        answer, took = db(ui, "6", mib + ",".join(["s||''"] * 100) + " from v")
        assert answer in stopped(6, "out of memory") and took < 5, answer
        answer, took = db(ui, "7", mib + ",".join(["s||''"] * 9) + " from v")
        assert answer in stopped(7, "result larger than 8388608 bytes") and took < 5, answer

        # 2,000 rows of heavy string work (16 s without the time bound).
        answer, took = db(ui, "8", "with recursive c(x) as (select 1 union all select x+1 from c where x<2000) "
                                   "select sum(length(replace(replace(printf('%.*c',300000+x,'a'),'a','bc'),"
                                   "'b','xy'))) from c")
        assert answer == "ZUV_CLIENT_DBRESULT;8;ERROR;statement stopped after 250 ms;"
        assert took < 3

        # One statement of 400 MB.
        answer, took = db(ui, "9", "create table big as select zeroblob(1000000) as b from (with recursive "
                                   "c(x) as (select 1 union all select x+1 from c where x<400) select x from c)")
        assert answer in stopped(9, "database or disk is full"), answer
        assert os.path.getsize(dat) <= 64 * 1024 * 1024

        # The engine took a bounded amount of memory (the wide row alone took
        # 2.6 GB before), and goes on.
        peak_mib = status_kb(eng.proc.pid, "VmHWM") // 1024
        print(f"engine peak memory: {peak_mib} MiB")
        assert 0 < peak_mib < 1024
        assert db(ui, "10", "select 1 as one")[0] == "ZUV_CLIENT_DBRESULT;10;OK;{ \"rows\": 1, \"row\": [ {\"one\": \"1\", },] };"
    stop(eng)


@pytest.mark.parametrize("password", ["", "pw"])
def test_a_web_password_keeps_the_command_ports_to_loopback(scenario, password):
    config = ["zuvAcceptRemote=1"] + ([f"zuvHTTPPassword={password}"] if password else [])
    eng = start(scenario, config)
    # From the console's namespace, to the engine's link address.
    remote = dict(host=ENGINE_LINK_ADDRESS, netns=scenario.con)
    web = f"http://{ENGINE_LINK_ADDRESS}:34522/"
    with DatagramUi(**remote) as r:
        r.command("ZUV_CLIENT_DISCOVER")
        r.command("ZUV_CLIENT_ATTACH")
        r.command("ZUV_CLIENT_DB", "1", "select 1 as one")
        if password:
            assert r.quiet(1.0) == []
            with StreamUi(**remote) as s:
                assert s.wait_closed()
                assert s.events == []
            # The web server asks for the password itself.
            curl = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10"]
            assert scenario.con.run(curl + [web]).stdout == "401"
            assert scenario.con.run(curl + ["-u", f"user:{password}", web]).stdout == "200"
            # Loopback UIs are served.
            with DatagramUi(netns=scenario.eng) as a:
                a.command("ZUV_CLIENT_ATTACH")
                assert a.recv() == "ZUV_CLIENT_ATTACH;"
                assert db(a, "2", "select 2 as two")[0].startswith("ZUV_CLIENT_DBRESULT;2;OK;")
        else:
            assert r.recv() == "ZUV_CLIENT_ENGINE_HERE;"
            assert r.recv() == "ZUV_CLIENT_ATTACH;"
            assert r.recv().startswith("ZUV_CLIENT_DBRESULT;1;OK;")
            with StreamUi(**remote) as s:
                assert s.recv() == "ZUV_CLIENT_ATTACH;"
                assert r.recv() == "ZUV_CLIENT_DETACH;"
    stop(eng)


def test_only_the_attached_datagram_ui_is_heard(scenario):
    eng = start(scenario, ["zuvAcceptRemote=1"])
    with DatagramUi(netns=scenario.eng) as other, \
            DatagramUi(host=ENGINE_LINK_ADDRESS, netns=scenario.con) as remote:
        # A stream UI is attached: the others' LOGOUT would end the session.
        with StreamUi(netns=scenario.eng) as s:
            assert s.recv() == "ZUV_CLIENT_ATTACH;"
            for ui in (other, remote):
                ui.command("ZUV_CLIENT_DB", "1", "select 1")
                ui.command("ZUV_CLIENT_LOGOUT")
            assert s.quiet(1.0) == [] and other.quiet(0) == [] and remote.quiet(0) == []
            assert eng.proc.poll() is None
            # DISCOVER and ATTACH are still answered (on the stream).
            other.command("ZUV_CLIENT_ATTACH")
            assert s.recv() == "ZUV_CLIENT_ENGINE_IN_USE;"

        # The web UI is attached.
        attach = scenario.eng.run(["curl", "-s", "--max-time", "10", "-X", "POST",
                                   "http://127.0.0.1:34522/connector/attach"]).stdout
        assert attach.isdigit()
        for ui in (other, remote):
            ui.command("ZUV_CLIENT_LOGOUT")
        time.sleep(1.0)
        assert eng.proc.poll() is None
        other.command("ZUV_CLIENT_ATTACH")
        assert other.recv() == "ZUV_CLIENT_ENGINE_IN_USE;"

        # Once a datagram UI holds the engine, its own commands are taken.
        other.command("ZUV_CLIENT_TAKEOVER")
        assert other.recv() == "ZUV_CLIENT_ATTACH;"
        remote.command("ZUV_CLIENT_LOGOUT")
        assert other.quiet(1.0) == [] and eng.proc.poll() is None
        other.command("ZUV_CLIENT_LOGOUT")
        assert other.recv() == "ZUV_CLIENT_DETACH;"
    assert eng.wait() == 0


# One string function on large texts ran for seconds within one step of its
# statement; this one made three such calls (13 s on the I/O thread before,
# as long on a thread of its own after). Now each call stops with the
# statement's time bound.
SLOW_STATEMENT = ("with t(a,b) as (select printf('%.*c',1000000,'a'), printf('%.*c',499999,'a')||'b') "
                  "select instr(a,b)+instr(a,b)+instr(a,b) from t")


def status_api_seconds(sc):
    """The seconds one request to the status API took (curl's own count)."""
    done = sc.eng.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "--max-time", "30",
                       "http://127.0.0.1:34522/api/v1/getstatus"], check=False)
    code, seconds = done.stdout.split()
    assert code == "200", done.stdout
    return float(seconds)


def test_a_slow_statement_holds_neither_the_engine_nor_its_stop(scenario):
    eng = start(scenario)
    with DatagramUi(netns=scenario.eng) as ui:
        ui.command("ZUV_CLIENT_ATTACH")
        assert ui.recv() == "ZUV_CLIENT_ATTACH;"
        quick = status_api_seconds(scenario)

        started = time.monotonic()
        ui.command("ZUV_CLIENT_DB", "1", SLOW_STATEMENT)
        # While it runs another statement is answered at once, and the
        # status API answers.
        ui.command("ZUV_CLIENT_DB", "2", "select 1 as one")
        other = ui.recv(120)
        during = [status_api_seconds(scenario) for _ in range(3)]
        print(f"status API: {quick * 1000:.0f} ms before, {max(during) * 1000:.0f} ms at most as the statement ran")
        answer = ui.expect("ZUV_CLIENT_DBRESULT;1;", timeout=120)
        assert other == "ZUV_CLIENT_DBRESULT;2;ERROR;another statement is still running;"
        # Its time bound ends it, the function call with it.
        assert answer == "ZUV_CLIENT_DBRESULT;1;ERROR;statement stopped after 250 ms;"
        assert max(during) < 1.0

        # Answered within a second of its start.
        started = time.monotonic()
        ui.command("ZUV_CLIENT_DB", "3", SLOW_STATEMENT)
        answer = ui.expect("ZUV_CLIENT_DBRESULT;3;", timeout=120)
        took = time.monotonic() - started
        print(f"the statement was answered after {took:.2f} s")
        assert answer == "ZUV_CLIENT_DBRESULT;3;ERROR;statement stopped after 250 ms;"
        assert took < 1.0

        # The stop while such a statement runs.
        ui.command("ZUV_CLIENT_DB", "4", SLOW_STATEMENT)
        stopping = time.monotonic()
        eng.send("q")
        assert eng.wait() == 0
        stopped = time.monotonic() - stopping
        print(f"the engine stopped {stopped:.1f} s after q while a statement ran")
        assert stopped < 5


def test_statements_cannot_grow_the_journal_nor_keep_a_log(scenario):
    eng = start(scenario)
    dat = os.path.join(scenario.config_dir, "zuv.dat")
    bound = 64 * 1024 * 1024
    largest = {"": 0, "-journal": 0, "-wal": 0}
    watching = threading.Event()

    def watch():
        while not watching.is_set():
            for suffix in largest:
                try:
                    largest[suffix] = max(largest[suffix], os.path.getsize(dat + suffix))
                except FileNotFoundError:
                    pass
            time.sleep(0.001)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        with DatagramUi(netns=scenario.eng) as ui:
            ui.command("ZUV_CLIENT_ATTACH")
            assert ui.recv() == "ZUV_CLIENT_ATTACH;"
            # The attack that grew a log of 584 MB in 2.6 s, and its kin.
            for n, sql in enumerate(["pragma journal_mode=wal", "pragma wal_autocheckpoint=0",
                                     "PRAGMA main.JOURNAL_MODE = WAL", "pragma journal_size_limit=-1",
                                     "pragma cache_size=-1000000", "pragma mmap_size=2000000000",
                                     "pragma temp_store=file", "pragma max_page_count=1000000"]):
                assert db(ui, f"p{n}", sql)[0] == f"ZUV_CLIENT_DBRESULT;p{n};ERROR;not authorized;"
            assert db(ui, "t", "create table t(k, v)")[0] == "ZUV_CLIENT_DBRESULT;t;OK;;"
            # Each write below either completes or, on a busy disk, is
            # stopped by the time bound and taken back whole.
            def written(ident, sql):
                answer = db(ui, ident, sql, timeout=60)[0]
                if answer == f"ZUV_CLIENT_DBRESULT;{ident};OK;;":
                    return True
                assert answer == f"ZUV_CLIENT_DBRESULT;{ident};ERROR;statement stopped after 250 ms;", answer
                return False

            # Large writes taken back at once, many times.
            for n in range(40):
                written(f"w{n}", "insert into t select x, zeroblob(1000000) from (with recursive c(x) as "
                                 "(select 1 union all select x + 1 from c where x < 4) select x from c)")
                written(f"d{n}", "delete from t")
            # The file filled up, then rewritten whole.
            full = None
            for n in range(200):
                answer = db(ui, f"f{n}", "insert into t values (2, zeroblob(1000000))")[0]
                if answer not in (f"ZUV_CLIENT_DBRESULT;f{n};OK;;",
                                  f"ZUV_CLIENT_DBRESULT;f{n};ERROR;statement stopped after 250 ms;"):
                    full = answer
                    break
            assert full == f"ZUV_CLIENT_DBRESULT;f{n};ERROR;database or disk is full;", full
            for n in range(3):
                written(f"u{n}", "update t set v = randomblob(1000000)")
        stop(eng)
    finally:
        watching.set()
        watcher.join()
    print("largest files: " + ", ".join(f"zuv.dat{suffix} {size / 1024 / 1024:.1f} MiB"
                                         for suffix, size in largest.items()))
    assert largest["-wal"] == 0 and not os.path.exists(dat + "-wal")
    assert 0 < largest["-journal"] <= bound
    assert 0 < largest[""] <= bound
    # What the engine leaves is the file (and at most an emptied journal).
    assert not os.path.exists(dat + "-journal") or os.path.getsize(dat + "-journal") == 0


# How often the test of the answer of 8 MB asks for it while its statement
# stops at the time bound, and the pause before each new ask.
ASKS_OF_A_STATEMENT = 20
PAUSE_BEFORE_ASKING_AGAIN = 0.5


def test_an_answer_of_8_mb_to_a_datagram_and_a_web_ui(scenario):
    """The engine's peak resident memory while it answers 8 MB, measured from
    what it held before each answer."""
    # A small AddressSanitizer quarantine (freed memory it holds back): with
    # the default 256 MiB, what a statement stopped at a bound and asked again
    # had built stays resident and counts as the answer's (two such statements
    # before the answer added 47 MiB to its peak, with 16 MiB 13; one answer
    # takes about 20).
    eng = start(scenario, env={"ASAN_OPTIONS": "detect_leaks=1:quarantine_size_mb=16"})
    pid = eng.proc.pid
    query = ("with recursive c(x) as (select 1 union all select x + 1 from c where x < 8) "
             "select hex(zeroblob(500000)) as s from c")

    def rise_of(answer):
        before = status_kb(pid, "VmRSS")
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        answer()
        return (status_kb(pid, "VmHWM") - before) / 1024

    with DatagramUi(netns=scenario.eng) as ui:
        ui.command("ZUV_CLIENT_ATTACH")
        assert ui.recv() == "ZUV_CLIENT_ATTACH;"
        # The first statement sets up what every later one uses.
        assert db(ui, "0", "select 1 as one")[0].startswith("ZUV_CLIENT_DBRESULT;0;OK;")

        # The time bound counts the building of the answer, a good part of the
        # 250 ms in a sanitizer build (about 100 ms here when the machine is
        # quiet): on a busy machine the statement may stop at it, and is then
        # asked again after a pause, when the machine may be less busy. Under
        # the whole lab in parallel, five asks without a pause once got no
        # answer of 8 MB.
        def to_datagram_ui():
            for attempt in range(ASKS_OF_A_STATEMENT):
                ident = f"m{attempt}"
                got = db(ui, ident, query, timeout=60)[0]
                if got != f"ZUV_CLIENT_DBRESULT;{ident};ERROR;statement stopped after 250 ms;":
                    break
                time.sleep(PAUSE_BEFORE_ASKING_AGAIN)
            assert got.startswith(f"ZUV_CLIENT_DBRESULT;{ident};OK;{{ \"rows\": 8, ") and len(got) == 65507

        datagram = rise_of(to_datagram_ui)

    web = "http://127.0.0.1:34522"
    session = scenario.eng.run(["curl", "-s", "--max-time", "10", "-X", "POST", web + "/connector/attach"]).stdout
    assert session.isdigit()

    def to_web_ui():
        command = "ZUV_CLIENT_DB\tw\t" + query
        body = os.path.join(scenario.config_dir, "poll-body")
        polls = []  # the size and start of each poll's answer, for a failure
        for _ in range(ASKS_OF_A_STATEMENT):
            sent = scenario.eng.run(["curl", "-s", "--max-time", "10", "--data-urlencode", f"command={command}",
                                     "--data", f"sessionid={session}", web + "/connector/command"]).stdout
            assert sent == "OK"
            # The answer comes with the first poll that finds it queued; a
            # statement stopped at the time bound is asked again.
            for _ in range(5):
                polled = scenario.eng.run(["curl", "-s", "--max-time", "60", "-o", body, "-w", "%{size_download}",
                                           f"{web}/connector/poll?sessionid={session}"]).stdout
                if int(polled) > 8_000_000:
                    return
                with open(body, "rb") as f:
                    got = f.read()
                polls.append((polled, got[:120]))
                if b"ZUV_CLIENT_DBRESULT;w;ERROR;statement%20stopped" in got:
                    time.sleep(PAUSE_BEFORE_ASKING_AGAIN)
                    break
        raise AssertionError(f"no answer of 8 MB came; the polls took {polls}")

    web_rise = rise_of(to_web_ui)
    print(f"peak resident memory for an answer of 8 MB: +{datagram:.1f} MiB to a datagram UI, "
          f"+{web_rise:.1f} MiB to the web UI (engine at {status_kb(pid, 'VmRSS') / 1024:.1f} MiB)")
    assert datagram < 64 and web_rise < 64
    stop(eng)
