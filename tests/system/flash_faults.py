"""Faults of the real flash stack for the system tests and the campaign:
nandsim failing erases, programs and reads, and the tool killed at its Nth
flash request. Fixtures (packages, seeds, fault cases, kill points) and the
checks of what each run left, decoded here and not by the tool.

The camera runs bank 1 with the factory environment (env1 the newer copy)
and one bad block in fs2; the packages carry a bootloader, kernel, root
filesystem and AI component, so an installation writes uboot, ker2, fs2 and
ai in that order, each followed by its record, and last the boot arguments.
"""

from __future__ import annotations

from dataclasses import dataclass

from tests.system.camera import eq, log_bytes
from vcam.environment import EnvCopy, env_parse, env_seed, part_record, version_word
from vcam.factory import BOOTCMD_BANK1, factory_env
from vcam.layout import BLOCK, CAMERA, PAGE, pattern
from vcam.packages import AI_MASK, FW, FW_DATE, NEW_UBOOT, PACKAGES, Component, mkupfw
from vcam.vm import Result, Scenario

BAD = {"fs2": [0]}
FIRST_BLOCK = {p: CAMERA.partition_offset_blocks(p) for p in CAMERA.names}
WRITTEN = ("uboot", "ker2", "fs2", "ai")          # in the order an installation writes them
SLOT = {"uboot": "bld", "ker1": "ker", "ker2": "ker", "fs1": "fs", "fs2": "fs", "ai": "ai"}
PACKAGE = "/dev/shm/pkg.bin"
FACTORY = dict(factory_env())


def components(ker_pages: int, fs_pages: int, ai_pages: int) -> list[Component]:
    return [
        Component("cmd", b"#!/bin/sh\necho 'package command'\n", version_word(1, 0, 0, 3), FW_DATE),
        Component("bld", pattern("new-uboot", BLOCK), NEW_UBOOT, FW_DATE, 0x80800000),
        Component("ker", pattern("new-ker", ker_pages * PAGE), FW, FW_DATE, 0x82000000),
        Component("fs", pattern("new-fs", fs_pages * PAGE), FW, FW_DATE),
        Component("tool", None, version_word(1, 0, 0, 0), FW_DATE),
        Component("ai", pattern("new-ai", ai_pages * PAGE), version_word(1, 2, 0, 0), FW_DATE),
    ]


# For the flash faults: components over several blocks, so that a fault can
# sit in a later block. For the kills: as few requests as an installation
# of every kind of partition allows (the bootloader is one whole block).
FAULT_PACKAGE = components(2 * 64 + 3, 3 * 64, 64 + 10)
KILL_PACKAGE = components(3, 4, 2)


def seeds() -> dict[str, bytes]:
    """The flash before an installation: the factory environment, one block
    of old contents in every partition an installation may write."""
    out = {
        "env1": env_seed(factory_env(), 5),
        "env2": env_seed(factory_env(), 4),
    }
    for part in ("uboot", "ker1", "fs1", "ker2"):
        out[part] = pattern(f"old-{part}", BLOCK)
    out["fs2"] = pattern("old-fs2", 2 * BLOCK)  # its first block is bad
    return out


def component(package: list[Component], slot: str) -> Component:
    return next(c for c in package if c.slot == slot)


def span_blocks(package: list[Component], part: str) -> int:
    """Blocks from the partition's start that hold the component, bad ones included."""
    pages = len(component(package, SLOT[part]).padded()) // PAGE
    blocks, used = 0, 0
    while used < pages:
        if blocks not in BAD.get(part, []):
            used += 64
        blocks += 1
    return max(blocks, 1)


def hashed_ranges(package: list[Component]) -> str:
    parts = ("uboot", "ker1", "ker2", "fs1", "fs2", "ai")
    return " ".join(f"{p}:{span_blocks(package, p) * BLOCK}" for p in parts)


def new_contents(package: list[Component], part: str) -> bytes:
    data = CAMERA.flash_layout(component(package, SLOT[part]).padded(), part, BAD.get(part, []))
    return data[:span_blocks(package, part) * BLOCK]


def old_contents(package: list[Component], part: str) -> bytes:
    seed = seeds().get(part, b"")
    data = bytearray(seed.ljust(CAMERA.partition_size(part), b"\xff"))
    for b in BAD.get(part, []):
        data[b * BLOCK:(b + 1) * BLOCK] = b"\xff" * BLOCK
    return bytes(data[:span_blocks(package, part) * BLOCK])


