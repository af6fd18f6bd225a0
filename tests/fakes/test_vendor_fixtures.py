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


# The engine's sources: every folder that goes into the executable.
ENGINE_FOLDERS = ("base", "app", "engine", "links", "ui", "zuvengine")
# The lookups of a text by its identifier (g_guiStrings is only served
# whole, to the web UI). Functions that hand one of their parameters to a
# lookup are found by the scan and count as lookups too.
MAP_LOOKUP = re.compile(r"\bg_strings\s*(?:\[|\.(?:find|at|count)\s*\()")
TEXT_FUNCTION = "LocalisedText"
# Lookups whose argument is neither a literal nor a parameter, by file and
# argument, and where their identifiers come from: "ID_*" literals, which the
# scan collects wherever they stand.
COMPUTED_ARGUMENTS = {
    ("app/ServerConfig.cpp", "which"): "one of two literals",
    ("app/UserConfig.cpp", "o.descriptionId"): "the settings table (app/UserConfigOptions.h)",
}
KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof"}
LITERAL = re.compile(r'^"([^"\\]*)"$')
DECLARATION = re.compile(r"^(?:const\s+)?[\w:]+(?:<[^()]*>)?(?:\s*[&*]+\s*|\s+)\w+$")


def engine_sources():
    for folder in ENGINE_FOLDERS:
        for path in sorted(glob.glob(os.path.join(SOURCE_TOP, folder, "**", "*.*"), recursive=True)):
            if path.endswith((".cpp", ".h")):
                with open(path, encoding="utf-8", errors="replace") as f:
                    yield os.path.relpath(path, SOURCE_TOP), f.read()


def without_comments(code):
    """The code with comments blanked out (string literals kept)."""
    return re.sub(r'"(?:\\.|[^"\\\n])*"|//[^\n]*|/\*.*?\*/',
                  lambda m: m.group(0) if m.group(0).startswith('"') else " ", code, flags=re.S)


def argument_after(code, start):
    """The first argument of the call (or the index) whose bracket ends just
    before `start`, stripped, and where it ends."""
    depth, i, quote = 0, start, None
    while i < len(code):
        c = code[i]
        if quote:
            if c == "\\":
                i += 1
            elif c == quote:
                quote = None
        elif c in "\"'":
            quote = c
        elif c in "([{":
            depth += 1
        elif c in ")]}" or (c == "," and depth == 0):
            if depth == 0:
                return code[start:i].strip(), i
            depth -= 1
        i += 1
    raise AssertionError("unbalanced call at " + code[start:start + 40])


def enclosing_parameters(code, position):
    """(name, parameter names) of the function whose body holds `position`:
    the last function header before it."""
    header = None
    for m in re.finditer(r"\b(\w+)\s*\(([^()]*)\)\s*(?:const\s*)?(?:noexcept\s*)?\{", code[:position]):
        if m.group(1) not in KEYWORDS:
            header = m
    if header is None:
        return None, set()
    names = {re.findall(r"\w+", p)[-1] for p in header.group(2).split(",") if re.findall(r"\w+", p)}
    return header.group(1), names


def text_ids_the_engine_uses():
    """Every text identifier the engine's code can look up, and the lookup
    functions found. Fails on a lookup whose identifier it cannot trace."""
    sources = [(path, without_comments(code)) for path, code in engine_sources()]
    used = set()
    for _, code in sources:
        used.update(re.findall(r'"(ID_[A-Z0-9_]+)"', code))
    functions, done = {TEXT_FUNCTION}, False
    while not done:
        done, untraced = True, []
        for path, code in sources:
            calls = list(MAP_LOOKUP.finditer(code))
            calls += re.finditer(r"\b(?:" + "|".join(sorted(functions)) + r")\s*\(", code)
            for m in calls:
                argument, end = argument_after(code, m.end())
                if re.match(r"\]\s*=[^=]", code[end:]):
                    continue  # the loader storing a text
                literal = LITERAL.match(argument)
                if literal:
                    used.add(literal.group(1))
                    continue
                if DECLARATION.match(argument):
                    continue  # the lookup function's own declaration
                function, parameters = enclosing_parameters(code, m.start())
                if argument in parameters:
                    if function not in functions:
                        functions.add(function)
                        done = False
                elif (path, argument) not in COMPUTED_ARGUMENTS:
                    untraced.append(f"{path}: {code[m.start():m.end()]}{argument}")
    # An identifier put together from pieces ("ID_ERROR_" + n) cannot be
    # checked here: keep identifiers whole in the code.
    for path, code in sources:
        untraced += [f"{path}: {m.group(0)}" for m in re.finditer(r'"ID_[A-Z0-9_]*_"', code)]
    assert untraced == [], f"lookups whose identifiers this test cannot trace: {untraced}; add them to " \
        "COMPUTED_ARGUMENTS with where their identifiers come from"
    return used, functions


def test_every_text_id_the_engine_uses_has_a_text():
    root = ET.parse(os.path.join(ROOT, "connector", "locales", "en.xml")).getroot()
    texts = {e.get("id") for e in root.findall("string")}
    used, functions = text_ids_the_engine_uses()
    # One identifier of each way one reaches a lookup: literally, through a
    # function that passes its parameter on, from a table; and one that is
    # not named ID_*.
    assert {"ID_ZUVENGINE", "ID_ERROR_14", "ID_STATUS_SHUTTING_DOWN", "ID_CONFIG_ADAPTER",
            "ZUV_STATUS_UI_ATTACHED"} <= used
    assert {"FatalText", "SendUiStatus", "UiStatus"} <= functions
    assert sorted(used - texts) == []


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
