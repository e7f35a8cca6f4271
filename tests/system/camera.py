"""Fixtures and checks shared by the system tests: the camera's factory
environment, the upgrade packages (built with the project's mkupfw command,
damaged with plain byte edits where a test needs it), and comparison helpers
that explain a mismatch."""

from __future__ import annotations

import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "vm"))

import vcam  # noqa: E402
from vcam import (BLOCK, BOOTCMD_BANK1, DEFAULT_CODE, ENV_TAIL, PAGE, date_word,  # noqa: E402,F401
                  factory_env, factory_seeds, part_record, pattern, product_code, version_word)

PACKAGES = os.path.join(vcam.CACHE, "packages")
MKUPFW = os.path.join(vcam.BUILD, "mkupfw")


def as_flash(data: bytes, partition: str, bad_blocks: list[int]) -> bytes:
    """A seed as the partition holds it: bad blocks are never written."""
    out = bytearray(data.ljust(vcam.partition_size(partition), b"\xff"))
    for b in bad_blocks:
        out[b * BLOCK:(b + 1) * BLOCK] = b"\xff" * BLOCK
    return bytes(out)


# ---------------------------------------------------------------------------
# Packages.

class Component:
    def __init__(self, slot: str, data: bytes | None, version: int, date: int, addr: int = 0):
        self.slot, self.data, self.version, self.date, self.addr = slot, data, version, date, addr

    def padded(self) -> bytes:
        unit = 131072 if self.slot in ("bld", "bld2") else PAGE
        data = self.data or b""
        return data + b"\xff" * (-len(data) % unit)


def version_text(v: int) -> str:
    return f"{v >> 24}.{v >> 16 & 255}.{v >> 8 & 255}.{v & 255}"


def date_text(d: int) -> str:
    return f"{d >> 16}/{d >> 8 & 255}/{d & 255}"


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
# Expected texts.

def log_bytes(code: int, text: str) -> bytes:
    """The result log: the code record and the text record, 256 bytes each."""
    return f"{code}\n".encode().ljust(256, b"\0") + text.encode()[:255].ljust(256, b"\0")


def version_listing(env: dict[str, str]) -> str:
    """What `update --version` shows for an environment: the records with a
    non-zero version, marked by where their names stand in the boot texts."""
    out = "Kestranix update version: 0.1.0.1\n"
    bootargs, bootcmd = env.get("bootargs", ""), env.get("bootcmd", "")
    for name in vcam.NAMES:
        value = env.get(name)
        if not value:
            continue
        fields = dict(item.split(":", 1) for item in value.split() if ":" in item)
        ver, size, date = int(fields["ver"], 16), int(fields["size"]), int(fields["date"], 16)
        if ver == 0:
            continue
        if name in bootargs or name in bootcmd:
            out += f"{name}:(current)\n"
        elif "nfs" in bootargs and "fs" in name:
            out += f"{name}:(nfs)\n"
        else:
            out += f"{name}:\n"
        out += f"\tversion = {version_text(ver)}\n"
        out += f"\tsize    = {size // 1024} K\n"
        out += f"\tdate    = {date_text(date)}\n"
    return out


# ---------------------------------------------------------------------------
# Checks.

def eq(actual, expected, what: str) -> None:
    if isinstance(actual, bytes) and isinstance(expected, bytes) and actual != expected:
        raise AssertionError(f"{what}: {vcam.first_difference(actual, expected)}")
    if actual != expected:
        raise AssertionError(f"{what}:\n  expected {expected!r}\n  got      {actual!r}")


def contains(text: str, part: str, what: str) -> None:
    if part not in text:
        raise AssertionError(f"{what}: {part!r} not found in:\n{text[-3000:]}")


def lacks(text: str, part: str, what: str) -> None:
    if part in text:
        raise AssertionError(f"{what}: {part!r} should not be in:\n{text[-3000:]}")


def same_flash(actual: bytes, expected: bytes, what: str) -> None:
    if actual != expected:
        raise AssertionError(f"{what}: {vcam.first_difference(actual, expected)}")


def env_on_flash(r: vcam.Result, dump: str) -> dict[str, str]:
    """The environment the bootloader would take from a dump, after checking
    that both copies are valid and hold the same variables."""
    copy0, copy1 = r.env(dump)
    eq((copy0.crc_ok, copy1.crc_ok), (True, True), f"{dump}: CRC of env1 and env2 valid")
    eq(copy0.variables, copy1.variables, f"{dump}: env1 and env2 hold the same variables")
    return copy0.as_dict()


def step_ok(step: vcam.Step) -> None:
    if step.rc != 0:
        raise AssertionError(f"step {step.name} exited {step.rc}\nstdout:\n{step.out[-2000:]}\n"
                             f"stderr:\n{step.err[-2000:]}")
