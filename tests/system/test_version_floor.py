"""The version floor on a camera running bank 1 whose root filesystem holds
/etc/upfw/min-version. A package below the floor is refused for installation
and extraction with every MTD device unchanged; with the floor lowered to the package's version the same
package installs."""

import hashlib

from tests.system.camera import contains, env_on_flash, eq, log_bytes, same_flash, step_ok
from vcam.factory import factory_seeds
from vcam.layout import CAMERA
from vcam.packages import AI_MASK, PACKAGES, component, good_components, mkupfw, without
from vcam.vm import Scenario

# Kernel and root filesystem only (45.7.0.79): the one installation writes
# two partitions and nothing else.
PARTS = without(without(good_components(), "bld"), "ai")
FLOOR = "/etc/upfw/min-version"
REFUSAL = ("Version floor check failed: root filesystem version 45.7.0.79 is below the floor 45.7.0.80 in "
           "/etc/upfw/min-version\n")


def scenario() -> Scenario:
    files = {
        "/dev/shm/old.bin": mkupfw(f"{PACKAGES}/floor/old.bin", PARTS, AI_MASK),
        FLOOR: b"45.7.0.80\n",
        "/tmp/ai_type": b"1\n",
        "/opt/app/libs/libvinlpr.so": b"\x7fELF stand-in\n",
    }
    script = f"""
step start true
dump before
step below update -u /dev/shm/old.bin
step below_extract update -a /dev/shm/old.bin
save below_extract /dev/shm/update
step below_both update -a -u -l /dev/shm/old.bin
save below_both /dev/shm/update
dump after
printf '45.7.0.79\\n' > {FLOOR}
step at_floor update -u /dev/shm/old.bin
dump installed ker2 fs2 env1 env2
"""
    return Scenario("version_floor", script, cmdline="ubi.mtd=fs1", files=files, seeds=factory_seeds(),
                    timeout=240)


def digests(r, dump: str) -> dict[str, str]:
    return {part: hashlib.sha256(r.flash(dump, part)).hexdigest() for part in CAMERA.names}


# Below the floor: exit status 235 (-21), the reason on standard error and
# in the result log, nothing on standard output (no pre-check ran), no
# stand-in called, and the SHA-256 of every MTD device as before.
def test_below_the_floor_changes_nothing(r):
    for name in ("below", "below_extract", "below_both"):
        s = r.step(name)
        eq(s.rc, 235, f"{name}: exit status")
        eq(s.out, "", f"{name}: stdout")
        eq(s.err, REFUSAL, f"{name}: stderr")
        eq(s.log, log_bytes(-21, REFUSAL), f"{name}: result log")
        eq(s.calls, r.step("start").calls, f"{name}: no stand-in called")
    for name in ("below_extract", "below_both"):
        eq(r.step(name).file("/dev/shm/update"), None, f"{name}: nothing extracted")
    eq(digests(r, "after"), digests(r, "before"), "SHA-256 of every MTD device")


# At the floor the same package installs into bank 2.
def test_at_the_floor_installs(r):
    s = r.step("at_floor")
    step_ok(s)
    eq(s.log, log_bytes(0, "update success!\n"), "result log")
    for slot, part in (("ker", "ker2"), ("fs", "fs2")):
        same_flash(r.flash("installed", part), CAMERA.flash_layout(component(PARTS, slot).padded(), part, []), part)
    env = env_on_flash(r, "installed")
    contains(env["bootargs"], "ubi.mtd=fs2", "bootargs")
    contains(env["bootcmd"], "ker2", "bootcmd")
