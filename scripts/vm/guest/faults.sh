# shellcheck shell=dash
# Flash faults and kills on the virtual camera, sourced by scenario scripts
# after camera-lib.sh: nandsim reloaded with fault parameters, the flash
# saved and put back onto a healthy chip, the factory contents restored,
# the boot bank taken from the environment the way the bootloader takes it,
# and raw results (environment copies, partition hashes, kernel messages).

# nand_reload [PARAMETER...]: a fresh simulated chip with the camera's
# partitions and bad blocks plus the given nandsim parameters (faults).
# Everything on the old chip is gone; the AI partition is not attached.
nand_reload() {
  busybox rmmod ubi 2>/dev/null
  busybox rmmod nandsim || { say "nandsim would not unload"; return 1; }
  i=0
  while [ -c /dev/mtd0 ]; do i=$((i + 1)); [ $i -gt 100 ] && return 1; usleep 20000; done
  insmod /lib/modules/nandsim.ko "id_bytes=$NAND_ID" "parts=$NAND_PARTS" \
    ${NAND_BADBLOCKS:+"badblocks=$NAND_BADBLOCKS"} "$@" || { say "nandsim $* did not load"; return 1; }
  i=0
  while [ ! -c "/dev/mtd$LAST_MTD" ]; do i=$((i + 1)); [ $i -gt 100 ] && return 1; usleep 20000; done
}

# The camera's partitions as "MTD-INDEX FIRST-BLOCK BLOCKS" lines.
partition_blocks() {
  o=0
  i=0
  for n in $(echo "$NAND_PARTS" | tr , ' '); do
    [ $i -le 10 ] && echo "$i $o $n"
    o=$((o + n)); i=$((i + 1))
  done
}

is_bad() {  # absolute block
  case ",$NAND_BADBLOCKS," in *",$1,"*) return 0 ;; esac
  return 1
}

# flash_save DIR: raw contents of the camera's partitions.
flash_save() {
  mkdir -p "$1"
  for i in 0 1 2 3 4 5 6 7 8 9 10; do
    dd if="/dev/mtd$i" of="$1/mtd$i" bs=131072 2>/dev/null || say "saving mtd$i failed"
  done
}

# flash_restore DIR: puts saved contents onto an erased chip, each run of
# good blocks with one dd (bad blocks are never written).
flash_restore() {
  partition_blocks | while read -r i off size; do
    b=0
    while [ "$b" -lt "$size" ]; do
      if is_bad $((off + b)); then b=$((b + 1)); continue; fi
      s=$b
      while [ "$b" -lt "$size" ] && ! is_bad $((off + b)); do b=$((b + 1)); done
      dd if="$1/mtd$i" of="/dev/mtd$i" bs=131072 skip="$s" seek="$s" count=$((b - s)) 2>/dev/null ||
        say "restoring mtd$i blocks $s-$b failed"
    done
  done
}

# The factory contents again, on a healthy chip that is already loaded:
# every seeded partition and the AI partition erased and seeded anew.
reset_flash() {
  for p in $(cut -d' ' -f1 /scenario/seeds | sort -u) $(mtd_of ai); do
    [ -n "$p" ] && flash_erase "/dev/$p" 0 0 >/dev/null 2>&1
  done
  seed_flash
  boot_bank 1
}

# boot_bank N: the kernel command line of a camera booted into bank N.
boot_bank() {
  umount /proc/cmdline 2>/dev/null
  echo "console=ttyS0,115200 panic=-1 ubi.mtd=fs$1" >/tmp/cmdline
  mount -o bind /tmp/cmdline /proc/cmdline
}

# boot_from_env: the bank the bootloader would boot from the environment on
# flash (the valid copy, the newer one when both are), as bootbank reads it;
# "default" when neither copy is valid, then bank 1 stays.
boot_from_env() {
  b=$(bootbank)
  echo "$b" >>"$R/boots"
  case $b in 1 | 2) boot_bank "$b" ;; esac
}

# envdump NAME: the two environment copies (their first 256 KiB).
envdump() {
  local p m
  mkdir -p "$R/$1"
  for p in env1 env2; do
    m=$(mtd_of "$p")
    dd if="/dev/$m" of="$R/$1/$m" bs=131072 count=2 2>/dev/null
  done
}

