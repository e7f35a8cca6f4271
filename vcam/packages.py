"""Upgrade packages for the virtual camera: built with the project's mkupfw
command from components, damaged with plain byte edits where a test needs
it, and signed with keys made by mkupfw."""

from __future__ import annotations

import hashlib
import os
import struct
import subprocess
import zlib

from .environment import date_text, date_word, version_text, version_word
from .layout import BLOCK, PAGE, pattern
from .machines import BUILD, CACHE

PACKAGES = os.path.join(CACHE, "packages")
MKUPFW = os.path.join(BUILD, "mkupfw")
KEYS = os.path.join(PACKAGES, "signing")


class Component:
    def __init__(self, slot: str, data: bytes | None, version: int, date: int, addr: int = 0):
        self.slot, self.data, self.version, self.date, self.addr = slot, data, version, date, addr

    def padded(self) -> bytes:
        unit = 131072 if self.slot in ("bld", "bld2") else PAGE
        data = self.data or b""
        return data + b"\xff" * (-len(data) % unit)


def mkupfw(path: str, components: list[Component], mask: int) -> bytes:
    """Builds a package with the project's mkupfw command."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    args = [MKUPFW, "-o", path, "-m", hex(mask)]
    for c in components:
        arg = c.slot
        if c.data is not None:
            src = f"{path}.{c.slot}"
            with open(src, "wb") as f:
                f.write(c.data)
            arg += "=" + src
        arg += f",version={version_text(c.version)},date={date_text(c.date)}"
        if c.addr:
            arg += f",addr={c.addr:#x}"
        args += ["-s", arg]
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"mkupfw failed ({done.returncode}): {done.stderr.strip()}")
    with open(path, "rb") as f:
        return f.read()


ENTRY = 80
NAME_FIELD = 24


def entry(package: bytes, slot: int) -> tuple[int, int]:
    """offset and size of a slot."""
    return struct.unpack_from("<II", package, slot * ENTRY)


def without_name(package: bytes, slot: int) -> bytes:
    out = bytearray(package)
    out[slot * ENTRY + NAME_FIELD:slot * ENTRY + NAME_FIELD + 52] = b"\0" * 52
    return bytes(out)


def damaged(package: bytes, slot: int) -> bytes:
    """One byte of the slot's data changed; its CRC no longer holds."""
    offset, size = entry(package, slot)
    out = bytearray(package)
    out[offset + size // 2] ^= 0x5A
    return bytes(out)


def forge_keeping_crc(package: bytes, slot: int) -> bytes:
    """The package with the slot's bytes changed and its last four bytes
    chosen so that the CRC-32 stays the header's."""
    offset, size = entry(package, slot)
    data = bytearray(package[offset:offset + size])
    target = zlib.crc32(data)
    for i in range(0, size - 4, 7):
        data[i] ^= 0x5A
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = 0xEDB88320 ^ (c >> 1) if c & 1 else c >> 1
        table.append(c)
    top = {t >> 24: i for i, t in enumerate(table)}
    want = target ^ 0xFFFFFFFF
    index = [0] * 4
    for k in range(3, -1, -1):
        index[k] = top[want >> 24]
        want = ((want ^ table[index[k]]) << 8) & 0xFFFFFFFF
    reg = zlib.crc32(bytes(data[:size - 4])) ^ 0xFFFFFFFF
    for k in range(4):
        data[size - 4 + k] = (reg ^ index[k]) & 0xFF
        reg = (reg >> 8) ^ table[index[k]]
    assert zlib.crc32(data) == target
    return package[:offset] + bytes(data) + package[offset + size:]


FW = version_word(45, 7, 0, 79)
FW_DATE = date_word(2021, 9, 27)
NEW_UBOOT = version_word(2, 1, 0, 4)
AI_MASK = 0x2  # serves AI variant 1


def good_components() -> list[Component]:
    return [
        Component("cmd", b"#!/bin/sh\necho 'package command'\n", version_word(1, 0, 0, 3), FW_DATE),
        Component("bld", pattern("new-uboot", BLOCK + BLOCK // 2), NEW_UBOOT, FW_DATE, 0x80800000),
        Component("ker", pattern("new-ker", 5 * BLOCK + 3000), FW, FW_DATE, 0x82000000),
        Component("fs", pattern("new-fs", 10 * BLOCK + 5 * PAGE), FW, FW_DATE),
        Component("tool", None, version_word(1, 0, 0, 0), FW_DATE),
        Component("ai", pattern("new-ai", 3 * BLOCK), version_word(1, 2, 0, 0), FW_DATE),
    ]


def replace(components: list[Component], slot: str, **changes) -> list[Component]:
    out = []
    for c in components:
        if c.slot == slot:
            c = Component(c.slot, changes.get("data", c.data), changes.get("version", c.version),
                          changes.get("date", c.date), c.addr)
        out.append(c)
    return out


def without(components: list[Component], slot: str) -> list[Component]:
    return [c for c in components if c.slot != slot]


def component(components: list[Component], slot: str) -> Component:
    return next(c for c in components if c.slot == slot)


# ---------------------------------------------------------------------------
# Signing.

def keygen(name: str) -> str:
    """A key pair in KEYS made once (kept, so that VM_REUSE checks the same
    keys); returns its identifier: the first 8 bytes of the public key's
    SHA-512."""
    base = f"{KEYS}/{name}"
    if not os.path.exists(base + ".pub"):
        subprocess.run([MKUPFW, "--keygen", base], capture_output=True, check=True)
    with open(base + ".pub") as f:
        word, key = f.read().split()
    if word != "upfw-ed25519-public-key":
        raise AssertionError(f"{name}.pub:\n  expected {'upfw-ed25519-public-key'!r}\n  got      {word!r}")
    return hashlib.sha512(bytes.fromhex(key)).hexdigest()[:16]


def sign(src: str, key: str, out: str) -> bytes:
    """The package SRC signed with the key NAME of KEYS, written to OUT."""
    subprocess.run([MKUPFW, "--sign", src, "-k", f"{KEYS}/{key}.key", "-o", out], check=True,
                   capture_output=True)
    with open(out, "rb") as f:
        return f.read()