def sha256(data: bytes) -> str:
    import hashlib
    return hashlib.sha256(data).hexdigest()


def new_record(package: list[Component], part: str) -> str:
    c = component(package, SLOT[part])
    return part_record(part, c.version, len(c.padded()), c.date)


def package_files(name: str, package: list[Component]) -> dict[str, bytes]:
    return {
        PACKAGE: mkupfw(f"{PACKAGES}/{name}/pkg.bin", package, AI_MASK),
        "/tmp/ai_type": b"1\n",
        "/opt/app/libs/libvinlpr.so": b"\x7fELF stand-in\n",
    }


# ---------------------------------------------------------------------------
# What a run left.

@dataclass
class Flash:
    """The environment the bootloader takes and the state of each partition."""
    env: dict[str, str] | None   # None: neither copy valid (the default environment)
    copies: tuple
    states: dict[str, str]       # partition -> "new", "old" or "other"

    @property
    def bank(self) -> int | None:
        if self.env is None:
            return None
        args, cmd = self.env.get("bootargs", ""), self.env.get("bootcmd", "")
        fs = 1 if "ubi.mtd=fs1" in args else 2 if "ubi.mtd=fs2" in args else None
        ker = 1 if "ker1" in cmd else 2 if "ker2" in cmd else None
        if fs != ker:
            raise AssertionError(f"bootargs boot fs{fs} but bootcmd ker{ker}:\n  {args}\n  {cmd}")
        return fs


def selected(copy0: EnvCopy, copy1: EnvCopy) -> EnvCopy | None:
    """The copy the bootloader uses: the valid one, the newer when both are."""
    if copy0.crc_ok and copy1.crc_ok:
        f0, f1 = copy0.flag, copy1.flag
        if (f0, f1) == (255, 0):
            return copy1
        if (f0, f1) == (0, 255):
            return copy0
        return copy1 if f1 > f0 else copy0
    if copy0.crc_ok:
        return copy0
    if copy1.crc_ok:
        return copy1
    return None


def flash_after(r: Result, step: str, package: list[Component]) -> Flash:
    raw0, raw1 = r.flash(step, "env1"), r.flash(step, "env2")
    copy0, copy1 = env_parse(raw0), env_parse(raw1)
    chosen = selected(copy0, copy1)
    hashes = dict(line.split() for line in r.text(f"{step}/hashes").splitlines())
    states = {}
    for part, h in hashes.items():
        states[part] = ("new" if h == sha256(new_contents(package, part))
                        else "old" if h == sha256(old_contents(package, part)) else "other")
    return Flash(chosen.as_dict() if chosen else None, (copy0, copy1), states)


def check_consistent(f: Flash, package: list[Component], what: str, written: tuple = WRITTEN) -> set[str]:
    """Never the default environment; both boot texts on one bank; a record
    changed only when its partition holds the new component; the new bank
    only when all its partitions were written and proved. Returns the
    partitions whose records are new."""
    if f.env is None:
        raise AssertionError(f"{what}: neither environment copy is valid: the default environment "
                             f"(flags {f.copies[0].flag}, {f.copies[1].flag})")
    proved = set()
    for part in written:
        record = f.env.get(part)
        if record == new_record(package, part):
            if f.states.get(part) != "new":
                raise AssertionError(f"{what}: record of {part} is new but {part} holds {f.states.get(part)} data")
            proved.add(part)
        elif record != FACTORY.get(part):
            raise AssertionError(f"{what}: record of {part} is neither old nor new: {record!r}")
    bank = f.bank
    new_bank = 2 if "ker2" in written else 1
    if bank == new_bank and proved != set(written):
        raise AssertionError(f"{what}: boots bank {bank} while only {sorted(proved)} of "
                             f"{list(written)} were proved")
    for name, value in FACTORY.items():
        if name not in CAMERA.names and name not in ("bootargs", "bootcmd"):
            eq(f.env.get(name), value, f"{what}: {name}")
    return proved


def check_booted(r: Result, step: str, f: Flash) -> None:
    """The guest's model of the bootloader booted the bank decoded here."""
    booted = r.text(f"{step}/booted")
    if f"ubi.mtd=fs{f.bank}" not in booted:
        raise AssertionError(f"{step}: environment names bank {f.bank}, the camera booted {booted.strip()!r}")


