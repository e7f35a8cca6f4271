"""The camera as it leaves the factory: its product code, its environment and
what its flash holds before an installation."""

from __future__ import annotations

from .environment import date_word, env_seed, part_record, version_word
from .layout import BLOCK, CAMERA, pattern

# The camera as it leaves the factory: an AI camera of variant 1 (product code
# AI flag '4' at position 19, letters "1C" at 26-27) running bank 1, with
# records of its bootloader, running bank and AI partition.
DEFAULT_CODE = "XQR41J7302TB200F0330P00070000000"


def product_code(ai_flag: str = "0", letters: str = "00", tail: str = "0000") -> str:
    """A 32-character product code: AI flag digit at 19, AI letters at 26-27."""
    code = list(DEFAULT_CODE)
    code[19] = ai_flag
    code[26:28] = letters
    code[28:32] = tail
    return "".join(code)


AI_CAMERA_CODE = product_code("4", "1C", "0007")
BOOTARGS_BANK1 = ("mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 ip=dhcp root=ubi0:rootfs rw "
                  "rootfstype=ubifs init=/linuxrc")
BOOTCMD_BANK1 = "nand read 0x82000000 ker1 0x600000; bootm 0x82000000"
INSTALLED_FW = version_word(45, 7, 0, 78)
INSTALLED_DATE = date_word(2021, 8, 16)
UBOOT_VERSION = version_word(2, 1, 0, 3)


def factory_env() -> list[tuple[str, str]]:
    return [
        ("bootcmd", BOOTCMD_BANK1),
        ("bootdelay", "1"),
        ("baudrate", "115200"),
        ("bootargs", BOOTARGS_BANK1),
        ("ethaddr", "00:11:22:33:44:55"),
        ("sn", "CAM-0001"),
        ("chipinfo", AI_CAMERA_CODE),
        ("uboot", part_record("uboot", UBOOT_VERSION, 2 * BLOCK, date_word(2021, 3, 1))),
        ("ker1", part_record("ker1", INSTALLED_FW, 4 * BLOCK, INSTALLED_DATE)),
        ("fs1", part_record("fs1", INSTALLED_FW, 8 * BLOCK, INSTALLED_DATE)),
        ("ai", part_record("ai", version_word(1, 0, 0, 0), 2 * BLOCK, INSTALLED_DATE)),
    ]


def factory_seeds() -> dict[str, bytes]:
    """What the camera's flash holds before an installation: the environment
    on both devices (env1 the newer copy), the running bank and the other
    bank's old firmware; the AI partition is left to UBI."""
    return {
        "env1": env_seed(factory_env(), 5),
        "env2": env_seed(factory_env(), 4),
        "uboot": pattern("old-uboot", 2 * BLOCK),
        "ker1": pattern("cur-ker1", 4 * BLOCK),
        "fs1": pattern("cur-fs1", 8 * BLOCK),
        "ker2": pattern("old-ker2", CAMERA.partition_size("ker2")),
        "fs2": pattern("old-fs2", CAMERA.partition_size("fs2")),
    }
