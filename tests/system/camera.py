"""Checks shared by the system tests: the texts and logs the tool should
leave, and comparison helpers that explain a mismatch. The fixtures (the
factory camera, packages) are the harness's, in the package vcam."""

from __future__ import annotations

from vcam.environment import date_text, version_text
from vcam.layout import BLOCK, CAMERA, first_difference
from vcam.vm import Result, Step


def as_flash(data: bytes, partition: str, bad_blocks: list[int]) -> bytes:
    """A seed as the partition holds it: bad blocks are never written."""
    out = bytearray(data.ljust(CAMERA.partition_size(partition), b"\xff"))
    for b in bad_blocks:
        out[b * BLOCK:(b + 1) * BLOCK] = b"\xff" * BLOCK
    return bytes(out)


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
    for name in CAMERA.names:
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
        raise AssertionError(f"{what}: {first_difference(actual, expected)}")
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
        raise AssertionError(f"{what}: {first_difference(actual, expected)}")


def env_on_flash(r: Result, dump: str) -> dict[str, str]:
    """The environment the bootloader would take from a dump, after checking
    that both copies are valid and hold the same variables."""
    copy0, copy1 = r.env(dump)
    eq((copy0.crc_ok, copy1.crc_ok), (True, True), f"{dump}: CRC of env1 and env2 valid")
    eq(copy0.variables, copy1.variables, f"{dump}: env1 and env2 hold the same variables")
    return copy0.as_dict()


def step_ok(step: Step) -> None:
    if step.rc != 0:
        raise AssertionError(f"step {step.name} exited {step.rc}\nstdout:\n{step.out[-2000:]}\n"
                             f"stderr:\n{step.err[-2000:]}")
