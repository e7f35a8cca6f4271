"""Booting the virtual camera: a scenario's archive behind the base
initramfs, the emulator's command line, and the results the guest sends back
on its results port (a base64 tar between two markers)."""

from __future__ import annotations

import base64
import gzip
import io
import os
import shlex
import shutil
import socket
import subprocess
import tarfile
import time
from dataclasses import dataclass, field

from .environment import EnvCopy, env_parse
from .initramfs import Cpio
from .layout import BLOCK, CAMERA, Layout
from .machines import Machine, read


@dataclass
class Scenario:
    """One boot of the virtual camera. The machine it boots on is the
    caller's choice (run(machine, scenario)); the partition table is the
    scenario's, the virtual camera's unless it says otherwise."""
    name: str
    script: str                                    # shell run by /init after the camera is up
    cmdline: str = "ubi.mtd=fs1"                   # camera part of the kernel command line
    bad_blocks: dict[str, list[int]] = field(default_factory=dict)  # partition -> blocks within it
    files: dict[str, bytes] = field(default_factory=dict)            # absolute guest path -> bytes
    seeds: dict[str, bytes] = field(default_factory=dict)            # partition -> bytes from its start
    eeprom: bytes = b"XQR41J7302TB200F0330P00070000000"
    timeout: int = 240
    quiet: bool = False                            # no progress lines of the guest on the console
    layout: Layout = CAMERA                        # the partition table the seeds and bad blocks refer to
    web: bool = False                              # the web page served (a network card, httpd)
    progress: bool = False                         # every update run with --progress (the runner's switch)

    def absolute_bad_blocks(self) -> list[int]:
        out = []
        for part, blocks in self.bad_blocks.items():
            out += [self.layout.partition_offset_blocks(part) + b for b in blocks]
        return sorted(out)

    def archive(self) -> bytes:
        c = Cpio()
        config = (f"NAND_BADBLOCKS={','.join(str(b) for b in self.absolute_bad_blocks())}\n"
                  f"QUIET={1 if self.quiet else 0}\nWEB={1 if self.web else 0}\n"
                  f"PROGRESS={1 if self.progress else 0}\n")
        seeds = []
        for part, data in self.seeds.items():
            bad = self.bad_blocks.get(part, [])
            path = f"scenario/seed/{self.layout.mtd(part)}"
            data = data + b"\xff" * (-len(data) % BLOCK)
            c.file(path, data)
            # Only whole blocks that hold something and are good are written.
            for b in range((len(data) + BLOCK - 1) // BLOCK):
                chunk = data[b * BLOCK:(b + 1) * BLOCK]
                if b not in bad and chunk.strip(b"\xff"):
                    seeds.append(f"{self.layout.mtd(part)} {b}")
        c.file("scenario/config", config.encode())
        c.file("scenario/seeds", ("\n".join(seeds) + "\n").encode())
        c.file("scenario/run.sh", self.script.encode())
        c.file("scenario/eeprom", self.eeprom)
        for path, data in self.files.items():
            c.file("scenario/files" + path, data, 0o755 if path.endswith(".sh") else 0o644)
        return c.finish()


@dataclass
class Result:
    """What a scenario left, read back from the guest."""
    name: str
    layout: Layout           # the scenario's partition table
    ok: bool                 # the guest sent its results
    files: dict[str, bytes]  # result tree, path -> bytes
    modes: dict[str, int]
    console: str
    seconds: float
    problem: str = ""

    def text(self, path: str) -> str:
        return self.files[path].decode("latin-1") if path in self.files else ""

    def has(self, path: str) -> bool:
        return path in self.files

    def step(self, name: str) -> Step:
        return Step(self, name)

    def flash(self, dump: str, partition: str) -> bytes:
        path = f"{dump}/{self.layout.mtd(partition)}"
        if path not in self.files:
            raise AssertionError(f"no dump of {partition} ({self.layout.mtd(partition)}) in {dump}")
        return self.files[path]

    def env(self, dump: str) -> tuple[EnvCopy, EnvCopy]:
        return (env_parse(self.flash(dump, "env1")), env_parse(self.flash(dump, "env2")))


@dataclass
class Step:
    result: Result
    name: str

    def _get(self, what: str) -> str:
        return self.result.text(f"{self.name}/{what}")

    @property
    def out(self) -> str:
        return self._get("out")

    @property
    def err(self) -> str:
        return self._get("err")

    @property
    def rc(self) -> int:
        text = self._get("rc").strip()
        return int(text) if text else -1

    @property
    def log(self) -> bytes | None:
        return self.result.files.get(f"{self.name}/upfw.log")

    @property
    def calls(self) -> list[str]:
        return self._get("calls").splitlines()

    @property
    def mounts(self) -> str:
        return self._get("mounts")

    @property
    def processes(self) -> list[str]:
        return self._get("ps").split()

    @property
    def ubi(self) -> list[str]:
        return self._get("ubi").split()

    def file(self, name: str) -> bytes | None:
        return self.result.files.get(f"{self.name}/files/{name.strip('/')}")

    def mode(self, name: str) -> int | None:
        return self.result.modes.get(f"{self.name}/files/{name.strip('/')}")


def free_port() -> int:
    """A TCP port on 127.0.0.1 that nothing listens on now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def qemu_command(machine: Machine, initrd: str, cmdline: str, console: str, results: str | None,
                 web_port: int | None = None) -> list[str]:
    """The emulator's command line, the one place it is made for every way
    of booting: CONSOLE is the first serial port's backend (as -serial takes
    it), RESULTS the file the results port writes to (None: nowhere). With
    WEB_PORT, the camera gets a network card on QEMU's user network, cut off
    from everything (restrict=on) but one forward: WEB_PORT on the host's
    127.0.0.1 to the camera's port 80."""
    accel = os.environ.get("VM_ACCEL", "tcg")
    cmd = [*machine.qemu, "-accel", accel, "-m", "768", "-smp", "1",
           "-nodefaults", "-no-reboot", "-display", "none", "-net", "none",
           "-kernel", machine.kernel_image(), "-initrd", initrd,
           "-append", f"{machine.boot_args()} {cmdline}", "-serial", console]
    if machine.results_port.startswith("/dev/ttyS"):
        cmd += ["-serial", f"file:{results}" if results else "null"]
    else:  # a virtio serial port
        backend = f"file,path={results}" if results else "null"
        cmd += ["-device", "virtio-serial-device", "-chardev", f"{backend},id=results",
                "-device", "virtserialport,chardev=results,name=results"]
    if web_port is not None:
        cmd += ["-netdev", f"user,id=web,restrict=on,hostfwd=tcp:127.0.0.1:{web_port}-10.0.2.15:80",
                "-device", f"{machine.nic},netdev=web"]
    return cmd


