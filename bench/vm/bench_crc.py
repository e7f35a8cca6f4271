"""The CRC-32 benchmark (bench/crc32_bench.cc) on a virtual camera: boots the
camera with the benchmark and the shared libraries it needs (its loader
included, so it does not depend on the guest's) and runs it there.

    python3 -m bench.vm.bench_crc [--arm] [--binary PATH] [--out out/bench] [BENCHMARK ARGS...]

--arm boots the ARM camera; the benchmark must then be built for armhf
(scripts/bench-crc.sh --arm does both). Arguments it does not know go to
Google Benchmark. Writes OUT/crc-MACHINE.txt (the console table) and
OUT/crc-MACHINE.json, and prints the table.
"""

from __future__ import annotations

import argparse
import os
import shlex
import subprocess
import sys

from vcam import machines
from vcam.machines import REPO
from vcam.vm import Scenario, run

# Where the target's shared libraries are: the cross toolchain's folder first
# (what the benchmark was linked against), then Debian's multiarch folders.
LIBRARY_DIRS = {
    "arm": ("/usr/arm-linux-gnueabihf/lib", "/usr/lib/arm-linux-gnueabihf", "/lib/arm-linux-gnueabihf"),
    "x86-64": ("/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/lib64"),
}
READELF = {"arm": "arm-linux-gnueabihf-readelf", "x86-64": "readelf"}

SCRIPT = """
chmod 755 /bench/crc32_bench /bench/lib/*
say "bench: CRC-32 benchmark"
/bench/lib/{loader} --library-path /bench/lib /bench/crc32_bench --benchmark_min_time=1 \\
  --benchmark_out=$R/crc.json --benchmark_out_format=json {args} >$R/crc.txt 2>&1
echo $? >$R/crc.rc
"""


def dynamic(binary: str, machine: str) -> tuple[str, list[str]]:
    """The program's loader and the libraries it needs, named as it names them."""
    out = subprocess.run([READELF[machine], "-ld", binary], capture_output=True, text=True,
                         check=True).stdout
    loader = ""
    needed = []
    for line in out.splitlines():
        if "Requesting program interpreter:" in line:
            loader = line.split(":", 1)[1].strip().rstrip("]")
        elif "(NEEDED)" in line:
            needed.append(line.split("[", 1)[1].rstrip("]"))
    return loader, needed


def find_library(name: str, machine: str) -> str:
    for d in LIBRARY_DIRS[machine]:
        path = os.path.join(d, name)
        if os.path.exists(path):
            return os.path.realpath(path)
    raise SystemExit(f"bench: no {name} for {machine} in {', '.join(LIBRARY_DIRS[machine])}")


def libraries(binary: str, machine: str) -> tuple[str, dict[str, bytes]]:
    """The loader's file name and every library the program needs, those
    the libraries need too, by the names the loader looks for."""
    loader, todo = dynamic(binary, machine)
    files = {}
    loader_name = os.path.basename(loader)
    with open(find_library(loader_name, machine), "rb") as f:
        files[loader_name] = f.read()
    while todo:
        name = todo.pop()
        if name in files:
            continue
        path = find_library(name, machine)
        with open(path, "rb") as f:
            files[name] = f.read()
        todo += dynamic(path, machine)[1]
    return loader_name, files


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--arm", action="store_true", help="the ARM virtual camera")
    ap.add_argument("--binary", default=None,
                    help="the benchmark built for the camera (default build-bench, with --arm build-bench-armhf)")
    ap.add_argument("--out", default=os.path.join(REPO, "out", "bench"))
    args, bench_args = ap.parse_known_args(argv[1:])
    machine = machines.machine("arm" if args.arm else "x86-64")
    binary = args.binary or os.path.join(REPO, "build-bench-armhf" if args.arm else "build-bench", "crc32_bench")
    loader, libs = libraries(binary, machine.name)
    with open(binary, "rb") as f:
        files = {"/bench/crc32_bench": f.read()}
    files.update({f"/bench/lib/{name}": data for name, data in libs.items()})
    script = SCRIPT.replace("{loader}", loader).replace("{args}", shlex.join(bench_args))
    result = run(machine, Scenario(f"bench-crc-{machine.name}", script, files=files, timeout=900))
    if not result.ok or result.text("crc.rc").strip() != "0":
        raise SystemExit(f"bench: {result.problem or 'the benchmark failed'}\n{result.text('crc.txt')}"
                         f"\n{result.console[-2000:]}")
    os.makedirs(args.out, exist_ok=True)
    for ext in ("txt", "json"):
        with open(os.path.join(args.out, f"crc-{machine.name}.{ext}"), "w") as f:
            f.write(result.text(f"crc.{ext}"))
    print(result.text("crc.txt"), end="")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
