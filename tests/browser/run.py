"""The camera's web page in a real browser: headless Chromium (Debian's)
driven by playwright-core (tests/browser/watch.mjs) watches the page that
busybox's httpd serves from the virtual camera, through QEMU's forward on
127.0.0.1, while the camera installs with the camera's chip timing:

1. an installation that succeeds: the bar never goes back, moves while the
   partitions are written, and shows "done" only once the result log is
   there, with its code and text;
2. the same installation on a chip that fails a page program in fs2
   (nandsim weakpages): the page shows "failed" with the log's code;
   after each, the page explains the result in the words of the results
   table that `update --status` gives, and says the running bank is
   untouched; the page has its headings, a named progress bar, bar colours
   of at least 3:1 against the track, and links for a browser without
   scripts;
3. a progress file cut short, then one whose writer is gone, then none:
   the page says "unreadable", "stale" and "none" instead of a blank bar;
4. paths and methods the page does not use get plain errors.

    python3 -m tests.browser.run [--machine x86-64|arm]     from the repository root, after build.sh

Prints one line per check and "N passed, M failed"; exits 1 when any
failed. The boot's console and results stay in out/vm[/arm]/runs/web-page,
the browser's record in record.json there.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time

from tests.system.camera import eq, log_bytes
from vcam import machines
from vcam.factory import factory_seeds
from vcam.layout import BLOCK, CAMERA, PAGE, pattern
from vcam.packages import AI_MASK, PACKAGES, good_components, mkupfw, replace
from vcam.vm import Scenario, free_port, start

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHIP = "do_delays=1 access_delay=25 programm_delay=250 erase_delay=2 output_cycle=25 input_cycle=25"
DOC = "/run/upfw/progress.json"  # the default the page's server piece reads
FAULT_CODE = 0xC0A  # a page program failing in fs2: writer code 10, the writer's and fs's bits
OK_TEXT = "update success!\n"
FAULT_TEXT = f"ErrCode(0x{FAULT_CODE:08x}) \n"


def fault_page() -> int:
    """Page 7 of fs2's third block, counted over the whole chip."""
    return (CAMERA.partition_offset_blocks("fs2") + 2) * (BLOCK // PAGE) + 7


# A running document of a writer that is gone (no process 99999 runs update).
STALE = ('{"seq":3,"state":"running","phase":"write","component":"fs","partition":"fs2",'
         '"bytes_done":1,"bytes_total":2,"percent":40,"pid":99999,"result":null,"message":null}')
STALE_PRINTF = f"printf '%s\\n' '{STALE}'"

SCRIPT = f"""
. /camera/faults.sh
# The browser has the page open once it polls the progress.
i=0
while ! grep -q 'url:/cgi-bin/progress' /var/log/httpd 2>/dev/null; do
  i=$((i + 1)); [ $i -gt 3000 ] && break
  usleep 100000
done
install_with() {{  # step nandsim-parameters...
  name=$1; shift
  nand_reload {CHIP} "$@" || {{ echo reload >$R/$name.failed; return; }}
  seed_flash
  boot_bank 1
  rm -f /mnt/nand/upfw.log
  dmesg -c >/dev/null
  step $name update -u /dev/shm/web.bin --progress {DOC}
  dmesg -c >$R/$name/dmesg
  cp {DOC} $R/$name/progress-final.json
  sleep 5  # the page shows the end and the status after it
}}
install_with ok
install_with fault weakpages={fault_page()}:0
# Documents the tool never leaves: cut short, a writer that is gone, none.
printf '{{"seq":7,"state":"runn' >{DOC}
sleep 4
{STALE_PRINTF} >{DOC}
sleep 4
rm -f {DOC}
sleep 4
# The browser ends with requests the page never makes, the last of them
# after web/index.html; the camera stays up until the server's log has been
# still for three seconds after it, so a slow emulated camera never goes
# down under the browser's last requests.
i=0
while ! grep -q 'url:/web/index.html' /var/log/httpd 2>/dev/null; do
  i=$((i + 1)); [ $i -gt 3000 ] && break
  usleep 100000
done
i=0; still=0; size=-1
while [ $still -lt 30 ] && [ $i -lt 1200 ]; do
  now=$(wc -c </var/log/httpd)
  if [ "$now" = "$size" ]; then still=$((still + 1)); else still=0; size=$now; fi
  i=$((i + 1))
  usleep 100000
done
cp /var/log/httpd $R/httpd.log
"""


def package() -> bytes:
    """About 4 MiB to write: long enough to watch the bar move."""
    comps = replace(good_components(), "fs", data=pattern("web-fs", 20 * BLOCK))
    comps = replace(comps, "ker", data=pattern("web-ker", 10 * BLOCK))
    return mkupfw(f"{PACKAGES}/web/web.bin", comps, AI_MASK)


def runs_of(samples: list[dict]) -> dict[str, list[dict]]:
    """The page's samples of each installation, by the writer's pid."""
    out: dict[str, list[dict]] = {}
    for s in samples:
        if s["pid"] is not None and s["state"] in ("running", "done", "failed"):
            out.setdefault(s["pid"], []).append(s)
    return out


def check_run(samples: list[dict], final: dict, code: int, text: str, what: str, moves: bool = True) -> None:
    """The page's samples of one installation: the bar never goes back and
    matches the percent; with MOVES it shows at least two values while the
    partitions are written (a run that fails early may be over before the
    page looks twice); the end with the log's code and text."""
    percents = [s["percent"] for s in samples]
    for a, b in zip(percents, percents[1:], strict=False):
        if b < a:
            raise AssertionError(f"{what}: the bar went back from {a} to {b}: {percents}")
    for s in samples:
        eq(s["width"], f"{s['percent']}%", f"{what}: bar width for {s['percent']}")
    writing = sorted({s["percent"] for s in samples if s["phase"] == "erase and write" and s["state"] == "running"})
    if moves and len(writing) < 2:
        raise AssertionError(f"{what}: the bar did not move while writing (percents seen then: {writing}); "
                             f"phases seen: {[s['phase'] for s in samples]}")
    shown = final["shown"]
    eq(shown["state"], "done" if code == 0 else "failed", f"{what}: final state")
    eq(shown["resultCode"], str(code), f"{what}: result code shown")
    eq(shown["resultMessage"], text.strip(), f"{what}: result message shown")
    # At the moment the page first showed the end, the log already held it.
    eq(final["status"]["http"], 200, f"{what}: status request")
    last = json.loads(final["status"]["body"])["last_result"]
    eq((last["code"], last["message"]), (code, text), f"{what}: the result log when the page showed the end")
    for s in samples:
        if s["state"] in ("done", "failed"):
            eq((s["state"], s["resultCode"]), (shown["state"], str(code)), f"{what}: every final sample")
    if code == 0:
        eq(percents[-1], 100, f"{what}: the bar at the end")


# The results table's words for the two results (src/cli/results.cc, as
# docs/results.md shows them): what the page must explain them with.
EXPLAINED = {
    0: {"name": "success", "next_boot": "the new bank",
        "meaning": "Every planned component was written and read back, and the boot texts moved to the other bank."},
    FAULT_CODE: {"name": "root filesystem: page write failed", "next_boot": "the running bank",
                 "meaning": "A page write failed."},
}


def check_explained(samples: list[dict], final: dict, code: int, what: str) -> None:
    """Once the page has the status after the run, it explains the result in
    the status document's words, which are the results table's, and says the
    running bank is untouched."""
    last = json.loads(final["status"]["body"])["last_result"]
    want = EXPLAINED[code]
    for key, value in want.items():
        eq(last[key], value, f"{what}: the status document's {key}")
    eq(last["running_bank_untouched"], True, f"{what}: the status says the running bank is untouched")
    shown = [(s["meaning"], s["written"], s["nextBoot"], s["action"], s["safety"])
             for s in samples if s["explained"] and s["lastResult"].startswith(f"{code}: ")]
    page = (last["meaning"], last["written"], last["next_boot"], last["action"],
            "The running bank (bank 1) is untouched: the camera can go on running it.")
    if page not in shown:
        raise AssertionError(f"{what}: the page never explained result {code} as the status does: "
                             f"{page}\nshown: {shown[-2:]}")
    if not any(s["lastResult"] == f"{code}: {last['message'].strip()} ({want['name']})" for s in samples):
        raise AssertionError(f"{what}: the last result's line never named it {want['name']!r}")


def main(argv: list[str]) -> int:
    args = argv[1:]
    machine = machines.machine(args[1] if args[:1] == ["--machine"] and len(args) >= 2 else None)
    started = time.monotonic()
    files = {"/dev/shm/web.bin": package(), "/tmp/ai_type": b"1\n"}
    scenario = Scenario("web-page", SCRIPT, files=files, seeds=factory_seeds(), web=True, timeout=900, quiet=True)
    port = free_port()
    boot = start(machine, scenario, port)
    record_path = os.path.join(boot.dir, "record.json")
    url = f"http://127.0.0.1:{port}/index.html?poll=100"
    watcher = subprocess.run(["node", os.path.join(REPO, "tests", "browser", "watch.mjs"), url, "2", record_path,
                              "800", "unreadable,stale,none"], capture_output=True, text=True)
    r = boot.wait()
    record = {}
    if os.path.exists(record_path):
        with open(record_path) as f:
            record = json.load(f)
    checks = []

    def check(name, f):
        checks.append((name, f))

    def boot_ok():
        if watcher.returncode != 0:
            raise AssertionError(f"the browser could not watch the page: {watcher.stderr[-1500:]}")
        if not r.ok:
            raise AssertionError(f"the virtual camera failed: {r.problem}\n" + "\n".join(r.console.splitlines()[-30:]))
        eq(record.get("problems"), [], "problems the browser saw")

    def installations():
        ok, fault = r.step("ok"), r.step("fault")
        eq((ok.rc, ok.log), (0, log_bytes(0, OK_TEXT)), "installation: exit status and result log")
        eq((fault.rc, fault.log), (FAULT_CODE & 0xFF, log_bytes(FAULT_CODE, FAULT_TEXT)),
           f"faulty installation: exit status and result log\nstderr: {fault.err[-800:]}")
        if "simulating" not in r.text("fault/dmesg"):
            raise AssertionError("the nandsim fault did not fire: " + r.text("fault/dmesg")[-800:])
        for name, code, text in (("ok", 0, OK_TEXT), ("fault", FAULT_CODE, FAULT_TEXT)):
            doc = json.loads(r.text(f"{name}/progress-final.json"))
            eq((doc["state"], doc["result"], doc["message"]), ("done" if code == 0 else "failed", code, text),
               f"{name}: the progress document's end")

    def page_runs():
        runs = runs_of(record["samples"])
        finals = record["finals"]
        eq(len(finals), 2, "final results the page showed")
        eq(len(runs), 2, "installations the page showed")
        pids = [f["shown"]["pid"] for f in finals]
        check_run(runs[pids[0]], finals[0], 0, OK_TEXT, "installation")
        check_run(runs[pids[1]], finals[1], FAULT_CODE, FAULT_TEXT, "faulty installation", moves=False)

    def page_explains():
        finals = record["finals"]
        samples = record["samples"]
        t1 = finals[1]["t"]
        check_explained([s for s in samples if s["t"] < t1], finals[0], 0, "installation")
        check_explained([s for s in samples if s["t"] >= t1], finals[1], FAULT_CODE, "faulty installation")

    def page_shape():
        facts = record["page"]
        eq(facts["headings"], ["H1 Firmware update", "H2 Installation", "H2 Last result", "H2 Camera",
                               "H2 Installed"], "headings")
        eq(facts["progressbarNamed"], 1, "progress bars named 'Installation progress'")
        eq(sorted(facts["noscriptLinks"]), ["cgi-bin/progress", "cgi-bin/status"],
           "links for a browser without scripts")
        if "needs JavaScript" not in facts["noscriptText"]:
            raise AssertionError(f"the text without scripts: {facts['noscriptText']!r}")
        low = {state: ratio for state, ratio in facts["barContrast"].items() if ratio < 3}
        eq(low, {}, "bar colours below 3:1 against the track")

    def page_status():
        samples = record["samples"]
        pid = record["finals"][0]["shown"]["pid"]
        # From the moment the page showed the end: the page may have loaded
        # the new status a moment before (its own five-second poll, after the
        # environment was written) or while the browser asked for its own.
        after_ok = [s for s in samples if s["pid"] == pid and s["state"] == "done"]
        if not any(s["nextBank"] == "bank 2 (after a reboot)" and s["runningBank"] == "bank 1" for s in after_ok):
            raise AssertionError(f"after the installation the status never showed bank 2 next: "
                                 f"{sorted({(s['runningBank'], s['nextBank']) for s in after_ok})}")
        done_rows = [s["partitions"] for s in after_ok if s["partitions"]]
        if not any(row[:2] == ["ker2", "45.7.0.79"] for rows in done_rows for row in rows):
            raise AssertionError(f"the installed versions never showed ker2 45.7.0.79: {done_rows[-1:]}")
        last = samples[-1]
        eq((last["runningBank"], last["nextBank"]), ("bank 1", "bank 1"), "status after the failed installation")

    def page_clear_states():
        states = [s["state"] for s in record["samples"] if s["t"] > record["finals"][1]["t"]]
        order = [s for i, s in enumerate(states) if i == 0 or states[i - 1] != s]
        for state in ("unreadable", "stale", "none"):
            if state not in order:
                raise AssertionError(f"the page never showed {state!r} (states seen: {order})")
        # A run that ended is never called stale, not even between its last
        # running document and its end.
        early = [s for s in record["samples"] if s["state"] == "stale" and s["t"] <= record["finals"][1]["t"]]
        eq(early, [], "stale states while the installations ran")
        stale = [s for s in record["samples"] if s["state"] == "stale"]
        eq((stale[0]["percent"], stale[0]["phase"]), (40, "erase and write"), "the stale document's bar and phase")
        none = [s for s in record["samples"] if s["state"] == "none"]
        eq((none[-1]["percent"], none[-1]["resultShown"]), (0, False), "no document: an empty bar, no result")

    def plain_errors():
        got = {q["path"]: (q["http"], q["body"]) for q in record["requests"]}
        for path in ("nothing", "cgi-bin/other", "../etc/passwd", "web/index.html"):
            eq(got[path][0], 404, f"GET {path}")
        if got["cgi-bin/"][0] not in (403, 404):
            raise AssertionError(f"GET cgi-bin/: {got['cgi-bin/']}")
        eq(got["POST cgi-bin/progress"], (405, "method not allowed\n"), "POST cgi-bin/progress")

    check("boot", boot_ok)
    check("installations", installations)
    check("page_runs", page_runs)
    check("page_status", page_status)
    check("page_explains", page_explains)
    check("page_shape", page_shape)
    check("page_clear_states", page_clear_states)
    check("plain_errors", plain_errors)
    passed = failed = 0
    for name, f in checks:
        try:
            f()
        except Exception as e:  # a failed check or a fault in the check itself
            failed += 1
            print(f"FAIL browser.{name}\n    " + str(e).replace("\n", "\n    "))
        else:
            passed += 1
            print(f"PASS browser.{name}")
    print(f"browser test on the {machine.name} camera took {time.monotonic() - started:.0f} s; "
          f"run kept in {boot.dir}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
