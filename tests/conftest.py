import pytest

from lab.netns import Lab


@pytest.fixture
def lab():
    """A network-namespace lab that is always removed after the test."""
    with Lab() as l:
        yield l
