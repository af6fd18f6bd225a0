"""The secure-login response of the engine (computed by the lab_secure_login
helper program from the engine's own code) against an independent computation
with Python's hashlib and base64, over a table of passwords, challenges and
client constants."""

import base64
import hashlib
import os
import subprocess

from fakes.sylvane_server import DEFAULT_CLIENT_KEY
from lab.engine import program

DEFAULT_KEY = bytes.fromhex(DEFAULT_CLIENT_KEY)


def b64decode_like_the_engine(text, capacity=15):
    """RFC 4648 decoding that skips characters outside the alphabet and stops
    at padding; nothing at all when the text could need more than `capacity`
    bytes. Unwritten bytes stay zero."""
    if (len(text) * 3 + 3) // 4 > capacity:
        return bytes(capacity)
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    out, group, bits = bytearray(), 0, 0
    for ch in text:
        if ch == "=":
            break
        v = alphabet.find(ch)
        if v < 0:
            continue
        group, bits = (group << 6) | v, bits + 6
        if bits >= 8:
            bits -= 8
            out.append((group >> bits) & 0xFF)
            group &= (1 << bits) - 1
    return bytes(out) + bytes(capacity - len(out))


def expected_response(password, challenge, key):
    h1 = hashlib.sha1(password).digest()
    h2 = hashlib.sha1(h1 + key[20:]).digest()
    h3 = hashlib.sha1(h2 + b64decode_like_the_engine(challenge)).digest()
    return base64.b64encode(h3).decode()


def test_responses_match_an_independent_computation():
    other_key = bytes(range(40))
    cases = [
        (b"password", "AAECAwQFBgcICQoLDA0O", DEFAULT_KEY),
        (b"", "AAECAwQFBgcICQoLDA0O", DEFAULT_KEY),
        (b"p\xe9ss w\xf6rd;!", base64.b64encode(os.urandom(15)).decode(), DEFAULT_KEY),
        (b"x" * 200, base64.b64encode(bytes(15)).decode(), other_key),
        (b"secret", "////////////////////", other_key),
        # Fewer characters, padding, and more than 20 characters (nothing
        # decoded): the unwritten challenge bytes are zero.
        (b"secret", "AAEC", DEFAULT_KEY),
        (b"secret", "AAECAw==", DEFAULT_KEY),
        (b"secret", "AAECAwQFBgcICQoLDA0OAAAA", DEFAULT_KEY),
        (b"secret", "-", DEFAULT_KEY),
    ]
    for _ in range(20):
        cases.append((os.urandom(12), base64.b64encode(os.urandom(15)).decode(), os.urandom(40)))
    lines = "".join(f"{(p.hex() or '-')} {c} {k.hex()}\n" for p, c, k in cases)
    out = subprocess.run([program("lab_secure_login")], input=lines, capture_output=True, text=True,
                         check=True, timeout=60).stdout.splitlines()
    assert len(out) == len(cases)
    for (password, challenge, key), got in zip(cases, out):
        want = expected_response(password, "" if challenge == "-" else challenge, key)
        assert got == want, (password, challenge)
        assert len(got) == 28 and got.endswith("=")
