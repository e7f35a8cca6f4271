"""Plans (--plan) on a camera running bank 1: a plan changes no MTD device,
writes or removes no result log, and the installation that follows does what the plan
said: refused by the version floor with the same exit status, then, with the
floor lowered, installed into the partitions the plan named."""

import hashlib

from tests.system.camera import contains, env_on_flash, eq, lacks, same_flash, step_ok
from vcam.factory import factory_seeds
from vcam.layout import CAMERA
from vcam.packages import AI_MASK, PACKAGES, component, good_components, mkupfw, without
from vcam.vm import Scenario

# Kernel and root filesystem only (45.7.0.79).
PARTS = without(without(good_components(), "bld"), "ai")
FLOOR = "/etc/upfw/min-version"
WOULD_WRITE = "Plan: the update would go on to write. Nothing was written.\n"
FLOOR_REFUSED = (
    "Plan: the update would be refused by the version floor check (root filesystem version 45.7.0.79 is below"
    " the floor 45.7.0.80 in /etc/upfw/min-version) with result -21 (exit status 235). Nothing was written.\n"
)


def scenario() -> Scenario:
    files = {
        "/dev/shm/pkg.bin": mkupfw(f"{PACKAGES}/plan/pkg.bin", PARTS, AI_MASK),
        FLOOR: b"45.7.0.80\n",
        "/tmp/ai_type": b"1\n",
        "/opt/app/libs/libvinlpr.so": b"\x7fELF stand-in\n",
    }
    script = f"""
step start true
dump before
step plan_floor update --plan /dev/shm/pkg.bin
dump after_plan_floor
step install_floor update -u /dev/shm/pkg.bin
printf '45.7.0.79\\n' > {FLOOR}
step plan update --plan /dev/shm/pkg.bin
dump after_plan
step install update -u /dev/shm/pkg.bin
dump installed ker2 fs2 env1 env2
"""
    return Scenario("plan", script, cmdline="ubi.mtd=fs1", files=files, seeds=factory_seeds(), timeout=240)


def digests(r, dump: str) -> dict[str, str]:
    return {part: hashlib.sha256(r.flash(dump, part)).hexdigest() for part in CAMERA.names}


# Neither plan changes the SHA-256 of any MTD device, writes or removes a
# result log (none before the first, the refused installation's before the
# second) or calls a stand-in (no erase, no detach).
def test_plans_change_nothing(r):
    eq(r.step("start").log, None, "no result log before")
    for name, dump, log_before in (("plan_floor", "after_plan_floor", "start"),
                                   ("plan", "after_plan", "install_floor")):
        s = r.step(name)
        eq(digests(r, dump), digests(r, "before"), f"{name}: SHA-256 of every MTD device")
        eq(s.log, r.step(log_before).log, f"{name}: result log as it was")
        eq(s.calls, r.step("start").calls, f"{name}: no stand-in called")
        lacks(s.err, "Has update, update again!", f"{name}: stderr")


# Below the floor the plan says so with the installation's exit status, and
# the installation that follows is refused with it.
def test_floor_refusal_as_planned(r):
    plan = r.step("plan_floor")
    eq(plan.rc, 235, "plan exit status")
    contains(plan.out, FLOOR_REFUSED, "plan verdict")
    contains(plan.err, "Version floor check failed: root filesystem version 45.7.0.79 is below the floor", "stderr")
    eq(r.step("install_floor").rc, plan.rc, "installation's exit status")


# With the floor lowered the plan names ker2 and fs2 and nothing else, and
# the installation writes exactly those, then boots bank 2.
def test_installation_does_what_the_plan_said(r):
    plan = r.step("plan")
    step_ok(plan)
    contains(plan.out, "Plan: running bank 1, new kernel and root filesystem go to bank 2\n", "plan bank")
    planned = [line.split()[1] for line in plan.out.splitlines()
               if line.startswith("Plan: ") and " good pages " in line]
    eq(planned, ["ker2", "fs2"], "planned partitions")
    contains(plan.out, WOULD_WRITE, "plan verdict")
    s = r.step("install")
    step_ok(s)
    for slot, part in (("ker", "ker2"), ("fs", "fs2")):
        same_flash(r.flash("installed", part), CAMERA.flash_layout(component(PARTS, slot).padded(), part, []), part)
    env = env_on_flash(r, "installed")
    contains(env["bootargs"], "ubi.mtd=fs2", "bootargs")
    contains(env["bootcmd"], "ker2", "bootcmd")