def check_again(r: Result, step: str, package: list[Component], booted_bank: int) -> None:
    """The installation after a fault or kill succeeds into the other bank,
    which the camera then boots with the new components."""
    s = r.step(step)
    if s.rc != 0:
        raise AssertionError(f"{step}: exit {s.rc}\nstdout:\n{s.out[-1500:]}\nstderr:\n{s.err[-1500:]}")
    eq(s.log, log_bytes(0, "update success!\n"), f"{step}: result log")
    target = 2 if booted_bank == 1 else 1
    f = flash_after(r, step, package)
    written = ("uboot", f"ker{target}", f"fs{target}", "ai")
    proved = check_consistent(f, package, step, written)
    eq(f.bank, target, f"{step}: bank booted next")
    eq(proved, set(written), f"{step}: partitions proved")
    if target == 1:
        eq(f.env.get("bootcmd"), BOOTCMD_BANK1, f"{step}: bootcmd")


def log_text(code: int) -> str:
    texts = {0: "update success!\n", -2: "verify update firmware faild!\n"}
    return texts.get(code, f"ErrCode(0x{code & 0xffffffff:08x}) \n")


# ---------------------------------------------------------------------------
# nandsim faults. Page and block numbers count over the whole chip. Writes
# of the seeds count against a weak page's budget; reads of a grave page
# are counted from its first read.

@dataclass
class Fault:
    name: str
    params: str
    code: int                 # the run's result code
    message: str              # on standard error
    proved: tuple             # partitions proved (their records new)
    dmesg: str = "simulating"


def page(part: str, block: int, page_in_block: int) -> int:
    return (FIRST_BLOCK[part] + block) * 64 + page_in_block


def block(part: str, b: int) -> int:
    return FIRST_BLOCK[part] + b


ERASE = "Fail on erase mtd device!\n"
PROGRAM = "Pwrite file to mtd fail.\n"
CRC = "Check flash data crc failed. \n"
ALL = WRITTEN
# Environment writes before the boot arguments: one per partition record.
RECORD_WRITES = len(WRITTEN)

FAULTS = [
    # An erase that fails (the block is erased and then reports failure).
    Fault("weakblock-uboot", f"weakblocks={block('uboot', 1)}:0", 0x901, ERASE, ()),
    Fault("weakblock-ker2", f"weakblocks={block('ker2', 1)}:0", 0xA01, ERASE, ("uboot",)),
    Fault("weakblock-fs2", f"weakblocks={block('fs2', 2)}:0", 0xC01, ERASE, ("uboot", "ker2")),
    Fault("weakblock-ai", f"weakblocks={block('ai', 0)}:0", 0x881, ERASE, ("uboot", "ker2", "fs2")),
    # env1 holds the current copy and fails every erase after env2 took
    # the change: env2 carries every record and the boot arguments.
    Fault("weakblock-env1", f"weakblocks={block('env1', 0)}:0", 0, "MTD erase error on /dev/mtd1: ", ALL),
    # env2, the other device, fails every write; env1 takes each change.
    Fault("weakblock-env2", f"weakblocks={block('env2', 0)}:0", 0, "MTD erase error on /dev/mtd2: ", ALL),
    # A program that fails: the first page of a partition, or a page in the
    # middle of a block whose first pages were written (a block going bad
    # during the write).
    Fault("weakpage-uboot", f"weakpages={page('uboot', 0, 10)}:1", 0x90A, PROGRAM, ()),
    Fault("weakpage-ker2", f"weakpages={page('ker2', 1, 5)}:0", 0xA0A, PROGRAM, ("uboot",)),
    Fault("weakpage-fs2", f"weakpages={page('fs2', 2, 7)}:0", 0xC0A, PROGRAM, ("uboot", "ker2")),
    Fault("weakpage-ai", f"weakpages={page('ai', 1, 3)}:0", 0x88A, PROGRAM, ("uboot", "ker2", "fs2")),
    # env1's first page is programmed by the seed and by every record write;
    # the program of the boot arguments fails there after env2 took them.
    Fault("weakpage-env1", f"weakpages={page('env1', 0, 0)}:{1 + RECORD_WRITES}", 0,
          "Write error on /dev/mtd1: ", ALL),
    Fault("weakpage-env2", f"weakpages={page('env2', 0, 3)}:1", 0, "Write error on /dev/mtd2: ", ALL),
    # A page that reads back wrong bytes (an uncorrectable ECC error, which
    # the MTD character device does not report): only the CRC sees it.
    Fault("gravepage-uboot", f"gravepages={page('uboot', 0, 20)}:0", 0x10E, CRC, ()),
    Fault("gravepage-ker2", f"gravepages={page('ker2', 2, 1)}:0", 0x20E, CRC, ("uboot",)),
    Fault("gravepage-fs2", f"gravepages={page('fs2', 3, 60)}:0", 0x40E, CRC, ("uboot", "ker2")),
    Fault("gravepage-ai", f"gravepages={page('ai', 1, 0)}:0", 0x8E, CRC, ("uboot", "ker2", "fs2")),
    # The load reads the current copy wrong: the other copy is taken.
    Fault("gravepage-env1", f"gravepages={page('env1', 0, 1)}:0", 0, "", ALL),
    Fault("gravepage-env2", f"gravepages={page('env2', 1, 2)}:0", 0, "", ALL),
    # Bit flips on reads, corrected by ECC: nothing to see.
    Fault("bitflips", "bitflips=1", 0, "", ALL, dmesg="flipping bit"),
]
SUBSET_FAULTS = ["weakblock-ker2", "weakpage-fs2", "gravepage-uboot", "weakpage-env1", "bitflips"]


