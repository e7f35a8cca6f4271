"""vcam's command line: the base initramfs for build.sh, and the camera's
/proc/mtd.

    python3 -m vcam [--machine x86-64|arm] initramfs | mtd-table
"""

from __future__ import annotations

import os
import sys

from . import machines
from .initramfs import build_base_initramfs
from .layout import mtd_table
from .machines import base_initramfs, kernel_image


def main(argv: list[str]) -> int:
    args = argv[1:]
    if args[:1] == ["--machine"] and len(args) >= 2:
        machines.use_machine(args[1])
        args = args[2:]
    if args == ["initramfs"]:
        os.makedirs(machines.MACHINE.cache, exist_ok=True)
        build_base_initramfs(base_initramfs())
        kernel_image()
        print(f"vm: {base_initramfs()} ({os.path.getsize(base_initramfs()) // 1024} KiB)")
        return 0
    if args == ["mtd-table"]:
        print(mtd_table(), end="")
        return 0
    print("usage: python3 -m vcam [--machine x86-64|arm] initramfs | mtd-table")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
