"""vcam's command line: the base initramfs for build.sh, and the camera's
/proc/mtd.

    python3 -m vcam [--machine x86-64|arm] initramfs | mtd-table
"""

from __future__ import annotations

import os
import sys

from . import machines
from .initramfs import build_base_initramfs
from .layout import CAMERA


def main(argv: list[str]) -> int:
    args = argv[1:]
    machine_name = None
    if args[:1] == ["--machine"] and len(args) >= 2:
        machine_name = args[1]
        args = args[2:]
    machine = machines.machine(machine_name)
    if args == ["initramfs"]:
        os.makedirs(machine.cache, exist_ok=True)
        build_base_initramfs(machine, CAMERA, machine.base_initramfs())
        machine.kernel_image()
        print(f"vm: {machine.base_initramfs()} ({os.path.getsize(machine.base_initramfs()) // 1024} KiB)")
        return 0
    if args == ["mtd-table"]:
        print(CAMERA.mtd_table(), end="")
        return 0
    print("usage: python3 -m vcam [--machine x86-64|arm] initramfs | mtd-table")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
