"""A package rewritten in place while `update -u` runs, on a camera running
bank 1. A stand-in for the shell's `rm` (run by the tool after its
pre-check, to remove the old result log) rewrites the package file through
the same inode before it hands over to busybox's rm.

Without keys: a second upload whose root filesystem is below the version
floor is not installed under the header that passed the pre-check; the
integrity check refuses its components before anything is erased.

With a trusted key: the signed package's kernel is rewritten with attacker
bytes that keep the header's CRC-32. The run ends with the kernel's CRC
failure code and the boot bank stays; nothing of it boots."""

import os

from tests.system.camera import contains, env_on_flash, eq, log_bytes, same_flash
from vcam.factory import factory_seeds
from vcam.packages import (
    AI_MASK,
    KEYS,
    forge_keeping_crc,
    good_components,
    keygen,
    mkupfw,
    replace,
    sign,
    version_word,
    without,
)
from vcam.vm import Scenario

PARTS = without(without(good_components(), "bld"), "ai")
WATCHED = ("uboot", "ker1", "ker2", "fs1", "fs2", "ai")
BELOW_FLOOR = version_word(45, 7, 0, 76)


# Rewrites the package named in /tmp/rewrite (target, then source) once,
# when the tool removes the old result log.
RM_STANDIN = b"""#!/bin/sh
if [ -f /tmp/rewrite ]; then
  read -r target source </tmp/rewrite
  rm_real() { /bin/busybox rm "$@"; }
  rm_real -f /tmp/rewrite
  cat "$source" >"$target"
fi
exec /bin/busybox rm "$@"
"""


def scenario() -> Scenario:
    os.makedirs(KEYS, exist_ok=True)
    keygen("release")
    good = mkupfw(f"{KEYS}/change-good.bin", PARTS, AI_MASK)
    floor = mkupfw(f"{KEYS}/change-floor.bin",
                   replace(PARTS, "fs", data=b"second upload " * 40000, version=BELOW_FLOOR), AI_MASK)
    signed = sign(f"{KEYS}/change-good.bin", "release", f"{KEYS}/change-signed.bin")
    with open(f"{KEYS}/release.pub", "rb") as f:
        public_key = f.read()
    files = {
        "/dev/shm/good.bin": good,
        "/dev/shm/floor.bin": floor,
        "/dev/shm/signed.bin": signed,
        "/dev/shm/forged.bin": forge_keeping_crc(signed, 2),
        "/root/release.pub": public_key,
        "/root/standin/rm": RM_STANDIN,
        "/tmp/ai_type": b"1\n",
        "/opt/app/libs/libvinlpr.so": b"\x7fELF stand-in\n",
    }
    script = """
chmod 755 /root/standin/rm
chmod 644 /dev/shm/good.bin /dev/shm/signed.bin
step floor_alone update -u /dev/shm/floor.bin
rm -f /mnt/nand/upfw.log
dump before_upload
echo "/dev/shm/good.bin /dev/shm/floor.bin" >/tmp/rewrite
echo old >/mnt/nand/upfw.log
step second_upload env PATH=/root/standin:$PATH update -u /dev/shm/good.bin
dump after_upload
mkdir -p /etc/upfw/keys && cp /root/release.pub /etc/upfw/keys/release.pub
rm -f /mnt/nand/upfw.log
dump before_forged
echo "/dev/shm/signed.bin /dev/shm/forged.bin" >/tmp/rewrite
echo old >/mnt/nand/upfw.log
step forged env PATH=/root/standin:$PATH update -u /dev/shm/signed.bin
dump after_forged
"""
    return Scenario("package_change", script, cmdline="ubi.mtd=fs1", files=files, seeds=factory_seeds(),
                    timeout=300)


def test_below_floor_alone_is_refused(r):
    s = r.step("floor_alone")
    eq(s.rc, 240, "exit status")


# The second upload is judged against the header that passed the pre-check
# and refused before the first erase.
def test_second_upload_refused_before_erase(r):
    s = r.step("second_upload")
    eq(s.rc, 254, f"exit status\n{s.err}")
    contains(s.err, "Verify update firmware faild!\n", "stderr")
    eq(s.log, log_bytes(-2, "verify update firmware faild!\n"), "result log")
    for part in WATCHED:
        same_flash(r.flash("after_upload", part), r.flash("before_upload", part), f"{part} untouched")


# The forged kernel keeps its CRC-32 but is not the signed one: the file
# was written after the signature check, so the integrity check refuses it
# before the first erase, and the boot bank stays.
def test_forged_kernel_never_boots(r):
    s = r.step("forged")
    eq(s.rc, 254, f"exit status\n{s.err}")
    contains(s.err, "Verify update firmware faild!\n", "stderr")
    eq(s.log, log_bytes(-2, "verify update firmware faild!\n"), "result log")
    env = env_on_flash(r, "after_forged")
    contains(env["bootargs"], "ubi.mtd=fs1", "bootargs")
    contains(env["bootcmd"], "ker1", "bootcmd")
    for part in WATCHED:
        same_flash(r.flash("after_forged", part), r.flash("before_forged", part), f"{part} untouched")