def run_dir(machine: Machine, name: str) -> str:
    d = os.path.join(machine.runs_dir(), name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d


def prepare(machine: Machine, scenario: Scenario) -> tuple[str, str]:
    d = run_dir(machine, scenario.name)
    initrd = os.path.join(d, "initrd.cpio")
    with open(initrd, "wb") as f:
        f.write(read(machine.base_initramfs()))
        f.write(scenario.archive())
    return d, initrd


def start(machine: Machine, scenario: Scenario, web_port: int | None = None) -> Boot:
    """Boots in the background; WEB_PORT (for a scenario with web=True) is
    the host's port for the camera's web page."""
    d, initrd = prepare(machine, scenario)
    console = os.path.join(d, "console.log")
    results = os.path.join(d, "results.txt")
    cmd = qemu_command(machine, initrd, scenario.cmdline, f"file:{console}", results, web_port)
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    return Boot(scenario, proc, d, console, results, time.monotonic())


@dataclass
class Boot:
    scenario: Scenario
    proc: subprocess.Popen
    dir: str
    console: str
    results: str
    started: float

    def wait(self) -> Result:
        problem = ""
        try:
            qemu_out, _ = self.proc.communicate(timeout=self.scenario.timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            qemu_out, _ = self.proc.communicate()
            problem = f"timed out after {self.scenario.timeout} s"
        seconds = time.monotonic() - self.started
        if self.proc.returncode not in (0, None) and not problem:
            problem = f"qemu exited with {self.proc.returncode}: {qemu_out.decode(errors='replace')[-500:]}"
        console = read(self.console).decode("latin-1") if os.path.exists(self.console) else ""
        files, modes, sent = decode_results(read(self.results) if os.path.exists(self.results) else b"")
        if not sent and not problem:
            problem = "the guest sent no results"
        if "camera-failed" in files and not problem:
            problem = files["camera-failed"].decode(errors="replace").strip()
        if files:
            out = os.path.join(self.dir, "results")
            for path, data in files.items():
                target = os.path.join(out, path)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "wb") as f:
                    f.write(data)
        return Result(self.scenario.name, self.scenario.layout, sent and not problem, files, modes, console,
                      seconds, problem)


BEGIN = b"@@RESULTS-BEGIN@@"
END = b"@@RESULTS-END@@"


def decode_results(raw: bytes) -> tuple[dict[str, bytes], dict[str, int], bool]:
    raw = raw.replace(b"\r", b"")
    if BEGIN not in raw or END not in raw:
        return {}, {}, False
    body = raw.split(BEGIN, 1)[1].split(END, 1)[0]
    tar_bytes = gzip.decompress(base64.b64decode(b"".join(body.split())))
    files: dict[str, bytes] = {}
    modes: dict[str, int] = {}
    with tarfile.open(fileobj=io.BytesIO(tar_bytes)) as tar:
        for member in tar.getmembers():
            if member.isfile():
                name = os.path.normpath(member.name).lstrip("./")
                files[name] = tar.extractfile(member).read()
                modes[name] = member.mode
    return files, modes, True


def run(machine: Machine, scenario: Scenario) -> Result:
    """Boots the scenario on MACHINE and returns what it left."""
    try:
        return start(machine, scenario).wait()
    except (OSError, SystemExit) as e:  # no qemu, no kernel, no initramfs
        return Result(scenario.name, scenario.layout, False, {}, {}, "", 0.0, f"cannot boot: {e}")


def last_result(machine: Machine, scenario: Scenario) -> Result:
    """The results of the scenario's last boot on MACHINE, read again
    without booting (for working on the checks)."""
    d = os.path.join(machine.runs_dir(), scenario.name)
    results = os.path.join(d, "results.txt")
    files, modes, sent = decode_results(read(results) if os.path.exists(results) else b"")
    console = read(os.path.join(d, "console.log")).decode("latin-1") if sent else ""
    return Result(scenario.name, scenario.layout, sent, files, modes, console, 0.0,
                  "" if sent else "no earlier results")


def interactive(machine: Machine, scenario: Scenario, web_port: int | None = None) -> int:
    """Boots with the camera's console on this terminal."""
    _, initrd = prepare(machine, scenario)
    cmd = qemu_command(machine, initrd, scenario.cmdline, "mon:stdio", None, web_port)
    return subprocess.call(cmd)


def stream(machine: Machine, scenario: Scenario, web_port: int | None = None) -> Result:
    """Boots with the camera's console copied to standard output; waits
    until the camera powers off and returns what it sent back."""
    d, initrd = prepare(machine, scenario)
    results = os.path.join(d, "results.txt")
    cmd = qemu_command(machine, initrd, scenario.cmdline, "stdio", results, web_port)
    started = time.monotonic()
    problem = ""
    try:
        if subprocess.call(cmd, stdin=subprocess.DEVNULL, timeout=scenario.timeout) != 0:
            problem = "qemu failed"
    except subprocess.TimeoutExpired:
        problem = f"the camera did not power off within {scenario.timeout} s"
    files, modes, sent = decode_results(read(results) if os.path.exists(results) else b"")
    if not sent and not problem:
        problem = "the camera sent no results"
    return Result(scenario.name, scenario.layout, sent and not problem, files, modes, "", time.monotonic() - started,
                  problem)


def shell_quote(args: list[str]) -> str:
    return " ".join(shlex.quote(a) for a in args)
