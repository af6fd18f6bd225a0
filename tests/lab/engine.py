"""The engine process, started inside a lab namespace, and its console lines;
LabProgram does the same for the lab_* helper programs.

    eng = EngineProcess(ns, home=tmp_path, args=["--mesh", "3"])
    eng.expect("Config directory: ")       # waits for a line starting so
    eng.send("q")
    assert eng.wait() == 0
"""

import os
import queue
import subprocess
import threading
import time


def binary_dir():
    return os.environ.get("ZUV_BINARY_DIR") or os.path.join(
        os.path.dirname(__file__), "..", "..", "build", "asan")


def program(name):
    """Path of a built program (zuvengine, lab_* helpers)."""
    path = os.path.join(binary_dir(), name)
    if not os.path.exists(path):
        path = os.path.join(binary_dir(), "tests", name)
    return path


class ProcessLines:
    """Collects the stdout lines of a process on a thread, so a test can wait
    for a line with a timeout. pause_reading() stops reading the pipe (after
    the line being read), as a stalled terminal or log collector would, until
    resume_reading()."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self._queue = queue.Queue()
        self._reading = threading.Event()
        self._reading.set()
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()

    def _pump(self):
        while True:
            self._reading.wait()
            raw = self.proc.stdout.readline()
            if not raw:
                break
            self._queue.put(raw.decode("latin-1").rstrip("\n"))
        self._queue.put(None)

    def pause_reading(self):
        self._reading.clear()

    def resume_reading(self):
        self._reading.set()

    def next_line(self, timeout):
        try:
            line = self._queue.get(timeout=timeout)
        except queue.Empty:
            return None
        if line is not None:
            self.lines.append(line)
        return line

    def expect(self, prefix, timeout=15.0):
        """Returns the first further line that starts with `prefix`."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line starting {prefix!r}; saw {self.lines!r}")
            line = self.next_line(left)
            if line is None and self.proc.poll() is not None and self._queue.empty():
                raise AssertionError(
                    f"process ended ({self.proc.returncode}) before {prefix!r}; saw {self.lines!r}")
            if line is not None and line.startswith(prefix):
                return line

    def rest(self, timeout=5.0):
        """Every line until the process ends (or `timeout`)."""
        end = time.monotonic() + timeout
        out = []
        while time.monotonic() < end:
            line = self.next_line(end - time.monotonic())
            if line is None:
                if self.proc.poll() is not None and self._queue.empty():
                    break
                continue
            out.append(line)
        return out


class Drain:
    """Reads a source on a thread until stopped, so that nothing the flood
    draws from the engine waits in a full socket or pipe."""

    def __init__(self, read):
        self.read = read
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped.is_set():
            self.read(0.2)

    def stop(self):
        self.stopped.set()
        self.thread.join()


class EngineProcess(ProcessLines):
    def __init__(self, ns, home, args=(), env=None, stdin=subprocess.PIPE, cwd=None, stderr=None):
        e = dict(os.environ)
        e["HOME"] = str(home)
        e.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        if env:
            e.update(env)
        argv = [program("zuvengine"), *args]
        # Always inside a lab namespace: an engine in the host namespace would
        # capture and send on the real network.
        proc = ns.popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=stderr, env=e, cwd=cwd)
        super().__init__(proc)

    def send(self, text):
        self.proc.stdin.write(text.encode("latin-1"))
        self.proc.stdin.flush()

    def wait(self, timeout=30):
        return self.proc.wait(timeout=timeout)


SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:",
                     "ERROR: LeakSanitizer", "ThreadSanitizer: reported")


class LabProgram(ProcessLines):
    """A lab_* helper program (tests/<sub>/lab_*.cpp) run inside a namespace,
    driven by command lines on its stdin and read through its stdout lines.
    Its stderr is kept, so a test can show that no sanitizer spoke.

        prog = LabProgram(ns, "lab_capture", ["--print-frames"])
        prog.expect("READY")
        prog.send_line("count")
        prog.send_line("q")
        assert prog.wait() == 0
        prog.assert_no_sanitizer_report()
    """

    def __init__(self, ns, name, args=(), env=None):
        e = dict(os.environ)
        # Adapters and other run-long objects are left to the process end.
        e.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        if env:
            e.update(env)
        proc = ns.popen([program(name), *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, env=e)
        super().__init__(proc)
        self._stderr = []
        self._stderr_thread = threading.Thread(target=self._pump_stderr, daemon=True)
        self._stderr_thread.start()

    def _pump_stderr(self):
        for raw in self.proc.stderr:
            self._stderr.append(raw.decode("latin-1"))

    def send_line(self, text):
        self.proc.stdin.write((text + "\n").encode("latin-1"))
        self.proc.stdin.flush()

    def wait(self, timeout=30):
        code = self.proc.wait(timeout=timeout)
        self._stderr_thread.join(timeout=5)
        return code

    def stderr(self):
        return "".join(self._stderr)

    def assert_no_sanitizer_report(self):
        text = self.stderr()
        for marker in SANITIZER_MARKERS:
            assert marker not in text, text