# hashes NAME PARTITION:BYTES...: SHA-256 of the first BYTES of each partition.
hashes() {
  local hs_name=$1 pb p n h; shift
  mkdir -p "$R/$hs_name"
  for pb in "$@"; do
    p=${pb%%:*}; n=${pb#*:}
    h=$(dd if="/dev/$(mtd_of "$p")" bs=131072 count=$((n / 131072)) 2>/dev/null | sha256sum | cut -d' ' -f1)
    echo "$p $h" >>"$R/$hs_name/hashes"
  done
}

# [UNTIL=TEXT] fault_case NAME "NANDSIM PARAMETERS" PACKAGE HASHES...: a
# fresh chip with the faults and the factory seeds, one installation (step
# NAME); then the flash moved onto a healthy chip, the camera booted as the
# environment says, and a second installation (step NAME-again). With UNTIL,
# the first installation is repeated (at most five times) until that text
# shows among the kernel's messages of the run: for random faults.
fault_case() {
  local fc=$1 params=$2 pkg=$3 attempt=0; shift 3
  while :; do
    attempt=$((attempt + 1))
    # The nandsim parameters, one word each.
    # shellcheck disable=SC2086
    nand_reload $params || { echo "reload failed" >"$R/$fc.failed"; return; }
    seed_flash
    boot_bank 1
    dmesg -c >/dev/null
    rm -f /mnt/nand/upfw.log
    step "$fc" update -u "$pkg"
    dmesg -c >"$R/$fc/dmesg"
    [ -z "$UNTIL" ] || grep -q "$UNTIL" "$R/$fc/dmesg" || [ $attempt -ge 5 ] || continue
    echo $attempt >"$R/$fc/attempts"
    break
  done
  envdump "$fc"
  hashes "$fc" "$@"
  flash_save /tmp/saved
  nand_reload || { echo "reload failed" >"$R/$fc.failed"; return; }
  flash_restore /tmp/saved
  rm -rf /tmp/saved
  boot_from_env
  cat /proc/cmdline >"$R/$fc/booted"
  rm -f /mnt/nand/upfw.log
  step "$fc-again" update -u "$pkg"
  envdump "$fc-again"
  hashes "$fc-again" "$@"
}

# kill_once NAME N COMMAND...: the factory flash, COMMAND killed at its Nth
# flash request (step NAME-N, the requests in NAME-N/list), the environment
# copies and the partition hashes of HASHES (a variable); then, when an
# installation was killed, the camera booted as the environment says and the
# same installation again (step NAME-N-again). Fails when nothing was killed
# (the command ended before request N).
kill_once() {
  local ko=$1-$2 n=$2; shift 2
  reset_flash
  mkdir -p "$R/$ko"
  step "$ko" killat "$R/$ko/list" "$n" "$@"
  envdump "$ko"
  # HASHES holds PARTITION:BYTES words.
  # shellcheck disable=SC2086
  [ -n "$HASHES" ] && hashes "$ko" $HASHES
  grep -q '^killed' "$R/$ko/list" || return 1
  if [ "$1" = update ] && [ "$2" = -u ]; then
    boot_from_env
    cat /proc/cmdline >"$R/$ko/booted"
    step "$ko-again" "$@"
    envdump "$ko-again"
    # shellcheck disable=SC2086
    [ -n "$HASHES" ] && hashes "$ko-again" $HASHES
  fi
  return 0
}

# kill_sweep NAME FIRST STRIDE COMMAND...: kill_once at N = FIRST,
# FIRST+STRIDE, ... until the command runs to its end before request N.
kill_sweep() {
  local ks=$1 n=$2 stride=$3; shift 3
  while kill_once "$ks" "$n" "$@"; do n=$((n + stride)); done
}

# kill_points NAME COMMAND...: kill_once at each of KILL_POINTS (a variable).
kill_points() {
  local kp=$1 n; shift
  for n in $KILL_POINTS; do kill_once "$kp" "$n" "$@"; done
}
