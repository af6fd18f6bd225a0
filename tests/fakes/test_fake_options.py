"""Every fake that runs as a program describes each of its options in its
--help, so a person starting one by hand needs no docstring."""

import argparse
import glob
import importlib
import os
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAMS = ["console_link", "sylvane_server", "ui_client", "upnp_gateway", "vendor_host"]


def test_every_fake_program_is_listed():
    found = set()
    for path in glob.glob(os.path.join(HERE, "*.py")):
        with open(path, encoding="utf-8") as f:
            if "\nif __name__ == \"__main__\":" in f.read():
                found.add(os.path.basename(path)[:-3])
    assert found == set(PROGRAMS)


@pytest.mark.parametrize("name", PROGRAMS)
def test_help_describes_every_option(name):
    ap = importlib.import_module(f"fakes.{name}").parser()
    done = subprocess.run(["/usr/bin/python3", os.path.join(HERE, f"{name}.py"), "--help"], capture_output=True,
                          text=True, timeout=30, check=False)
    assert done.returncode == 0, done.stderr
    assert ap.description, name
    for action in ap._actions:
        if isinstance(action, argparse._HelpAction):
            continue
        assert action.help, f"{name}: {action.option_strings or action.dest} has no description"
        for option in action.option_strings:
            assert option in done.stdout, option
