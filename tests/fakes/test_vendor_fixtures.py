"""The documents the fake vendor host serves: well formed, complete, and the
web UI archive in step with its sources."""

import glob
import importlib.util
import ipaddress
import os
import re
import zipfile
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "vendor")
SOURCE_TOP = os.path.dirname(os.path.dirname(HERE))

CONSOLE_MODELS = {
    ("Microsoft", "Xbox"), ("Microsoft", "Xbox 360"), ("Microsoft", "Xbox One"),
    ("Sony", "PSP"), ("Sony", "PS Vita"), ("Sony", "Playstation 2"), ("Sony", "Playstation 3"),
    ("Sony", "Playstation 4"), ("Nintendo", "Gamecube"), ("Nintendo", "Switch"), ("Nintendo", "Wii"),
    ("Nintendo", "Wii U"),
}


def test_localisation_document():
    root = ET.parse(os.path.join(ROOT, "connector", "locales", "en.xml")).getroot()
    assert root.tag == "zuvstrings"
    strings = {}
    for e in root.findall("string"):
        assert e.get("id") not in strings, e.get("id")
        strings[e.get("id")] = e.text
    for key, text in strings.items():
        assert text.startswith(f"[{key}] "), key
        # Texts go into ';'-separated event lines and format strings.
        assert ";" not in text and "\t" not in text and "\r" not in text and "\n" not in text, key
        assert "%" not in text.replace("%1%", ""), key
    assert "%1%" in strings["ID_ERROR_7"]
    assert "%1%" in strings["ID_ERROR_11"]
    assert root.findall("guistring")
    languages = {e.get("id"): e.text for e in root.findall("language")}
    assert len(languages) >= 2 and languages["en"] == "English"

    # Every identifier the engine's code looks up has a text.
    used = set()
    for sub in ("app", "engine", "links", "ui"):
        for path in glob.glob(os.path.join(SOURCE_TOP, sub, "*.[ch]*")):
            with open(path, encoding="utf-8", errors="replace") as f:
                used.update(re.findall(r'"(ID_[A-Z0-9_]+)"', f.read()))
    assert used, "no identifiers found in the sources"
    assert sorted(used - set(strings)) == []


def test_server_configuration():
    root = ET.parse(os.path.join(ROOT, "connector", "clientgetconfig2.php")).getroot()
    assert root.tag == "config"
    versions = {e.get("module"): e.attrib for e in root.findall("version")}
    assert versions["zuv"]["current"] == "7.4.33" and versions["zuv"]["min"] == "7.4.0"
    assert versions["webui"]["current"] == "1.2"

    lab_net = ipaddress.ip_network("198.18.0.0/15")
    syls = root.findall("syl")
    assert len(syls) >= 2
    for s in syls:
        assert ipaddress.ip_address(s.get("ip")) in lab_net
        assert s.get("id") and s.get("name") and s.get("load").isdigit()

    models = set()
    prefixes = set()
    for c in root.findall("console"):
        models.add((c.get("manufacturer"), c.get("id")))
        macs = [m.text for m in c.findall("mac")]
        assert len(macs) == 1
        for m in macs:
            assert re.fullmatch(r"[0-9A-F]{6}", m), m
            first = int(m[:2], 16)
            assert first & 0x02 and not first & 0x01, m  # locally administered, not a group
            assert m not in prefixes and m not in ("FFFFFF", "01005E", "020203")
            prefixes.add(m)
    assert models == CONSOLE_MODELS

    # The README's table names the same prefixes.
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    for m in prefixes:
        assert f"| {m} |" in readme, m


def test_web_ui_archive_matches_its_sources(tmp_path):
    path = os.path.join(ROOT, "binary", "webui.zip")
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        infos = z.infolist()
        methods = {i.compress_type for i in infos}
        assert methods == {zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED}
        for i in infos:
            assert not i.flag_bits & 0x08, i.filename  # sizes in the local header
            with open(os.path.join(ROOT, "webui-src", i.filename), "rb") as f:
                assert z.read(i) == f.read(), i.filename
        names = {i.filename for i in infos}
        script = z.read("js/zuvUI.js").decode()

    # The engine reads the first "var version=" up to ';': 1.2.
    m = re.search(r"var version=([^;]*)", script)
    assert m and m.group(1) == "1.2"

    spec = importlib.util.spec_from_file_location("make_webui_zip", os.path.join(ROOT, "make_webui_zip.py"))
    maker = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(maker)
    assert names == set(maker.source_files())
    rebuilt = maker.build(str(tmp_path / "webui.zip"))
    with zipfile.ZipFile(rebuilt) as a, zipfile.ZipFile(path) as b:
        assert [(i.filename, i.compress_type, i.CRC) for i in a.infolist()] == \
               [(i.filename, i.compress_type, i.CRC) for i in b.infolist()]
