"""Signed packages on a camera running bank 1. Without a trusted key a signed
and an unsigned package install alike. Then a key goes into /etc/upfw/keys:
an unsigned package, and one signed by another key, are refused with
nothing written or extracted, and the signed package installs."""

import os

from tests.system.camera import contains, env_on_flash, eq, lacks, log_bytes, same_flash, step_ok
from vcam.factory import factory_seeds
from vcam.layout import CAMERA
from vcam.packages import AI_MASK, KEYS, component, good_components, keygen, mkupfw, sign, without
from vcam.vm import Scenario

# Kernel and root filesystem only: every install writes the same two
# partitions and nothing else, so the three installs stay short.
PARTS = without(without(good_components(), "bld"), "ai")
REFUSAL = "Signature check failed: "
WATCHED = ("uboot", "ker1", "ker2", "fs1", "fs2", "ai", "env1", "env2")


KEY_IDS: dict[str, str] = {}


def scenario() -> Scenario:
    os.makedirs(KEYS, exist_ok=True)
    KEY_IDS["release"] = keygen("release")
    KEY_IDS["other"] = keygen("other")
    unsigned = mkupfw(f"{KEYS}/unsigned.bin", PARTS, AI_MASK)
    with open(f"{KEYS}/release.pub", "rb") as f:
        public_key = f.read()
    files = {
        "/dev/shm/unsigned.bin": unsigned,
        "/dev/shm/signed.bin": sign(f"{KEYS}/unsigned.bin", "release", f"{KEYS}/signed.bin"),
        "/dev/shm/other.bin": sign(f"{KEYS}/unsigned.bin", "other", f"{KEYS}/other.bin"),
        "/root/release.pub": public_key,
        "/tmp/ai_type": b"1\n",
        "/opt/app/libs/libvinlpr.so": b"\x7fELF stand-in\n",
    }
    script = """
# Back to bank 1 after an installation, with the AI partition as the
# camera has it after a boot and no result log.
bank1() {
  step $1 update -S 1
  rm -f /mnt/nand/upfw.log
  if [ ! -d /sys/class/ubi/ubi$AI_UBI ]; then rmmod ubi; attach_ai; fi
  grep -q ' /mnt/nand4 ' /proc/mounts || mount -t tmpfs -o size=1m ai /mnt/nand4
}
step plain_unsigned update -u /dev/shm/unsigned.bin
dump after_plain_unsigned ker2 fs2 env1 env2
bank1 back1
step plain_signed update -u /dev/shm/signed.bin
dump after_plain_signed ker2 fs2 env1 env2
bank1 back2
mkdir -p /etc/upfw/keys && cp /root/release.pub /etc/upfw/keys/release.pub
dump keyed_before
step keyed_unsigned update -u /dev/shm/unsigned.bin
step keyed_other update -a -u /dev/shm/other.bin
step keyed_extract update -a /dev/shm/unsigned.bin
save keyed_extract /dev/shm/update
dump keyed_after
step keyed_signed update -a -u /dev/shm/signed.bin
save keyed_signed /dev/shm/update
dump keyed_installed ker2 fs2 env1 env2
"""
    return Scenario("signing", script, cmdline="ubi.mtd=fs1", files=files, seeds=factory_seeds(),
                    timeout=300)


def expected(slot: str, partition: str) -> bytes:
    return CAMERA.flash_layout(component(PARTS, slot).padded(), partition, [])


def installed_bank2(r, dump: str) -> None:
    same_flash(r.flash(dump, "ker2"), expected("ker", "ker2"), f"{dump}: ker2")
    same_flash(r.flash(dump, "fs2"), expected("fs", "fs2"), f"{dump}: fs2")
    env = env_on_flash(r, dump)
    contains(env["bootargs"], "ubi.mtd=fs2", f"{dump}: bootargs")
    contains(env["bootcmd"], "ker2", f"{dump}: bootcmd")


# Without a key the trailer makes no difference: both packages install with
# the same output and leave the same partitions and boot texts.
def test_without_keys_both_install(r):
    unsigned, signed = r.step("plain_unsigned"), r.step("plain_signed")
    for s in (unsigned, signed, r.step("back1"), r.step("back2")):
        step_ok(s)
    for s in (unsigned, signed):
        eq(s.log, log_bytes(0, "update success!\n"), f"{s.name}: result log")
    # The first installation also dropped " ip=" from the factory bootargs,
    # which the bank switch back does not restore.
    first = unsigned.out.replace("unsigned.bin", "X").replace("bootargs have ip\n", "")
    eq(signed.out.replace("signed.bin", "X"), first, "stdout alike")
    eq(signed.err, unsigned.err, "stderr alike")
    installed_bank2(r, "after_plain_unsigned")
    installed_bank2(r, "after_plain_signed")


def refused(r, step: str, reason: str) -> None:
    s = r.step(step)
    text = REFUSAL + reason + "\n"
    eq(s.rc, 236, f"{step}: exit status")
    eq(s.out, "", f"{step}: stdout")
    eq(s.err, text, f"{step}: stderr")
    eq(s.log, log_bytes(-20, text), f"{step}: result log")
    eq(s.calls, r.step("back2").calls, f"{step}: no stand-in called since the last step before the key")


# With a key installed an unsigned package, or one signed by another key,
# is refused before its header is read: no pre-check, no extraction, no
# erase, no write of any partition or of the environment.
def test_with_key_refused_packages_change_nothing(r):
    refused(r, "keyed_unsigned", "package is not signed")
    refused(r, "keyed_other", f"package signed by unknown key {KEY_IDS['other']}")
    refused(r, "keyed_extract", "package is not signed")
    eq(r.step("keyed_extract").file("/dev/shm/update"), None, "nothing extracted")
    for part in WATCHED:
        same_flash(r.flash("keyed_after", part), r.flash("keyed_before", part), f"{part} untouched")


# The package signed by the trusted key is extracted and installed.
def test_with_key_signed_package_installs(r):
    s = r.step("keyed_signed")
    step_ok(s)
    eq(s.log, log_bytes(0, "update success!\n"), "result log")
    lacks(s.err, REFUSAL, "stderr")
    eq(s.file("/dev/shm/update"), component(PARTS, "cmd").padded(), "extracted command")
    installed_bank2(r, "keyed_installed")
