"""A whole engine starts, binds its peer port, holds its database for itself
and stops cleanly on `q`, inside a lab namespace."""

import os

from lab.netns import wait_until
from lab.scenario import EngineScenario, fixture_texts

TEXTS = fixture_texts()


def test_engine_starts_and_stops_in_a_namespace(lab, tmp_path):
    with EngineScenario(lab, tmp_path) as sc:
        sc.install_archive()
        os.makedirs(sc.config_dir, exist_ok=True)
        with open(os.path.join(sc.config_dir, "zuvUserConfig.txt"), "w") as f:
            f.write("[ZuvUserConfig]\nzuvPort=40123\n")
        eng = sc.start_engine()
        eng.expect(f"{TEXTS['ID_ZUVENGINE']}: {TEXTS['ID_STATUS_STARTED']}")

        # The peer socket is bound inside the namespace.
        assert wait_until(lambda: ":40123 " in sc.eng.run(["ss", "-Hluan"]).stdout)

        # The database is there and the engine keeps it for itself.
        db = os.path.join(sc.config_dir, "zuv.dat")
        assert os.path.exists(db)
        r = sc.eng.run(["sqlite3", db, "create table intruder(a);"], check=False)
        assert r.returncode != 0
        assert "locked" in r.stderr

        eng.send("q")
        assert eng.wait(timeout=30) == 0
