#!/usr/bin/python3
"""Builds binary/webui.zip from the files under webui-src/.

    /usr/bin/python3 tests/fakes/vendor/make_webui_zip.py [OUTPUT]

Entries are written in name order with a fixed time, so the same sources
give the same archive. The engine's archive reader needs the sizes in the
local headers (no trailing data descriptors), which zipfile writes for a
seekable output file. Files named in STORED are kept uncompressed, all others
are deflated, so the archive holds entries of both kinds.
"""

import os
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "webui-src")
OUTPUT = os.path.join(HERE, "binary", "webui.zip")
STORED = {"img/pixel.gif", "css/zuv.css"}
DATE_TIME = (2024, 1, 2, 3, 4, 6)


def source_files():
    names = []
    for top, _dirs, files in os.walk(SOURCE):
        for f in files:
            full = os.path.join(top, f)
            names.append(os.path.relpath(full, SOURCE).replace(os.sep, "/"))
    return sorted(names)


def build(output=OUTPUT):
    os.makedirs(os.path.dirname(output), exist_ok=True)
    with zipfile.ZipFile(output, "w") as z:
        for name in source_files():
            with open(os.path.join(SOURCE, name), "rb") as f:
                data = f.read()
            info = zipfile.ZipInfo(name, DATE_TIME)
            info.compress_type = zipfile.ZIP_STORED if name in STORED else zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            z.writestr(info, data)
    return output


if __name__ == "__main__":
    print(build(sys.argv[1] if len(sys.argv) > 1 else OUTPUT))
