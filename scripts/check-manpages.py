"""Fails when a manual page lacks what the tools offer: every option of
`update --help` and of the option table in src/cli/options.cc needs an entry
(a .TP tag naming it, the short form beside the long one) in update(8); every
command of `mkupfw --help` (the first word of each usage line) needs a line
in mkupfw(1)'s SYNOPSIS and an entry, and so does every option the usage text
lists.

    python3 scripts/check-manpages.py [BUILD]     BUILD holds update and mkupfw (default build)

Runs only the two tools' --help, which change nothing. Prints one line per
gap and exits 1 when there is any.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z0-9][\w-]*)")
# Option table entries: {"name", no_argument, 'x' or OPT_NAME, ...}
TABLE_ENTRY = re.compile(r'\{"([\w-]+)",\s*\w+_argument,\s*(?:\'(.)\'|\w+)')


def help_text(binary: str) -> str:
    """The tool's --help on standard output (update also reports on standard
    error that this machine has no environment device)."""
    done = subprocess.run([binary, "--help"], capture_output=True, text=True, check=False)
    if done.returncode != 0 or not done.stdout:
        raise SystemExit(f"manual pages: {binary} --help failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout


def update_options(help_out: str, table_source: str) -> list[tuple[str | None, str]]:
    """(short, long) for every option of the usage text and the table."""
    options = set()
    for line in help_out.splitlines():
        m = re.match(r"^(-\w)?\s+(--[\w-]+)", line)
        if m:
            options.add((m.group(1), m.group(2)))
    for name, short in TABLE_ENTRY.findall(table_source):
        options.add((f"-{short}" if short else None, f"--{name}"))
    return sorted(options, key=lambda o: o[1])


def mkupfw_usage(help_out: str) -> tuple[list[str], list[tuple[str | None, str]]]:
    """The commands (first word after "mkupfw" on each usage line) and the
    options (the indented option lines and every option the usage lines
    name) of mkupfw's usage text."""
    commands, options = [], set()
    lines = help_out.splitlines()
    for line in lines:  # the usage lines open the text
        m = re.match(r"^(?:Usage:)?\s+mkupfw\s+(.*)$", line)
        if m is None:
            break
        words = m.group(1).split()
        if words and words[0] not in commands:
            commands.append(words[0])
        options.update((None, o) for o in OPTION.findall(m.group(1)) if o.startswith("--"))
    for line in lines:
        if line.startswith("Example"):
            break
        m = re.match(r"^\s+(?:(-\w), )?(--[\w-]+)", line)
        if m:
            options.add((m.group(1), m.group(2)))
    # A long option also listed with its short form counts once, with it.
    paired = {long for short, long in options if short}
    return commands, sorted((o for o in options if o[0] or o[1] not in paired), key=lambda o: o[1])


def roff_text(line: str) -> str:
    """A roff line as the reader sees it: hyphens plain, no font changes,
    no quotes."""
    line = re.sub(r"\\f(?:\[[^]]*\]|\(..|.)", "", line)
    line = line.replace("\\-", "-").replace("\\e", "\\").replace('"', "")
    return re.sub(r"^\.(?:B|I|BR|BI|IB|RB|IR|RI)\s+", "", line)


def manual(path: str) -> tuple[list[set[str]], str]:
    """The words of each .TP tag, and the SYNOPSIS section's text."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    tags, synopsis, section = [], [], ""
    for i, line in enumerate(lines):
        if line.startswith(".SH"):
            section = line[3:].strip()
        elif section == "SYNOPSIS":
            synopsis.append(roff_text(line))
        if line.startswith(".TP") and i + 1 < len(lines):
            tags.append(set(roff_text(lines[i + 1]).replace(",", " ").split()))
    return tags, " ".join(synopsis)


def has_entry(tags: list[set[str]], short: str | None, long: str) -> bool:
    return any(long in tag and (short is None or short in tag) for tag in tags)


def check(build: str) -> list[str]:
    gaps = []
    update_man = os.path.join(REPO, "man", "update.8.in")
    with open(os.path.join(REPO, "src", "cli", "options.cc"), encoding="utf-8") as f:
        table = f.read()
    tags, _ = manual(update_man)
    for short, long in update_options(help_text(os.path.join(build, "update")), table):
        if not has_entry(tags, short, long):
            name = f"{short}, {long}" if short else long
            gaps.append(f"man/update.8.in: no entry for update's option {name}")
    mkupfw_man = os.path.join(REPO, "man", "mkupfw.1.in")
    tags, synopsis = manual(mkupfw_man)
    commands, options = mkupfw_usage(help_text(os.path.join(build, "mkupfw")))
    for command in commands:
        if not re.search(rf"(?<![\w-])mkupfw {re.escape(command)}(?![\w-])", synopsis):
            gaps.append(f"man/mkupfw.1.in: no SYNOPSIS line for 'mkupfw {command}'")
        if not any(command in tag for tag in tags):
            gaps.append(f"man/mkupfw.1.in: no entry for mkupfw's command {command}")
    for short, long in options:
        if not has_entry(tags, short, long):
            name = f"{short}, {long}" if short else long
            gaps.append(f"man/mkupfw.1.in: no entry for mkupfw's option {name}")
    return gaps


def main(argv: list[str]) -> int:
    build = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(REPO, "build"))
    gaps = check(build)
    for gap in gaps:
        print(f"manual pages: {gap}", file=sys.stderr)
    if not gaps:
        print("manual pages: every option and command of update and mkupfw has its entry")
    return 1 if gaps else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
