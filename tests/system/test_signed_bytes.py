"""Only signed bytes are handed out or booted, on a camera running bank 1
that trusts a key, when the signed package changes after its check.

The extraction: the package's command is rewritten through a shared
mapping, keeping its CRC-32, while the tool reads the sensor file in its
pre-check (after the signature check, before the extraction): a FIFO there
holds the tool until the rewrite is done. The extraction refuses the
forged command and leaves nothing at /dev/shm/update.

Writes through a shared mapping: the kernel is rewritten the same way when
the tool removes the old result log (after the pre-check). The file's
times do not move, so the integrity check takes the CRC-32s of the
signature check and the forged kernel reaches ker2, where its read-back
proof fails. The boot bank stays on bank 1, the bank stays named
unproved, and `update -S 2` refuses to boot it. A clean installation of
the signed package takes the name off."""

import os

from tests.system.camera import contains, env_on_flash, eq, lacks, log_bytes, same_flash, step_ok
from vcam.factory import factory_seeds
from vcam.layout import CAMERA
from vcam.packages import (
    AI_MASK,
    KEYS,
    entry,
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
# Build 77: the pre-check reads the sensor file, where the scenario holds
# the tool while it rewrites the command.
BUILD_77 = version_word(45, 7, 0, 77)
PARTS_77 = replace(replace(PARTS, "fs", version=BUILD_77), "ker", version=BUILD_77)
REFUSAL = "Bank 2 holds bytes not proved signed (upfw_unproved); install a signed package first!\n"

# Reads /tmp/hold when it is a FIFO (mapforge writes the package then),
# before the real rm runs.
RM_STANDIN = b"""#!/bin/sh
if [ -p /tmp/hold ]; then
  cat /tmp/hold >/dev/null
  /bin/busybox rm -f /tmp/hold
fi
exec /bin/busybox rm "$@"
"""

FORGED: dict[str, bytes] = {}


def scenario() -> Scenario:
    os.makedirs(KEYS, exist_ok=True)
    keygen("release")
    mkupfw(f"{KEYS}/bytes-77.bin", PARTS_77, AI_MASK)
    cmd77 = sign(f"{KEYS}/bytes-77.bin", "release", f"{KEYS}/bytes-77-signed.bin")
    mkupfw(f"{KEYS}/bytes.bin", PARTS, AI_MASK)
    signed = sign(f"{KEYS}/bytes.bin", "release", f"{KEYS}/bytes-signed.bin")
    FORGED["cmd"] = forge_keeping_crc(cmd77, 0)
    FORGED["ker"] = forge_keeping_crc(signed, 2)
    with open(f"{KEYS}/release.pub", "rb") as f:
        public_key = f.read()
    files = {
        "/dev/shm/cmd77.bin": cmd77,
        "/dev/shm/signed.bin": signed,
        "/dev/shm/clean.bin": signed,
        "/root/cmd77-forged.bin": FORGED["cmd"],
        "/root/ker-forged.bin": FORGED["ker"],
        "/root/release.pub": public_key,
        "/root/standin/rm": RM_STANDIN,
        "/tmp/ai_type": b"1\n",
        "/opt/app/libs/libvinlpr.so": b"\x7fELF stand-in\n",
    }
    script = """
chmod 755 /root/standin/rm
chmod 644 /dev/shm/cmd77.bin /dev/shm/signed.bin /dev/shm/clean.bin
mkdir -p /etc/upfw/keys && cp /root/release.pub /etc/upfw/keys/release.pub
rm -f /mnt/nand/upfw.log /dev/shm/update

mkfifo /tmp/sensor_type
mapforge /dev/shm/cmd77.bin /root/cmd77-forged.bin /tmp/sensor_type
step extract_forged update -a /dev/shm/cmd77.bin
save extract_forged /dev/shm/update
save extract_forged /dev/shm/cmd77.bin
rm -f /tmp/sensor_type /mnt/nand/upfw.log

dump before_mapped
mkfifo /tmp/hold
mapforge /dev/shm/signed.bin /root/ker-forged.bin /tmp/hold
echo old >/mnt/nand/upfw.log
step mapped env PATH=/root/standin:$PATH update -u /dev/shm/signed.bin
save mapped /dev/shm/signed.bin
dump after_mapped
step switch_refused update -S 2
dump after_refused env1 env2
rm -f /mnt/nand/upfw.log
step reinstall update -u /dev/shm/clean.bin
dump reinstalled ker2 fs2 env1 env2
"""
    return Scenario("signed_bytes", script, cmdline="ubi.mtd=fs1", files=files, seeds=factory_seeds(),
                    timeout=400)


# The command rewritten after the signature check, CRC-32 kept, is not
# handed out: the run fails with the changed package's text and nothing is
# put at /dev/shm/update.
def test_forged_command_not_extracted(r):
    s = r.step("extract_forged")
    eq(s.file("/dev/shm/cmd77.bin"), FORGED["cmd"], "the package was rewritten during the run")
    eq(s.rc, 255, f"exit status\n{s.err}")
    contains(s.err, "check_img_crc cmd failed\n", "stderr")
    eq(s.log, log_bytes(-1, "check_img_crc cmd failed\n"), "result log")
    eq(s.file("/dev/shm/update"), None, "nothing extracted")


# The kernel written through the mapping after the check: the stamp did not
# move, the forged bytes reached ker2 and failed their read-back proof. The
# boot bank stays and bank 2 stays named unproved.
def test_mapped_kernel_fails_its_proof(r):
    s = r.step("mapped")
    eq(s.file("/dev/shm/signed.bin"), FORGED["ker"], "the package was rewritten through the mapping")
    eq(s.rc, 0x0E, f"exit status\n{s.err}")
    contains(s.err, "Check flash data crc failed. \n", "stderr")
    eq(s.log, log_bytes(0x20E, "ErrCode(0x0000020e) \n"), "result log")
    offset, size = entry(FORGED["ker"], 2)
    forged = FORGED["ker"][offset:offset + size]
    same_flash(r.flash("after_mapped", "ker2"), CAMERA.flash_layout(forged, "ker2", []), "ker2 holds the forged kernel")
    for part in ("uboot", "ker1", "fs1", "fs2", "ai"):
        same_flash(r.flash("after_mapped", part), r.flash("before_mapped", part), f"{part} untouched")
    env = env_on_flash(r, "after_mapped")
    contains(env["bootargs"], "ubi.mtd=fs1", "bootargs")
    contains(env["bootcmd"], "ker1", "bootcmd")
    eq(env.get("upfw_unproved"), "2", "upfw_unproved")


# The bank switch refuses the bank that holds the forged kernel: nothing
# written, no reboot.
def test_switch_refuses_unproved_bank(r):
    s = r.step("switch_refused")
    eq(s.rc, 255, "exit status")
    eq(s.err, REFUSAL + "switch system faild.\n", "stderr")
    lacks(s.out, "Filesys will switch", "stdout")
    eq(s.calls, r.step("mapped").calls, "no reboot")
    eq(env_on_flash(r, "after_refused"), env_on_flash(r, "after_mapped"), "environment unchanged")


# A clean installation of the signed package proves every byte and takes
# the bank's name off in the write that moves the boot texts.
def test_clean_installation_takes_the_name_off(r):
    s = r.step("reinstall")
    step_ok(s)
    eq(s.log, log_bytes(0, "update success!\n"), "result log")
    env = env_on_flash(r, "reinstalled")
    contains(env["bootargs"], "ubi.mtd=fs2", "bootargs")
    contains(env["bootcmd"], "ker2", "bootcmd")
    eq(env.get("upfw_unproved"), None, "upfw_unproved")
