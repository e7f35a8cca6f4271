"""Installation cost against the flash's floor, on the virtual camera.

For each package size (MiB) it boots the virtual camera (scripts/vm) with the
kernel and root filesystem partitions enlarged to hold the package, and in
that one boot it alternates, REPS times:

  floor    for each component the installer writes (kernel, then root
           filesystem, on the bank that is not running): our flash_erase on
           the partition, the padded component written to /dev/mtdN with
           plain page-sized writes (dd bs=2048 from the package file), and
           the same pages read back (dd bs=2048 to /dev/null);
  install  `update -u` of the package, on a camera set back to its factory
           environment and with the AI partition mounted again;
  keyed    with --signed only: the package is signed, and right after each
           install the same `update -u` runs once more on a camera that
           trusts the signing key (/etc/upfw/keys), so the pair shows what
           checking the signature costs. Before it, bench/vm/macspeed.c
           times Poly1305 on the guest itself: the work of the proof that
           the bytes written are the signed ones, apart from the flash.
  progress with --progress only: the same `update -u` once more with
           --progress; before it, bench/vm/progress_speed.cc times the
           progress reporter's own work on the guest.

Both run under tsrun (bench/vm/tsrun.c), which time-stamps every output line
on a pseudo terminal, samples the tool's peak resident set and reports its
CPU time in user mode and in the kernel (where nandsim's delays go: the
user time shows the tool's own work far more steadily than the wall
clock). A marker
program (bench/vm/marker.c) in place of /usr/sbin/flash_erase (running the
real one) and of sync prints markers, so that the installation's trace
splits into phases: start-up and pre-check, integrity
check, planning and AI partition release, and per component erase, write,
read-back and environment writes.

    python3 -m bench.vm.bench_install [--arm] [--sizes 8,32,64] [--reps 2] [--nand chip|memory] [--signed]
                                      [--out out/bench]

Writes OUT/install-NAND.md (the tables) and OUT/install-NAND.json (every
figure; with --signed install-NAND-signed.*, with --arm install-NAND-arm.*
or install-NAND-signed-arm.*), and prints the tables. --arm boots the ARM
virtual camera with the camera's own armhf `update`; tsrun and marker must
then be built for armhf (scripts/bench-install.sh does both).
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import time
from itertools import pairwise

from vcam import machines
from vcam.environment import env_seed
from vcam.factory import factory_env
from vcam.initramfs import Cpio, camera_config
from vcam.layout import Layout, pattern
from vcam.machines import BUILD, GUEST, REPO, Machine
from vcam.vm import Scenario, run

MiB = 1024 * 1024

# The camera's partition table with the banks enlarged for a 64 MiB package
# (erase blocks of 128 KiB): ker 9 MiB, fs 60 MiB each; the rest as on the
# virtual camera. 1154 of the chip's 2048 blocks.
BENCH_LAYOUT = Layout((
    ("uboot", 4), ("env1", 8), ("env2", 8), ("ker1", 72), ("ker2", 72),
    ("fs1", 480), ("fs2", 480), ("cfg", 4), ("oem", 4), ("rsd", 4), ("ai", 16),
))

# nandsim timing. "chip": delays of a small SLC NAND like the camera's
# (page read 25 us, page program 250 us, block erase 2 ms, 25 ns per byte
# on the bus); "memory": none, the flash works at memory speed.
NAND_TIMINGS = {
    "chip": "do_delays=1 access_delay=25 programm_delay=250 erase_delay=2 output_cycle=25 input_cycle=25",
    "memory": "",
}

# Floor: one line per component "DEV OFFSET SIZE" in /bench/components.
FLOOR = """#!/bin/sh
while read -r dev offset size; do
  pages=$((size / 2048))
  echo "@floor-erase $dev"
  /usr/sbin/flash_erase.real $dev 0 0 || exit 1
  echo "@floor-write $dev"
  dd if=/dev/shm/updateFM.bin of=$dev bs=2048 skip=$((offset / 2048)) count=$pages 2>/dev/null || exit 1
  echo "@floor-read $dev"
  dd if=$dev of=/dev/null bs=2048 count=$pages 2>/dev/null || exit 1