def fault_script(faults: list[Fault]) -> str:
    ranges = hashed_ranges(FAULT_PACKAGE)
    lines = ["umount /mnt/nand4", ". /camera/faults.sh"]
    for f in faults:
        # Bit flips are random (about one page read in a thousand): the run
        # is repeated until one happened during it.
        until = f"UNTIL='{f.dmesg}' " if f.name == "bitflips" else ""
        lines.append(f"{until}fault_case {f.name} '{f.params}' {PACKAGE} {ranges}")
    return "\n".join(lines) + "\n"


def fault_scenario(name: str, faults: list[Fault]) -> Scenario:
    return Scenario(name, fault_script(faults), bad_blocks=BAD, files=package_files(name, FAULT_PACKAGE),
                    seeds=seeds(), timeout=120 + 90 * len(faults), quiet=True)


def check_fault(r: Result, f: Fault) -> None:
    s = r.step(f.name)
    what = f"fault {f.name} ({f.params})"
    if s.rc != f.code & 0xFF:
        raise AssertionError(f"{what}: exit {s.rc}, expected {f.code & 0xFF}\nstderr:\n{s.err[-2000:]}")
    eq(s.log, log_bytes(f.code, log_text(f.code)), f"{what}: result log")
    if f.message and f.message not in s.err:
        raise AssertionError(f"{what}: {f.message!r} not in stderr:\n{s.err[-2000:]}")
    if f.dmesg not in r.text(f"{f.name}/dmesg"):
        raise AssertionError(f"{what}: the fault did not fire (no {f.dmesg!r} in the kernel log):\n"
                             f"{r.text(f'{f.name}/dmesg')[-1500:]}")
    flash = flash_after(r, f.name, FAULT_PACKAGE)
    proved = check_consistent(flash, FAULT_PACKAGE, what)
    eq(proved, set(f.proved), f"{what}: partitions whose records are new")
    # What the tool reports is what the next boot uses.
    eq(flash.bank, 2 if f.code == 0 else 1, f"{what}: bank the next boot uses after exit code {f.code}")
    check_booted(r, f.name, flash)
    check_again(r, f"{f.name}-again", FAULT_PACKAGE, flash.bank)


# ---------------------------------------------------------------------------
# Kills.

