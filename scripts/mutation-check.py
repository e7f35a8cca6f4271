#!/usr/bin/env python3
"""Mutation check of the safety-critical paths: puts one small deliberate
fault at a time into a copy of the source tree, builds it, runs the unit
tests and reports every fault that no test catches (a survivor).

    scripts/mutation-check.py [--list] [--keep] [NAME...]

NAMEs pick mutations (default: all; --list shows them). The copy lives in
a temporary folder (MUTATION_DIR to choose one; --keep leaves it), with the
plain preset's build. First the unmutated copy must pass every test; then,
for each mutation, the quick tests run first (ctest -LE sweep, stopping at
the first failure) and the sweeps (label "sweep") only when the quick tests
all pass. Exit status 0 when every mutation was caught, 1 when any
survived, 2 when the check could not run (a mutation's text is not found
exactly once in its file, or a mutated copy does not build: the code moved
and the list must follow it).

A tool for developers, not part of the test command: every mutation
rebuilds and reruns the tests, minutes each on a small machine.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

# Each mutation: its name, the file it changes, its edits (a text found
# exactly once in the file, and its replacement) and what the fault means.
# The texts are anchors in the code: when the code they point at changes,
# they must follow it.
MUTATIONS = [
    ("env-write-order", "src/env/env_flash.cc", [
        ("  took[other] = env_write_copy(other_flash, env.image, flag, &env.holding[other]);\n",
         "  took[current] = env_write_copy(current_flash, env.image, flag, &env.holding[current]);\n"),
        ("  took[current] = env_write_copy(current_flash, env.image, flag, &env.holding[current]);\n"
         "  if (boolean && took[current] && took[other])",
         "  took[other] = env_write_copy(other_flash, env.image, flag, &env.holding[other]);\n"
         "  if (boolean && took[current] && took[other])"),
     ], "the environment's current device is rewritten before the other one"),
    ("readback-crc-ignored", "src/install/nand_verify.cc", [
        ("  if (computed != crc || ", "  if ((computed != crc && false) || "),
     ], "a CRC mismatch in the read-back is ignored"),
    ("record-before-crc", "src/install/nand_verify.cc", [
        ("  if (computed != crc || ",
         "  const VerifyError early_record = record_partition(env, entry, table);\n"
         "  (void)early_record;\n"
         "  if (computed != crc || "),
     ], "the partition record is stored before the CRC comparison"),
    ("signed-bytes-unchecked", "src/install/update_run.cc", [
        ("  if (package->crcs.known) plan->signed_bytes = &package->crcs;\n", ""),
     ], "the installer never proves that the bytes it writes are the signed ones"),
    ("signed-file-change-ignored", "src/package/upfw_read.cc", [
        ("  if (!unchanged_since_check(package)) return SignedCrc::kFileChanged;\n",
         "  if (false && !unchanged_since_check(package)) return SignedCrc::kFileChanged;\n"),
     ], "a signed package written after its check passes the integrity check on the CRC-32s taken before"),
    ("signed-readback-ignored", "src/install/nand_verify.cc", [
        ("(signed_bytes != nullptr && !upfw_binding_check_end(*signed_bytes, &check))",
         "(signed_bytes != nullptr && !upfw_binding_check_end(*signed_bytes, &check) && false)"),
     ], "a kernel or root filesystem whose bytes read back are not the signed ones is accepted"),
    ("signed-image-ignored", "src/install/update_run.cc", [
        ("(plan->signed_bytes != nullptr && !upfw_binding_holds(",
         "(plan->signed_bytes != nullptr && false && !upfw_binding_holds("),
     ], "a bootloader or AI image held in memory is written without proving it is the signed one"),
    ("signed-tag-always-holds", "src/package/signature.cc", [
        ("  const bool same = crypto_verify_16(tag, binding.tag) == 0;\n",
         "  const bool same = crypto_verify_16(tag, binding.tag) <= 0;\n"),
     ], "a component's Poly1305 tag is computed but never compared: any bytes prove as the signed ones"),
    ("signed-random-failure-ignored", "src/package/signature.cc", [
        ("    if (p.fill_random(b.key, sizeof b.key) != 0) return -1;\n",
         "    if (p.fill_random(b.key, sizeof b.key) != 0 && false) return -1;\n"),
     ], "a failed draw of the signed-bytes keys goes unnoticed: the tags are taken under keys nobody drew"),
    ("signed-command-unproved", "src/package/analysis.cc", [
        ("  if (signed_bytes != nullptr && !upfw_binding_check_end(*signed_bytes, &check)) return",
         "  if (signed_bytes != nullptr && false && !upfw_binding_check_end(*signed_bytes, &check)) return"),
     ], "the extracted command is proved by its CRC-32 alone: bytes rewritten after the signature check are "
        "handed out"),
    ("unproved-bank-switched", "src/cli/bank_switch.cc", [
        ("  if (unproved_refused(env, index)) return -1;\n",
         "  if (false && unproved_refused(env, index)) return -1;\n"),
     ], "the bank switch boots a bank whose bytes failed the signed proof"),
    ("unproved-bank-not-named", "src/install/update_run.cc", [
        ("  if (signed_run && bank_mark_unproved(env, target) != RecordError::kNone) {",
         "  if (signed_run && false && bank_mark_unproved(env, target) != RecordError::kNone) {"),
     ], "a signed installation writes the inactive bank without naming it unproved first"),
    ("unproved-bank-named-late", "src/install/update_run.cc", [
        ("  rc = write_planned(package->fd, &plan, &table, progress);\n  if (!rc.ok()) return rc;\n",
         "  rc = write_planned(package->fd, &plan, &table, progress);\n  if (!rc.ok()) return rc;\n"
         "  if (signed_run) (void)bank_mark_unproved(env, target);\n"),
        ("  if (signed_run && bank_mark_unproved(env, target) != RecordError::kNone) {",
         "  if (signed_run && false && bank_mark_unproved(env, target) != RecordError::kNone) {"),
     ], "the bank is named unproved only after its components were written and proved"),
    ("binding-state-kept", "src/package/signature.h", [
        ("  ~UpfwBindingCheck() { sodium_memzero(&state, sizeof state); }\n", "  ~UpfwBindingCheck() {}\n"),
     ], "the read-back proof's Poly1305 state (it holds the key) is left on the stack when the check is not ended"),
    ("floor-link-to-nothing", "src/identity/version_floor.cc", [
        ("    if (why == ENOENT && !missing_behind_link(p, kVersionFloorPath, kVersionFloorParent))",
         "    if (why == ENOENT && (true || !missing_behind_link(p, kVersionFloorPath, kVersionFloorParent)))"),
     ], "a floor file that is a link to nothing reads as no floor"),
    ("header-read-per-step", "src/package/upfw_read.cc", [
        ("  upfw_header_decode(package->header_raw, header);\n",
         "  uint8_t again[kUpfwHeaderSize];\n"
         "  if (package->platform.pread(package->fd, again, sizeof again, 0) != "
         "static_cast<ssize_t>(sizeof again)) return PackageError::kHeaderUnreadable;\n"
         "  upfw_header_decode(again, header);\n"),
     ], "every step reads the header from the file again instead of the bytes read at the open"),
    ("switch-after-failed-write", "src/install/update_run.cc", [
        ("  rc = write_planned(package->fd, &plan, &table, progress);\n"
         "  if (!rc.ok()) return rc;\n",
         "  rc = write_planned(package->fd, &plan, &table, progress);\n"
         "  if (!rc.ok()) {\n"
         "    (void)boot_texts_write(env, texts.bootargs.get(), texts.bootcmd.get());\n"
         "    return rc;\n"
         "  }\n"),
     ], "the boot arguments are switched after a failed write"),
    ("switch-before-verification", "src/install/update_run.cc", [
        ("  rc = write_planned(package->fd, &plan, &table, progress);\n",
         "  if (boot_texts_write(env, texts.bootargs.get(), texts.bootcmd.get()) != RecordError::kNone) "
         "return RunError::kBootArgsWrite;\n"
         "  rc = write_planned(package->fd, &plan, &table, progress);\n"),
     ], "the boot arguments are switched before the components are written and verified"),
    ("header-field-layout", "src/package/upfw.h", [
        ("constexpr size_t kEntryAddrField = 12;\n", "constexpr size_t kEntryAddrField = 16;\n"),
        ("constexpr size_t kEntryFlagField = 16;\n", "constexpr size_t kEntryFlagField = 12;\n"),
     ], "addr and flag swap places in the header entry, in encoder and decoder alike"),
    ("fit-test-partial-page", "src/install/nand_writer.cc", [
        ("  const uint64_t needed_pages = (static_cast<uint64_t>(size) + info.writesize - 1) / info.writesize;\n",
         "  const uint64_t needed_pages = static_cast<uint64_t>(size) / info.writesize;\n"),
     ], "the fit test leaves out the last partial page"),
    ("fit-test-skipped", "src/install/nand_writer.cc", [
        ("  if (needed_pages > good_pages) {\n", "  if (needed_pages > good_pages && false) {\n"),
     ], "the fit test never refuses"),
    ("fit-test-late", "src/install/update_run.cc", [
        ("    if (rc != WriteError::kNone) {\n"
         "      plan->failed_slot = slot;\n"
         "      return RunOutcome::component_failed(slot_component(slot), rc);\n"
         "    }\n",
         "    (void)rc;\n"),
     ], "the planned components' fit is not tested before the first erase (each only before its own)"),
    ("counter-advance", "src/env/env_flash.cc", [
        ("  return static_cast<uint8_t>((other.held == ENV_HELD_NONE ? fallback : other.flag) + 1);\n",
         "  return static_cast<uint8_t>((other.held == ENV_HELD_NONE ? fallback : other.flag) + 2);\n"),
     ], "the NAND write counter advances by 2"),
    ("counter-wrap", "src/env/env_load.cc", [
        ("  if (f0 == 255 && f1 == 0) return 1;\n", "  if (f0 == 255 && f1 == 0) return 0;\n"),
     ], "the counter's wrap from 255 to 0 is not taken as one step forward"),
    ("counter-after-failed-other", "src/env/env_flash.cc", [
        ("  flag = boolean ? kEnvFlagActive : env_counter_beyond(env.holding[other], flag);\n",
         "  flag = boolean ? kEnvFlagActive : static_cast<uint8_t>(flag + 1);\n"),
     ], "the current copy's counter is not taken one step beyond the other device's when that kept its copy"),
    ("env-current-stays", "src/env/env_flash.cc", [
        ("  if (held[0].newest != held[1].newest) env.current = held[0].newest ? 0 : 1;\n", ""),
     ], "after a write that only the other device took, the device with the only newest copy is erased first "
        "next time"),
    ("env-worn-device-believed-new", "src/env/env_flash.cc", [
        ("  } else if (erased) {\n    *held = EnvHolding{ENV_HELD_MAYBE, flag, false};\n  }\n",
         "  } else {\n    *held = EnvHolding{ENV_HELD_MAYBE, flag, false};\n  }\n"),
     ], "a device that refused its erase is taken to have lost its old copy (later counters need not beat it)"),
    ("nor-tie-counted", "src/env/env_flash.cc", [
        ("  const bool done = (valid0 || valid1) && took[selected];\n",
         "  const bool done = took[0] || took[1];\n"),
     ], "a copy that took the write counts even when the other device's copy wins the selection (NOR tie)"),
    ("env-close-fails-write", "src/env/env_flash.cc", [
        ("  (void)env_close(flash);\n", "  if (!env_close(flash)) return EnvError::kNotWritten;\n"),
     ], "a close error after both copies were written is reported as a failed write"),
    ("env-failed-change-kept", "src/env/env_vars.cc", [
        ("  if (rc == EnvError::kNone) rc = env_commit(env);\n"
         "  if (rc != EnvError::kNone) env_snapshot_restore(env, snap);\n",
         "  if (rc != EnvError::kNone) env_snapshot_restore(env, snap);\n"
         "  if (rc == EnvError::kNone) rc = env_commit(env);\n"),
     ], "a change that neither device took stays in memory for the next write"),
    ("unpadded-component-late", "src/install/update_run.cc", [
        ("    if (!plan->planned[slot] || page_size == 0 || size % page_size == 0) continue;\n",
         "    if (true || !plan->planned[slot] || page_size == 0 || size % page_size == 0) continue;\n"),
     ], "a component that is not a whole number of pages is not refused before the first erase"),
    ("trial-fallback-at-limit", "src/install/trial_boot.cc", [
        ("s.boot > s.limit;", "s.boot >= s.limit;"),
     ], "a camera at its last trial boot of the new bank is taken for one that fell back"),
    ("trial-switch-drops-proof", "src/install/update_run.cc", [
        ("signed_run ? target : 0, trial, n);", "0, trial, n);"),
     ], "a signed trial installation's switch leaves the new bank named as holding unproved bytes"),
    ("bank-switch-keeps-trial", "src/cli/bank_switch.cc", [
        ("const size_t ending = trial_end_settings(env, end);", "const size_t ending = 0;"),
     ], "a manual bank switch leaves a pending trial's way back, which later boots a bank nobody chose"),
    ("install-during-trial", "src/cli/run.cc", [
        ("if (!trial_pending(run.env)) return TrialError::kNone;", "return TrialError::kNone;"),
     ], "an installation overwrites the bank a pending trial must be able to fall back to"),
]

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read(path: str, mode: str = "r"):
    with open(path, mode) as f:
        return f.read()


def run(cmd, cwd, log):
    with open(log, "a") as out:
        out.write("$ " + " ".join(cmd) + "\n")
        out.flush()
        return subprocess.run(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT).returncode

def main(argv: list[str]) -> int:
    repo, args = REPO, argv[1:]
    keep = "--keep" in args
    args = [a for a in args if a != "--keep"]
    if "--list" in args:
        for name, path, _, what in MUTATIONS:
            print(f"{name:28} {path:28} {what}")
        return 0
    chosen = [m for m in MUTATIONS if not args or m[0] in args]
    unknown = set(args) - {m[0] for m in MUTATIONS}
    if unknown:
        print("unknown mutation: " + ", ".join(sorted(unknown)), file=sys.stderr)
        return 2

    # Every anchor must be found exactly once before anything is built.
    for name, path, edits, _ in chosen:
        content = read(os.path.join(repo, path))
        for text, _ in edits:
            count = content.count(text)
            if count != 1:
                print(f"{name}: its text is found {count} times in {path}; the list must follow the code",
                      file=sys.stderr)
                return 2

    work = os.environ.get("MUTATION_DIR") or tempfile.mkdtemp(prefix="update-mutation-")
    src = os.path.join(work, "src-copy")
    build = os.path.join(work, "build")
    log = os.path.join(work, "log.txt")
    jobs = str(os.cpu_count() or 2)
    print(f"copy and logs in {work}")
    # The tree as it is, uncommitted changes included; build output is not
    # copied. A copy kept from an earlier run (MUTATION_DIR) is brought up to
    # date file by file: only files whose bytes differ are written, with a
    # new time stamp, so that its build rebuilds exactly what changed.
    files = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=repo,
                           capture_output=True, check=True).stdout.decode().split("\0")
    wanted = set()
    for f in filter(None, files):
        source, copy = os.path.join(repo, f), os.path.join(src, f)
        if not os.path.isfile(source):
            continue
        wanted.add(os.path.normpath(copy))
        data = read(source, "rb")
        if os.path.isfile(copy) and read(copy, "rb") == data:
            continue
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        with open(copy, "wb") as out:
            out.write(data)
        shutil.copymode(source, copy)
    for folder, _, names in os.walk(src):
        for n in names:
            if os.path.normpath(os.path.join(folder, n)) not in wanted:
                os.remove(os.path.join(folder, n))

    def build_and_test(quick_only=False):
        if run(["cmake", "--build", build, "-j", jobs], src, log) != 0:
            return "build"
        if run(["ctest", "--test-dir", build, "-j", jobs, "-LE", "sweep", "--stop-on-failure"], src, log) != 0:
            return "quick tests"
        if quick_only:
            return None
        if run(["ctest", "--test-dir", build, "-j", jobs, "-L", "sweep", "--stop-on-failure"], src, log) != 0:
            return "sweeps"
        return None

    if run(["cmake", "--preset", "plain", "-B", build], src, log) != 0:
        print(f"configure failed, see {log}", file=sys.stderr)
        return 2
    start = time.time()
    failed = build_and_test()
    if failed is not None:
        print(f"the unmutated copy fails ({failed}), see {log}", file=sys.stderr)
        return 2
    print(f"unmutated copy: builds and passes every test ({time.time() - start:.0f} s)")

    survivors = []
    broken = []
    for name, path, edits, what in chosen:
        target = os.path.join(src, path)
        original = read(target)
        with open(log, "a") as out:
            out.write(f"\n=== mutation {name}: {what}\n")
        start = time.time()
        try:
            mutated = original
            for text, replacement in edits:
                mutated = mutated.replace(text, replacement)
            with open(target, "w") as f:
                f.write(mutated)
            caught_by = build_and_test()
        finally:
            with open(target, "w") as f:
                f.write(original)
        seconds = time.time() - start
        if caught_by == "build":
            broken.append(name)
            print(f"BROKEN    {name:28} does not build, see {log}")
        elif caught_by is None:
            survivors.append(name)
            print(f"SURVIVED  {name:28} {what} ({seconds:.0f} s)")
        else:
            print(f"caught    {name:28} by the {caught_by} ({seconds:.0f} s)")
    # Leave the copy's build as the source is again.
    run(["cmake", "--build", build, "-j", jobs], src, log)

    print(f"{len(chosen) - len(survivors) - len(broken)} of {len(chosen)} mutations caught")
    if not keep and not os.environ.get("MUTATION_DIR") and not broken:
        shutil.rmtree(work, ignore_errors=True)
    if broken:
        return 2
    return 1 if survivors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
