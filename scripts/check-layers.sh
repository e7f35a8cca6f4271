#!/usr/bin/env bash
# Checks that the include graph of src/ runs one way: a subsystem includes
# only its own headers and those of the layers below it, and a private
# header (*_private.h) only from its own folder, anywhere in the tree.
#
#   common < platform < env, package < install < identity < cli
#
# env and package share a layer and include nothing of each other. One
# exception to the layers: env/env_steps.h, the environment store's building
# blocks, is for src/env and the tests (tests/, fuzz/) only. Prints every
# offending include; exit status 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A layer=([common]=0 [platform]=1 [env]=2 [package]=2 [install]=3 [identity]=4 [cli]=5)
status=0

for file in src/*/*; do
  from=$(basename "$(dirname "$file")")
  if [[ -z "${layer[$from]+set}" ]]; then
    echo "$file: folder $from has no layer in scripts/check-layers.sh"
    status=1
    continue
  fi
  while IFS=: read -r line header; do
    to=${header%%/*}
    if [[ -z "${layer[$to]+set}" ]]; then
      echo "$file:$line: includes \"$header\", outside every layer"
      status=1
    elif [[ $to != "$from" && ${layer[$to]} -ge ${layer[$from]} ]]; then
      echo "$file:$line: $from includes \"$header\" of $to, which is not below it"
      status=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" | \
           sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/' || true)
done

# Private headers: only their own folder of src/ includes them.
while IFS=: read -r file line header; do
  owner=src/$(dirname "$header")
  if [[ $(dirname "$file") != "$owner" ]]; then
    echo "$file:$line: includes \"$header\", private to $owner"
    status=1
  fi
done < <(grep -rn --include='*.cc' --include='*.h' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*_private\.h"' \
           src tests fuzz tools bench 2>/dev/null | sed 's/^\([^:]*\):\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2:\3/' || true)

# The store's building blocks: src/env and the tests only.
steps=env/env_steps.h
while IFS=: read -r file line; do
  case $file in
    src/env/* | tests/* | fuzz/*) ;;
    *)
      echo "$file:$line: includes \"$steps\", the environment's building blocks for src/env and the tests"
      status=1
      ;;
  esac
done < <(grep -rn --include='*.cc' --include='*.h' "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$steps\"" \
           src tests fuzz tools bench 2>/dev/null | cut -d: -f1,2 || true)

if [[ $status -eq 0 ]]; then echo "include layers: one way"; fi
exit $status
