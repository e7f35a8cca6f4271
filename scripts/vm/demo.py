"""The tool's main job on the virtual camera: make a sample upgrade package
with mkupfw, boot the camera, install the package with `update -u`, and show
the result log and `update --version`.

    python3 -m scripts.vm.demo [--arm] [--interactive] [--browser]     (from the repository root)

--arm boots the ARM camera with the camera's own armhf `update`. With
--interactive the camera's shell stays open afterwards on this terminal;
leaving it (exit) powers the camera off. With --browser the camera serves
its web page (web/, docs/progress.md) on a port of this machine's
127.0.0.1: the installation waits until a browser has the page open (two
minutes at most), runs with --progress, and the page stays served for a
minute afterwards (or until the interactive shell is left).
"""

from __future__ import annotations

import os
import subprocess
import sys

from vcam import machines, vm
from vcam.factory import factory_seeds
from vcam.layout import pattern
from vcam.machines import BUILD, Machine
from vcam.vm import Scenario, shell_quote


def demo_dir(machine: Machine) -> str:
    return os.path.join(machine.cache, "demo")


def sample_files(machine: Machine) -> dict[str, str]:
    """Component files of a sample release, as a release engineer has them."""
    os.makedirs(demo_dir(machine), exist_ok=True)
    files = {
        "u-boot.bin": pattern("sample u-boot 2.1.0.4", 180 * 1024),
        "uImage": pattern("sample kernel 45.7.0.79", 1400 * 1024),
        "rootfs.ubi": pattern("sample rootfs 45.7.0.79", 2200 * 1024),
        "ai.img": pattern("sample AI models 1.2.0.0", 512 * 1024),
    }
    paths = {}
    for name, data in files.items():
        paths[name] = os.path.join(demo_dir(machine), name)
        with open(paths[name], "wb") as f:
            f.write(data)
    # The package's command component is the camera's update program itself.
    paths["update"] = machine.programs["update"]
    return paths


def make_package(machine: Machine) -> bytes:
    f = sample_files(machine)
    out = os.path.join(demo_dir(machine), "updateFM.bin")
    cmd = [os.path.join(BUILD, "mkupfw"), "-o", out, "-m", "0x2",
           "-s", f"cmd={f['update']},version=1.0.0.3,date=2021/9/27",
           "-s", f"bld={f['u-boot.bin']},version=2.1.0.4,date=2021/9/27,addr=0x80800000",
           "-s", f"ker={f['uImage']},version=45.7.0.79,date=2021/9/27,addr=0x82000000",
           "-s", f"fs={f['rootfs.ubi']},version=45.7.0.79,date=2021/9/27",
           "-s", "tool,version=1.0.0.0",
           "-s", f"ai={f['ai.img']},version=1.2.0.0,date=2021/9/27"]
    print("demo: making the sample package:\n  " + " \\\n    ".join(
        shell_quote(cmd[i:i + 2]) if cmd[i].startswith("-") else shell_quote([cmd[i]])
        for i in [0] + list(range(1, len(cmd), 2))), flush=True)
    subprocess.run(cmd, check=True)
    with open(out, "rb") as fh:
        return fh.read()


SCRIPT = """
clear_line() { echo; echo "=== $*"; }
clear_line "The virtual camera is up: AI camera of variant 1, running bank 1."
shown uname -m
shown cat /proc/cmdline
shown cat /proc/mtd
clear_line "Installing the package /dev/shm/updateFM.bin"
echo "camera# update -u{progress}"
update -u{progress}
echo $? >$R/install-status
clear_line "The result log /mnt/nand/upfw.log (two 256-byte records, zero bytes not shown)"
echo "camera# tr -d '\\\\000' </mnt/nand/upfw.log"
tr -d '\\000' </mnt/nand/upfw.log
clear_line "The installed partitions"
shown update --version
"""

# The browser has the page open once it polls the progress.
WAIT_FOR_BROWSER = """
echo; echo "=== Waiting for a browser at {url} (two minutes at most)"
i=0
while ! grep -q 'url:/cgi-bin/progress' /var/log/httpd 2>/dev/null && [ $i -lt 1200 ]; do
  i=$((i + 1)); usleep 100000
done
"""

STAY_SERVED = """
clear_line "The page stays served for a minute: {url}"
sleep 60
"""

INTERACTIVE = """
clear_line "The camera's shell: try update --show, update --help, cat /proc/mounts."
echo "    exit powers the camera off (or press Ctrl-a x)."
setsid cttyhack ash -l
"""


def main(argv: list[str]) -> int:
    unknown = [a for a in argv[1:] if a not in ("--arm", "--interactive", "--browser")]
    if unknown:
        print("usage: python3 -m scripts.vm.demo [--arm] [--interactive] [--browser]", file=sys.stderr)
        return 2
    machine = machines.machine("arm" if "--arm" in argv[1:] else None)
    interactive = "--interactive" in argv[1:]
    port = vm.free_port() if "--browser" in argv[1:] else None
    url = f"http://127.0.0.1:{port}/" if port else ""
    package = make_package(machine)
    files = {"/dev/shm/updateFM.bin": package, "/tmp/ai_type": b"1\n"}
    script = SCRIPT.replace("{progress}", " --progress /run/upfw/progress.json" if port else "")
    if port:
        script = WAIT_FOR_BROWSER.replace("{url}", url) + script
    if interactive:
        script += INTERACTIVE
    elif port:
        script += STAY_SERVED.replace("{url}", url)
    scenario = Scenario("demo", script, cmdline="loglevel=1 ubi.mtd=fs1", files=files,
                        seeds=factory_seeds(), quiet=True, web=port is not None, timeout=600 if port else 240)
    print(f"demo: booting the {machine.name} virtual camera (QEMU, simulated NAND; about half a minute)",
          flush=True)
    if port:
        print(f"demo: open {url} in a browser to watch the installation", flush=True)
    if interactive:
        return vm.interactive(machine, scenario, port)
    r = vm.stream(machine, scenario, port)
    status = r.text("install-status").strip()
    if not r.ok or status != "0":
        print(f"demo: the installation failed ({r.problem or 'exit status ' + status})", file=sys.stderr)
        return 1
    print("demo: the package is installed; the camera boots bank 2 next time")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