def install_requests(package: list[Component]) -> list[tuple[str, str]]:
    """(partition, kind) of every flash request of one installation, in order:
    per partition the erase program's block erases (bad blocks skipped) and
    the page writes, then its record (other device first: erase and write of
    the copy's erase unit on env2, then on env1); last the boot arguments."""
    out = []
    for part in WRITTEN:
        bad = BAD.get(part, [])
        out += [(part, "erase")] * (CAMERA.partition_blocks(part) - len(bad))
        out += [(part, "write")] * (len(component(package, SLOT[part]).padded()) // PAGE)
        out += env_requests()
    return out + env_requests()


def env_requests() -> list[tuple[str, str]]:
    return [("env2", "erase"), ("env2", "write"), ("env1", "erase"), ("env1", "write")]


def listed(r: Result, step: str) -> tuple[list[tuple[str, str]], str]:
    """The requests that ran and the one killed ("" when none was)."""
    done, killed = [], ""
    for line in r.text(f"{step}/list").splitlines():
        words = line.split()
        if not words or words[0] == "done":
            continue
        entry = (CAMERA.names[int(words[2 if words[0] != "killed" else 3][3:])],
                 words[3 if words[0] != "killed" else 4])
        if words[0] == "killed":
            killed = f"{entry[0]} {entry[1]}"
        else:
            done.append(entry)
    return done, killed


def kill_script(points: str | None, first: int = 1, stride: int = 1, env_changes: bool = True) -> str:
    """Kills of one installation at the given points (all when None, the
    sweep from first in steps of stride), then of one variable change and
    one bank switch at every request."""
    lines = ["umount /mnt/nand4", "busybox rmmod ubi", ". /camera/faults.sh",
             f"HASHES='{hashed_ranges(KILL_PACKAGE)}'"]
    if points is None:
        lines.append(f"kill_sweep install {first} {stride} update -u {PACKAGE}")
    else:
        lines += [f"KILL_POINTS='{points}'", f"kill_points install update -u {PACKAGE}"]
    if env_changes:
        lines += ["HASHES=", "kill_sweep name 1 1 update -N SN-NEW", "kill_sweep switch 1 1 update -S 2"]
    return "\n".join(lines) + "\n"


def kill_scenario(name: str, script: str, timeout: int) -> Scenario:
    return Scenario(name, script, bad_blocks=BAD, files=package_files(name, KILL_PACKAGE), seeds=seeds(),
                    timeout=timeout, quiet=True)


def kill_steps(r: Result, sweep: str) -> list[int]:
    prefix = f"{sweep}-"
    return sorted({int(p[len(prefix):].split("/")[0]) for p in r.files
                   if p.startswith(prefix) and p[len(prefix):].split("/")[0].isdigit()})


def check_install_kill(r: Result, n: int) -> str:
    """One kill of the installation at request n; returns the kind killed."""
    step = f"install-{n}"
    expected = install_requests(KILL_PACKAGE)
    done, killed = listed(r, step)
    if n > len(expected):
        eq(killed, "", f"{step}: nothing killed past the last request")
        eq(done, expected, f"{step}: the requests of a whole installation")
        eq(r.step(step).rc, 0, f"{step}: exit status")
        return "none"
    eq(done, expected[:n - 1], f"{step}: requests before the kill")
    eq(killed, " ".join(expected[n - 1]), f"{step}: request killed")
    eq(r.step(step).rc, 137, f"{step}: exit status (SIGKILL)")
    f = flash_after(r, step, KILL_PACKAGE)
    check_consistent(f, KILL_PACKAGE, f"kill at request {n} ({killed})")
    check_booted(r, step, f)
    check_again(r, f"{step}-again", KILL_PACKAGE, f.bank)
    return killed


def check_env_kill(r: Result, sweep: str, n: int, name: str, old: str, new: str) -> str:
    """One kill of a variable change at request n: the old environment or the new one."""
    step = f"{sweep}-{n}"
    done, killed = listed(r, step)
    copy0, copy1 = r.env(step)
    chosen = selected(copy0, copy1)
    if chosen is None:
        raise AssertionError(f"{step}: neither copy valid (the default environment)")
    env = chosen.as_dict()
    expected_old = dict(FACTORY)
    expected_new = dict(FACTORY, **{name: new}) if name != "bootargs" else dict(
        FACTORY, bootargs=FACTORY["bootargs"].replace("fs1", "fs2"),
        bootcmd=FACTORY["bootcmd"].replace("ker1", "ker2"))
    if env not in (expected_old, expected_new):
        raise AssertionError(f"{step}: neither the old nor the new environment: {env}")
    if not killed:
        eq(env, expected_new, f"{step}: the change done")
        eq(done, env_requests(), f"{step}: requests of one environment write")
        return "none"
    eq(done, env_requests()[:n - 1], f"{step}: requests before the kill")
    return killed
