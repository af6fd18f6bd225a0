import pytest

from lab.netns import Lab


@pytest.fixture
def lab():
    """A network-namespace lab that is always removed after the test."""
    with Lab() as l:
        yield l


_skipped = []


def pytest_runtest_logreport(report):
    if report.skipped:
        _skipped.append(report.nodeid)


def pytest_sessionfinish(session, exitstatus):
    """A skipped test fails the run: a test that did not run proves nothing, and
    CI must not pass on it."""
    if _skipped and exitstatus == 0:
        print("\nskipped, which fails the run: " + ", ".join(_skipped))
        session.exitstatus = 1