done </bench/components
echo "@floor-end"
"""

SCRIPT = """
B=/bench
# tsrun runs the commands on a pseudo terminal.
grep -q " /dev/pts " /proc/mounts || mount -t devpts devpts /dev/pts
chmod 755 $B/tsrun $B/marker $B/floor.sh
[ -f $B/macspeed ] && chmod 755 $B/macspeed
[ -f $B/progress_speed ] && chmod 755 $B/progress_speed
mv /usr/sbin/flash_erase /usr/sbin/flash_erase.real
cp $B/marker /usr/sbin/flash_erase
cp $B/marker /usr/sbin/sync
for p in /sys/module/nandsim/parameters/*; do echo "${p##*/}=$(cat $p)"; done >$R/nandsim-parameters
for m in mtd1 mtd2; do dd if=/dev/$m of=/tmp/factory-$m bs=131072 count=4 2>/dev/null; done
say "bench: package $(wc -c </dev/shm/updateFM.bin) bytes"
# The factory state for every installation: environment, AI partition
# mounted, no result log.
factory() {
  for m in mtd1 mtd2; do
    /usr/sbin/flash_erase.real /dev/$m 0 4 >/dev/null 2>&1
    dd if=/tmp/factory-$m of=/dev/$m bs=131072 2>/dev/null
  done
  grep -q " /mnt/nand4 " /proc/mounts || mount -t tmpfs -o size=1m ai /mnt/nand4
  rm -f /mnt/nand/upfw.log
  /bin/busybox sync; echo 3 >/proc/sys/vm/drop_caches
}
i=1
while [ $i -le {reps} ]; do
  mkdir -p $R/floor$i $R/install$i
  say "bench: floor $i"
  $B/tsrun $R/floor$i/trace $B/floor.sh
  factory
  say "bench: install $i"
  $B/tsrun $R/install$i/trace update -u
  if [ -f $B/release.pub ]; then
    # This guest's own Poly1305 speed, the proof's work apart from the flash.
    for chunk in 2048 32768; do $B/macspeed 64 $chunk >>$R/macspeed; done
    mkdir -p $R/keyed$i /etc/upfw/keys
    cp $B/release.pub /etc/upfw/keys/
    factory
    say "bench: install with a trusted key $i"
    $B/tsrun $R/keyed$i/trace update -u
    rm -rf /etc/upfw/keys
  fi
  if [ -f $B/progress ]; then
    mkdir -p $R/progress$i
    factory
    # The reporter's own work on this guest, apart from the flash.
    $B/progress_speed /tmp/bench-speed.json 64 >>$R/progress-speed
    say "bench: install with --progress $i"
    $B/tsrun $R/progress$i/trace update -u --progress /tmp/bench-progress.json
    cp /tmp/bench-progress.json $R/progress$i/document.json
  fi
  i=$((i + 1))
