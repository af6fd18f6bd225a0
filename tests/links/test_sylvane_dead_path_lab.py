"""A path to the Sylvane server that dies without a close, against a whole
engine (tests/lab/system.py): the engine's link drops every packet, and the
session ends as a loss about 60 s after the engine sent a line, not after
the kernel's quarter of an hour of retries."""

import time

from lab.system import TEXTS, WholeSystem

LOSS_LINE = "Error: Sylvane read error"
SYNC_LOST_LINE = f"{TEXTS['ID_ZUVENGINE']}: {TEXTS['ID_STATUS_SYNC_LOST']}"


def test_a_path_that_dies_without_a_close_is_a_loss_within_75_s(lab, tmp_path):
    with WholeSystem(lab, tmp_path, engines=1, accounts={"alice": "pw"}) as ws:
        (eng,) = ws.start_engines()
        eng.login("alice", "pw")
        eng.proc.expect(f"{TEXTS['ID_STATUS_SYNCED']}: Test Sylvane 1", timeout=10)
        assert eng.ui.expect("ZUV_CLIENT_CONNECTED_MESSENGER;", timeout=10)

        # The engine's link to the internet goes dead: its far end is down,
        # so every packet the engine sends is dropped, with no close and no
        # reset from anywhere. The engine then sends a line.
        ws.wan.ip("link", "set", "w1", "down")
        died = time.monotonic()
        eng.ui.command("ZUV_CLIENT_GET_VECTORS", "")
        eng.proc.expect(LOSS_LINE, timeout=90)
        noticed_after = time.monotonic() - died
        eng.proc.expect(SYNC_LOST_LINE, timeout=5)
        assert 55 <= noticed_after <= 75, noticed_after
        assert eng.ui.expect("ZUV_CLIENT_DETACH;", timeout=5) == "ZUV_CLIENT_DETACH;"
        assert eng.stop() == 0
