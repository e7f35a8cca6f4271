"""The U-Boot environment's redundant copies, written and read independently
of the tool's own code, and the words of the partition records it holds."""

from __future__ import annotations

import struct
import zlib
from dataclasses import dataclass

from .layout import pattern

ENV_SIZE = 0x40000
ENV_ERASE_UNIT = 0x80000


def env_image(variables: list[tuple[str, str]], flag: int) -> bytes:
    """One redundant environment copy: CRC-32 of the data area, flag byte,
    data area of NUL-ended name=value entries, an empty entry, zero fill."""
    data = b"".join(f"{k}={v}".encode() + b"\0" for k, v in variables) + b"\0"
    data = data.ljust(ENV_SIZE - 5, b"\0")
    return struct.pack("<I", zlib.crc32(data)) + bytes([flag]) + data


@dataclass
class EnvCopy:
    crc_ok: bool
    flag: int
    variables: list[tuple[str, str]]

    def get(self, name: str):
        for k, v in self.variables:
            if k == name:
                return v
        return None

    def as_dict(self) -> dict[str, str]:
        return dict(self.variables)


def env_parse(raw: bytes) -> EnvCopy:
    crc, flag = struct.unpack_from("<IB", raw, 0)
    data = raw[5:ENV_SIZE]
    variables = []
    pos = 0
    while pos < len(data) and data[pos] != 0:
        end = data.find(b"\0", pos)
        if end < 0:
            break  # not terminated (an erased copy): no more variables
        entry = data[pos:end].decode("latin-1")
        name, _, value = entry.partition("=")
        variables.append((name, value))
        pos = end + 1
    return EnvCopy(zlib.crc32(data) == crc, flag, variables)


def part_record(name: str, ver: int, size: int, date: int) -> str:
    return f"name:{name}\tver:0x{ver:08x}\tsize:{size}\tdate:0x{date:08x} "


def version_word(a: int, b: int, c: int, d: int) -> int:
    return a << 24 | b << 16 | c << 8 | d


def date_word(year: int, month: int, day: int) -> int:
    return year << 16 | month << 8 | day


def version_text(v: int) -> str:
    return f"{v >> 24}.{v >> 16 & 255}.{v >> 8 & 255}.{v & 255}"


def date_text(d: int) -> str:
    return f"{d >> 16}/{d >> 8 & 255}/{d & 255}"


# Bytes past the environment copy in its 0x80000-byte erase unit, which every
# write of the environment must keep.
ENV_TAIL = pattern("env-tail", ENV_ERASE_UNIT - ENV_SIZE)


def env_seed(variables: list[tuple[str, str]], flag: int) -> bytes:
    return env_image(variables, flag) + ENV_TAIL