done
"""


def sign_package(path: str, work: str) -> bytes:
    """Signs the package in place with a key made for the benchmark;
    returns the public key file's bytes."""
    key = os.path.join(work, "bench-key")
    for ext in (".key", ".pub"):
        if os.path.exists(key + ext):
            os.remove(key + ext)
    mkupfw = os.path.join(BUILD, "mkupfw")
    subprocess.run([mkupfw, "--keygen", key], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([mkupfw, "--sign", path, "-k", key + ".key"], check=True)
    with open(key + ".pub", "rb") as f:
        return f.read()


def make_package(size_mib: int, work: str, signed: bool = False) -> tuple[bytes, list[tuple[str, int, int]], bytes]:
    """A package of about size_mib MiB: an eighth kernel, the rest root
    filesystem, with the versions and AI mask that the factory camera
    accepts. Returns the package and the (slot, offset, size) of the kernel
    and root filesystem entries."""
    os.makedirs(work, exist_ok=True)
    ker_size = size_mib * MiB // 8 - 4096
    fs_size = size_mib * MiB - ker_size - 2 * 4096
    paths = {}
    for slot, size in (("ker", ker_size), ("fs", fs_size)):
        paths[slot] = os.path.join(work, f"{slot}-{size_mib}.bin")
        with open(paths[slot], "wb") as f:
            f.write(pattern(f"bench {slot} {size_mib} MiB", size))
    out = os.path.join(work, f"updateFM-{size_mib}.bin")
    subprocess.run([os.path.join(BUILD, "mkupfw"), "-o", out, "-m", "0x2",
                    "-s", f"ker={paths['ker']},version=45.7.0.79,date=2021/9/27,addr=0x82000000",
                    "-s", f"fs={paths['fs']},version=45.7.0.79,date=2021/9/27",
                    "-s", "tool,version=1.0.0.0"], check=True)
    public_key = sign_package(out, work) if signed else b""
    with open(out, "rb") as f:
        package = f.read()
    entries = []
    for slot in (2, 3):  # kernel, root filesystem: the installer's order
        base = 80 * slot
        offset = int.from_bytes(package[base:base + 4], "little")
        size = int.from_bytes(package[base + 4:base + 8], "little")
        entries.append((("ker", "fs")[slot - 2], offset, size))
    return package, entries, public_key


def camera_lib_with_nand_opts() -> str:
    """The guest helpers with NAND_OPTS (nandsim parameters from the camera
    config) on nandsim's insmod line, unless they take it already."""
    with open(os.path.join(GUEST, "camera-lib.sh")) as f:
        lib = f.read()
    if "NAND_OPTS" in lib:
        return lib
    anchor = "insmod nandsim.ko "
    if lib.count(anchor) != 1:
        raise SystemExit("bench: cannot find the nandsim insmod line in camera-lib.sh")
    return lib.replace(anchor, anchor + "$NAND_OPTS ")


class BenchScenario(Scenario):
    """A scenario whose camera has the benchmark's partition table and NAND
    timing: its config, /proc/mtd and helpers ride in one more archive
    behind the scenario's, which the kernel unpacks over the base
    initramfs's. The config names the machine, so the scenario is made for
    the one it boots on."""

    def __init__(self, machine: Machine, name: str, nand_opts: str, *args, **kwargs) -> None:
        super().__init__(name, *args, layout=BENCH_LAYOUT, **kwargs)
        self.machine = machine
        self.nand_opts = nand_opts

    def archive(self) -> bytes:
        overlay = Cpio()
        config = camera_config(self.machine, self.layout) + f"NAND_OPTS='{self.nand_opts}'\n"
        overlay.file("camera/config", config.encode())
        overlay.file("camera/mtd", self.layout.mtd_table().encode())
        overlay.file("camera/lib.sh", camera_lib_with_nand_opts().encode())
        return super().archive() + overlay.finish()


def parse_trace(raw: str) -> tuple[list[tuple[float, str]], dict]:
    lines = []
    exit_info = {}
    for line in raw.splitlines():
        if line.startswith("@exit "):
            fields = line.split()[1:]
            code, hwm, maxrss, seconds = fields[:4]
            exit_info = {"status": int(code), "vmhwm_kb": int(hwm), "maxrss_kb": int(maxrss),
                         "seconds": float(seconds)}
            if len(fields) >= 6:
                exit_info["user"], exit_info["sys"] = float(fields[4]), float(fields[5])
            continue
        t, _, text = line.partition(" ")
        lines.append((float(t), text))
    return lines, exit_info


def first(lines: list[tuple[float, str]], prefix: str, after: float = -1.0) -> float:
    for t, text in lines:
        if t >= after and text.strip().startswith(prefix):
            return t
    raise ValueError(f"no line starting with {prefix!r} after {after}")


def floor_phases(trace: str) -> dict:
    lines, info = parse_trace(trace)
    if info.get("status") != 0:
        raise ValueError(f"floor failed: {trace[-500:]}")
    phases = {"erase": 0.0, "write": 0.0, "read": 0.0}
    marks = [(t, text.split()[0]) for t, text in lines if text.startswith("@floor-")]
    for (t0, what), (t1, _) in pairwise(marks):
        key = what.replace("@floor-", "")
        if key in phases:
            phases[key] += t1 - t0
    phases["total"] = marks[-1][0] - marks[0][0]
    return phases


def install_phases(trace: str) -> dict:
    """Phases of one `update -u` from its time-stamped trace."""
    lines, info = parse_trace(trace)
    if info.get("status") != 0:
        raise ValueError(f"installation failed with status {info.get('status')}: {trace[-800:]}")
    verify = first(lines, "Verify image")
    ptb = first(lines, "Get old ptb information!", verify)
    mtd = first(lines, "Get mtd device information!", ptb)
    bank = first(lines, "current is fs", mtd)
    release = first(lines, "====== mnt_dir:", bank)
    update_marks = [t for t, text in lines if text.startswith("Update ") and "partition:[" in text]
    end = first(lines, "end UPFW_run_update", ptb)
    phases = {"start-up and pre-check": verify, "integrity check": ptb - verify,
              "MTD discovery": bank - mtd, "planning": (mtd - ptb) + (release - bank),
              "AI partition release": update_marks[0] - release,
              "cache drops": 0.0, "erase": 0.0, "write": 0.0, "read-back": 0.0,
              "environment writes": 0.0}
    for i, start in enumerate(update_marks):
        stop = update_marks[i + 1] if i + 1 < len(update_marks) else end
        writer = first(lines, "nand_flash_write_file===", start)
        erase_end = first(lines, "@erase-end", writer)
        syncs = [t for t, text in lines if text == "@sync" and erase_end <= t < stop]
        readback_start = syncs[0]
        image_length = first(lines, "image_length", readback_start)
        image_crc = first(lines, "image_crc", image_length)
        phases["cache drops"] += writer - start
        phases["erase"] += erase_end - writer
        phases["write"] += readback_start - erase_end
        phases["read-back"] += image_length - readback_start
        phases["environment writes"] += stop - image_crc
    phases["finish"] = info["seconds"] - end
    phases["total"] = info["seconds"]
    phases["vmhwm_kb"] = info["vmhwm_kb"]
    phases["maxrss_kb"] = info["maxrss_kb"]
    for cpu in ("user", "sys"):
        if cpu in info:
            phases[cpu] = info[cpu]
    return phases


def run_size(machine: Machine, size_mib: int, reps: int, work: str, helpers: str, nand_opts: str,
             signed: bool = False, slowdown: int = 1, progress: bool = False) -> dict:
    package, entries, public_key = make_package(size_mib, work, signed)
    bank_partition = {"ker": "ker2", "fs": "fs2"}  # the camera runs bank 1
    components = "".join(f"/dev/{BENCH_LAYOUT.mtd(bank_partition[slot])} {offset} {size}\n"
                         for slot, offset, size in entries)
    with open(os.path.join(helpers, "tsrun"), "rb") as f:
        tsrun_bytes = f.read()
    with open(os.path.join(helpers, "marker"), "rb") as f:
        marker_bytes = f.read()
    files = {
        "/dev/shm/updateFM.bin": package,
        "/tmp/ai_type": b"1\n",
        "/bench/tsrun": tsrun_bytes,
        "/bench/floor.sh": FLOOR.encode(),
        "/bench/marker": marker_bytes,
        "/bench/components": components.encode(),
    }
    if signed:
        files["/bench/release.pub"] = public_key
        with open(os.path.join(helpers, "macspeed"), "rb") as f:
            files["/bench/macspeed"] = f.read()
    if progress:
        files["/bench/progress"] = b"1\n"
        with open(os.path.join(helpers, "progress_speed"), "rb") as f:
            files["/bench/progress_speed"] = f.read()
    seeds = {"env1": env_seed(factory_env(), 5), "env2": env_seed(factory_env(), 4)}
    scenario = BenchScenario(machine, f"bench-install-{size_mib}", nand_opts, SCRIPT.replace("{reps}", str(reps)),
                             cmdline="loglevel=1 ubi.mtd=fs1", files=files, seeds=seeds,
                             timeout=slowdown * (300 + (20 + 20 * signed + 20 * progress) * size_mib * reps))
    started = time.monotonic()
    result = run(machine, scenario)
    if not result.ok:
        raise SystemExit(f"bench: {size_mib} MiB: {result.problem}\n{result.console[-2000:]}")
    out = {"size_mib": size_mib, "package_bytes": len(package),
           "components": [{"slot": s, "offset": o, "size": n} for s, o, n in entries],
           "boot_seconds": time.monotonic() - started, "floor": [], "install": [], "keyed": [], "progress": [],
           "poly1305": [], "progress_speed": []}
    if progress:
        for line in result.text("progress-speed").splitlines():
            _, mib, reports, _, document = line.split()
            out["progress_speed"].append({"mib": int(mib), "reports": float(reports), "document": float(document)})
    if signed:
        for line in result.text("macspeed").splitlines():
            _, mib, chunk, seconds, user, _ = line.split()
            out["poly1305"].append({"mib": int(mib), "chunk": int(chunk), "seconds": float(seconds),
                                    "user": float(user)})
    for i in range(1, reps + 1):
        out["floor"].append(floor_phases(result.text(f"floor{i}/trace")))
        out["install"].append(install_phases(result.text(f"install{i}/trace")))
        if signed:
            out["keyed"].append(install_phases(result.text(f"keyed{i}/trace")))
        if progress:
            out["progress"].append(install_phases(result.text(f"progress{i}/trace")))
            out["progress"][-1]["documents"] = json.loads(result.text(f"progress{i}/document.json"))["seq"]
    return out


def median(runs: list[dict], key: str) -> float:
    return statistics.median(r[key] for r in runs)


def cpu_table(results: list[dict], other: str, label: str) -> str:
    """CPU time of `update -u` (and the programs it ran) without and with
    OTHER, pair by pair: the flash's delays are kernel time, so the user
    time shows the tool's own added work much more steadily than the
    installation's wall time does."""
    out = [f"| package | CPU | without | {label} | added per pair | added, median | share of the installation |",
           "|---|---|---|---|---|---|---|"]
    for r in results:
        ins, oth = r["install"], r[other]
        for cpu in ("user", "sys"):
            added = [o[cpu] - n[cpu] for n, o in zip(ins, oth, strict=True)]
            mid = statistics.median(added)
            out.append(f"| {r['size_mib']} MiB | {cpu} | {median(ins, cpu):.2f} | {median(oth, cpu):.2f} | "
                       + ", ".join(f"{a:+.2f}" for a in added)
                       + f" | {mid:+.2f} s | {100 * mid / median(ins, 'total'):+.2f}% |")
    return "\n".join(out)


def reporter_table(results: list[dict]) -> str:
    """The progress reporter's work, timed on this guest apart from the
    flash (bench/vm/progress_speed.cc): the page reports of the package's
    size and the documents each installation wrote."""
    out = ["The reporter's own work on this guest (bench/vm/progress_speed.cc: a 64 MiB installation's page "
           "reports, and one document built and replaced; medians of the runs), and what it comes to for each "
           "installation with `--progress` (its page reports and the documents it wrote, the last document's "
           "seq):", "",
           "| package | 64 MiB of page reports | one document | documents per installation | "
           "the reporter's work | share of the installation |", "|---|---|---|---|---|---|"]
    for r in results:
        reports = statistics.median(p["reports"] for p in r["progress_speed"])
        document = statistics.median(p["document"] for p in r["progress_speed"])
        written = sum(c["size"] for c in r["components"] if c["slot"] in ("ker", "fs")) / (64 * MiB)
        documents = [p["documents"] for p in r["progress"]]
        work = written * reports + statistics.median(documents) * document
        out.append(f"| {r['size_mib']} MiB | {1000 * reports:.1f} ms | {1000 * document:.2f} ms | "
                   + ", ".join(str(d) for d in documents)
                   + f" | {1000 * work:.0f} ms | {100 * work / median(r['progress'], 'total'):.3f}% |")
    return "\n".join(out)


def proof_table(results: list[dict]) -> str:
    """The work of the proof that the bytes written are the signed ones:
    one Poly1305 pass over every component in the signature check (32 KiB
    pieces) and one over each written component (a page at a time), timed
    on this guest apart from the flash."""
    out = ["Poly1305 on this guest (bench/vm/macspeed.c, 64 MiB in memory, median of "
           f"{len(results[0]['poly1305']) // 2} runs per piece size per boot), and the two passes of the proof "
           "for each package: over every component in the check, over the written ones again:", "",
           "| package | 64 MiB in 2 KiB pieces | in 32 KiB pieces | the proof's two passes | "
           "share of the installation with the key |", "|---|---|---|---|---|"]
    for r in results:
        speed = {c: statistics.median(p["seconds"] for p in r["poly1305"] if p["chunk"] == c) for c in (2048, 32768)}
        components = sum(c["size"] for c in r["components"]) / (64 * MiB)
        written = sum(c["size"] for c in r["components"] if c["slot"] in ("ker", "fs")) / (64 * MiB)
        proof = components * speed[32768] + written * speed[2048]
        out.append(f"| {r['size_mib']} MiB | {speed[2048]:.3f} s | {speed[32768]:.3f} s | {proof:.3f} s | "
                   f"{100 * proof / median(r['keyed'], 'total'):.2f}% |")
    if "user" in results[0]["install"][0]:
        out += ["", "CPU time of the installations without and with the key (the key's column adds the "
                "signature check's BLAKE2b and Ed25519 to the proof's passes):", "",
                cpu_table(results, "keyed", "with the key")]
    return "\n".join(out)


def tables(results: list[dict], reps: int, nand: str, machine: str = "x86-64") -> str:
    host = f"{platform.node()}: {os.cpu_count()} CPUs, {platform.processor() or platform.machine()}"
    try:
        with open("/proc/cpuinfo") as f:
            model = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
        host += f" ({model})"
    except (OSError, StopIteration):
        pass
    out = [f"Medians of {reps} alternating runs per size; seconds of guest time.", ""]
    out.append("| package | floor: erase | write | read | floor total | update -u total | ratio | "
               "peak RSS of update (VmHWM) | max RSS incl. commands |")
    out.append("|---|---|---|---|---|---|---|---|---|")
    for r in results:
        f, ins = r["floor"], r["install"]
        ratio = median(ins, "total") / median(f, "total")
        out.append(f"| {r['size_mib']} MiB ({r['package_bytes']} bytes) | {median(f, 'erase'):.2f} | "
                   f"{median(f, 'write'):.2f} | {median(f, 'read'):.2f} | {median(f, 'total'):.2f} | "
                   f"{median(ins, 'total'):.2f} | {ratio:.2f} | {median(ins, 'vmhwm_kb'):.0f} KiB | "
                   f"{median(ins, 'maxrss_kb'):.0f} KiB |")
    if len(results) > 1:
        lo, hi = results[0], results[-1]
        extra_tool = median(hi["install"], "total") - median(lo["install"], "total")
        extra_floor = median(hi["floor"], "total") - median(lo["floor"], "total")
        out.append("")
        out.append(f"From {lo['size_mib']} to {hi['size_mib']} MiB the installation takes "
                   f"{extra_tool:.2f} s more and the floor {extra_floor:.2f} s more: a marginal "
                   f"ratio of {extra_tool / extra_floor:.2f} per added byte.")
    out.append("")
    phases = ["start-up and pre-check", "integrity check", "MTD discovery", "planning",
              "AI partition release", "cache drops", "erase", "write", "read-back",
              "environment writes", "finish", "total"]
    out.append("| phase of update -u | " + " | ".join(f"{r['size_mib']} MiB" for r in results) + " |")
    out.append("|---|" + "---|" * len(results))
    for p in phases:
        out.append(f"| {p} | " + " | ".join(f"{median(r['install'], p):.2f}" for r in results) + " |")
    if results[0]["keyed"]:
        out.append("")
        out.append("Signed package: `update -u` without a trusted key, and right after it on a camera "
                   "that trusts the signing key (the signature checked before the pre-check):")
        out.append("")
        out.append("| package | check phases: no key | with key | update -u total: no key | "
                   "with key | added (median of pairs) | added share |")
        out.append("|---|---|---|---|---|---|---|")
        checked = ("start-up and pre-check", "integrity check")
        for r in results:
            ins, keyed = r["install"], r["keyed"]
            phases = [sum(run[p] for p in checked) for run in ins]
            phases_k = [sum(run[p] for p in checked) for run in keyed]
            added = statistics.median(k - n for n, k in zip(phases, phases_k, strict=True))
            total, total_k = median(ins, "total"), median(keyed, "total")
            out.append(f"| {r['size_mib']} MiB | {statistics.median(phases):.2f} | "
                       f"{statistics.median(phases_k):.2f} | {total:.2f} | {total_k:.2f} | "
                       f"{added:+.2f} s | {100 * added / total:+.1f}% |")
        out.append("")
        out.append("Check phases: start-up and pre-check (where the signature check runs, hashing the "
                   "package and taking its components' CRC-32) plus the integrity check (which, with a "
                   "key, proves the components with those CRCs instead of reading them again). Added: "
                   "the median over the pairs of their growth; its share is of the installation without "
                   "a key. Peak RSS with the key: "
                   + ", ".join(f"{median(r['keyed'], 'vmhwm_kb'):.0f} KiB" for r in results) + ".")
        if results[0].get("poly1305"):
            out.append("")
            out.append(proof_table(results))
    if results[0].get("progress"):
        out.append("")
        out.append("`update -u` alone, and right after it the same installation with "
                   "`--progress /tmp/bench-progress.json` (the progress document on tmpfs):")
        out.append("")
        out.append("| package | update -u: without | with --progress | added (median of pairs) | added share | "
                   "peak RSS: without | with |")
        out.append("|---|---|---|---|---|---|---|")
        for r in results:
            ins, prog = r["install"], r["progress"]
            added = statistics.median(p["total"] - n["total"] for n, p in zip(ins, prog, strict=True))
            total = median(ins, "total")
            out.append(f"| {r['size_mib']} MiB | {total:.2f} | {median(prog, 'total'):.2f} | {added:+.2f} s | "
                       f"{100 * added / total:+.2f}% | {median(ins, 'vmhwm_kb'):.0f} KiB | "
                       f"{median(prog, 'vmhwm_kb'):.0f} KiB |")
        if "user" in results[0]["install"][0]:
            out.append("")
            out.append(cpu_table(results, "progress", "with --progress"))
        if results[0].get("progress_speed"):
            out.append("")
            out.append(reporter_table(results))
    out.append("")
    guest = {"x86-64": "x86-64 pc", "arm": "ARM virt, Cortex-A15"}[machine]
    out.append(f"Host: {host}; guest: {guest}, QEMU TCG (no KVM), 1 vCPU, nandsim 256 MiB NAND, "
               f"timing {nand!r}: {NAND_TIMINGS[nand] or 'no delays'}.")
    return "\n".join(out) + "\n"


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="8,32,64")
    ap.add_argument("--reps", type=int, default=2)
    ap.add_argument("--out", default=os.path.join(REPO, "out", "bench"))
    ap.add_argument("--helpers", default=None,
                    help="folder holding the static tsrun and marker programs "
                         "(default out/bench, with --arm out/bench/arm)")
    ap.add_argument("--arm", action="store_true",
                    help="the ARM virtual camera with the camera's own armhf update")
    ap.add_argument("--nand", choices=sorted(NAND_TIMINGS), default="chip",
                    help="nandsim timing: chip (delays of a small SLC NAND) or memory (none)")
    ap.add_argument("--signed", action="store_true",
                    help="sign the package and also install it on a camera that trusts the key")
    ap.add_argument("--progress", action="store_true",
                    help="also install each package with --progress, to show what the progress document costs")
    args = ap.parse_args(argv[1:])
    machine = machines.machine("arm" if args.arm else "x86-64")
    helpers = args.helpers or os.path.join(REPO, "out", "bench", *(("arm",) if args.arm else ()))
    # The emulated ARM core runs the guest several times slower.
    slowdown = 4 if args.arm else 1
    os.makedirs(args.out, exist_ok=True)
    results = []
    name = (args.nand + ("-signed" if args.signed else "") + ("-progress" if args.progress else "")
            + ("-arm" if args.arm else ""))
    for size in (int(s) for s in args.sizes.split(",")):
        print(f"bench: {size} MiB package, {args.reps} runs each of floor and install", flush=True)
        results.append(run_size(machine, size, args.reps, os.path.join(args.out, "work"), helpers,
                                NAND_TIMINGS[args.nand], args.signed, slowdown, args.progress))
        results[-1]["nand"] = args.nand
        results[-1]["machine"] = machine.name
        with open(os.path.join(args.out, f"install-{name}.json"), "w") as f:
            json.dump(results, f, indent=1)
    text = tables(results, args.reps, args.nand, machine.name)
    with open(os.path.join(args.out, f"install-{name}.md"), "w") as f:
        f.write(text)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
