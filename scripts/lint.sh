#!/usr/bin/env bash
# Static checks of the C++ code: clang-tidy with the project's .clang-tidy
# over the system's and the tools' sources (every finding is an error), and
# clang-format's check that every C++ file keeps the project's .clang-format;
# and of the shell programs: shellcheck (every finding is an error).
#
#   scripts/lint.sh
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/installed.sh
pkg_install "${pkgs_lint[@]}" >/dev/null

# The plain preset writes the compile commands clang-tidy reads.
cmake --preset plain >/dev/null

status=0
echo "lint: clang-tidy"
git ls-files 'src/*.cc' 'tools/*.cc' |
  xargs -P"$(nproc)" -n4 clang-tidy -p build --quiet 2> >(grep -v 'warnings generated' >&2) || status=1

echo "lint: clang-format"
git ls-files 'src/*.cc' 'src/*.h' 'tools/*.cc' 'tools/*.h' 'tests/*.cc' 'tests/*.h' 'fuzz/*.cc' 'fuzz/*.h' \
  'bench/*.cc' | xargs clang-format --dry-run --Werror || status=1

# Every shell program of the project: the .sh files and the files whose
# first line names a shell (the virtual camera's /init and stand-ins, the
# web page's CGI programs). Sourced files follow their `source=` notes.
echo "lint: shellcheck"
git ls-files -z | while IFS= read -r -d '' f; do
  [ -f "$f" ] || continue
  case $f in
    *.sh) echo "$f" ;;
    *) if head -n1 "$f" | grep -qE '^#!.*[/ ](ba|da|a)?sh( |$)'; then echo "$f"; fi ;;
  esac
done | xargs shellcheck -x || status=1

[ "$status" -eq 0 ] && echo "lint: clean"
exit "$status"
