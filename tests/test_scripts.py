"""The set-up scripts of the README (scripts/demo.sh, run.sh, test.sh), each
run from a copy of the scripts folder with stand-ins for the programs it
calls: --help answers before anything is installed or built and names
ZUV_BUILD_JOBS, and every build runs with ZUV_BUILD_JOBS compile jobs, one
per core without it."""

import os
import shutil
import subprocess

import pytest

SCRIPTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts")
# Script: its builds (cmake --build calls) in a run.
BUILDS = {"demo.sh": 1, "run.sh": 1, "test.sh": 3}


@pytest.fixture
def tree(tmp_path):
    """A copy of the scripts under tmp_path/top (nothing else of the tree:
    whatever the scripts would run after building is missing) and a PATH
    whose dpkg-query says every package is installed, whose apt-get, git and
    clang-format do nothing, and whose cmake writes its arguments to
    tmp_path/cmake.log."""
    top = tmp_path / "top"
    (top / "scripts").mkdir(parents=True)
    for name in (*BUILDS, "install-deps.sh", "test-deps.txt"):
        shutil.copy2(os.path.join(SCRIPTS, name), top / "scripts" / name)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fakes = {
        "dpkg-query": "printf 'install ok installed'",
        "apt-get": f"touch {tmp_path}/ran-apt-get",
        "cmake": f'echo "$*" >> {tmp_path}/cmake.log',
        "git": "exit 0",
        "clang-format": "exit 0",
    }
    for name, body in fakes.items():
        (bin_dir / name).write_text(f"#!/bin/sh\n{body}\n")
        (bin_dir / name).chmod(0o755)
    return tmp_path


def run(tree, script, *args, jobs=None):
    env = dict(os.environ, PATH=f"{tree / 'bin'}:{os.environ['PATH']}")
    env.pop("ZUV_BUILD_JOBS", None)
    if jobs is not None:
        env["ZUV_BUILD_JOBS"] = jobs
    env["ZUV_SKIP_TSAN"] = "0"
    return subprocess.run(["bash", str(tree / "top" / "scripts" / script), *args], capture_output=True, text=True,
                          env=env, stdin=subprocess.DEVNULL, timeout=60, check=False)


def cmake_calls(tree):
    log = tree / "cmake.log"
    return log.read_text().splitlines() if log.exists() else []


@pytest.mark.parametrize("script", sorted(BUILDS))
def test_help_before_anything_else(tree, script):
    done = run(tree, script, "--help")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"usage: scripts/{script} ")
    assert "ZUV_BUILD_JOBS=N" in done.stdout
    assert cmake_calls(tree) == [] and not list(tree.glob("ran-*"))


@pytest.mark.parametrize("jobs", [None, "3"])
@pytest.mark.parametrize("script", sorted(BUILDS))
def test_builds_run_with_the_jobs_asked_for(tree, script, jobs):
    done = run(tree, script, jobs=jobs)
    width = jobs or str(len(os.sched_getaffinity(0)))  # what nproc says
    builds = [call for call in cmake_calls(tree) if call.startswith("--build ")]
    assert len(builds) == BUILDS[script], (cmake_calls(tree), done.stderr)
    assert all(f" -j{width} " in f" {call} " for call in builds), builds
    assert not list(tree.glob("ran-*"))
    if script != "test.sh":
        # No engine built yet: the script says what is coming.
        assert f"first build of the engine into build/release with {width} compile jobs" in done.stdout
