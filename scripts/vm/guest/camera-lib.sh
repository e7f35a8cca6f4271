# shellcheck shell=sh
# Helpers of the virtual camera, sourced by /init and by scenario scripts.
# Results go to $R; send_results hands them to the host on the second serial
# port as a base64 gzip tar archive between two marker lines.

R=/results
mkdir -p "$R"

say() {
  [ "$QUIET" = 1 ] && return 0
  read -r up _ </proc/uptime
  echo "vm[$up]: $*" >/dev/console
}

# /dev/mtdN of a camera partition name, from the camera's table.
mtd_of() { awk -v n="\"$1\"" '$4 == n { sub(":", "", $1); print $1 }' /camera/mtd; }

# The port the results go out on: the second UART, or a virtio serial port
# on a board with one UART, whose modules come first.
results_port_up() {
  for m in $PORT_MODULES; do
    insmod "/lib/modules/$m" || return 1
  done
  i=0
  while ! results_port_present; do
    i=$((i + 1)); [ $i -gt 100 ] && return 1
    usleep 50000
  done
}

# A virtio serial port is numbered after the virtio device that carries it,
# which depends on the board's other virtio devices (a network card):
# whichever port 1 there is, is the results port.
results_port_present() {
  [ -c "$RESULTS_PORT" ] && return 0
  case $RESULTS_PORT in
    /dev/vport*)
      for p in /dev/vport*p1; do
        [ -c "$p" ] && RESULTS_PORT=$p && return 0
      done
      ;;
  esac
  return 1
}

# The flash stack (what the kernel does not have built in), then nandsim.
load_flash() {
  cd /lib/modules || return 1
  for m in $FLASH_MODULES; do
    insmod "$m" || return 1
  done
  insmod nandsim.ko "id_bytes=$NAND_ID" "parts=$NAND_PARTS" ${NAND_BADBLOCKS:+"badblocks=$NAND_BADBLOCKS"} || return 1
  cd /
  i=0
  while [ ! -c "/dev/mtd$LAST_MTD" ]; do
    i=$((i + 1)); [ $i -gt 100 ] && return 1
    usleep 50000
  done
}

# Whole good blocks of earlier contents that the scenario asks for.
seed_flash() {
  while read -r dev block; do
    [ -n "$dev" ] || continue
    dd "if=/scenario/seed/$dev" "of=/dev/$dev" bs=131072 "skip=$block" "seek=$block" count=1 2>/dev/null ||
      { say "seeding $dev block $block failed"; return 1; }
  done </scenario/seeds
}

# The AI partition is UBI device 1 on the camera; attaching formats it when empty.
attach_ai() {
  insmod /lib/modules/ubi.ko "mtd=$AI_MTD,0,0,$AI_UBI" ||
    say "UBI attach of mtd$AI_MTD failed"
}

start_service() {  # name [working directory]
  ( cd "${2:-/}" && exec "$1" </dev/null >/dev/null 2>&1 ) &
}

# The camera's web page (docs/progress.md): the network card up at QEMU's
# user network address, busybox's httpd serving /www on port 80; the host
# reaches it through a port QEMU forwards on 127.0.0.1. httpd logs each
# request to /var/log/httpd.
web_up() {
  for m in $NET_MODULES; do
    insmod "/lib/modules/$m" || { say "loading $m failed"; return 1; }
  done
  i=0
  while [ ! -e /sys/class/net/eth0 ]; do
    i=$((i + 1)); [ $i -gt 100 ] && { say "no network card"; return 1; }
    usleep 50000
  done
  ip link set lo up
  { ip addr add 10.0.2.15/24 dev eth0 && ip link set eth0 up; } || { say "eth0 did not come up"; return 1; }
  ( cd / && exec httpd -f -vv -p 80 -h /www </dev/null >/dev/null 2>>/var/log/httpd ) &
}

# The runner's progress switch: every `update` run gets
# --progress /tmp/update-progress.json (guest/progress.c).
progress_on() {
  mkdir -p /usr/lib/vm/progress
  mv /usr/sbin/update /usr/lib/vm/progress/update
  cp /usr/lib/vm/progress-wrapper /usr/sbin/update
}

camera_up() {
  load_flash || { say "nandsim did not come up"; return 1; }
  seed_flash || return 1
  attach_ai
  cp /camera/mtd /etc/mtd
  mount -o bind /etc/mtd /proc/mtd || return 1
  mkdir -p /mnt/nand /mnt/nand3 /mnt/nand4 /opt/app/libs /dev/shm
  mount -t tmpfs -o size=1m ai /mnt/nand4 || return 1
  cp /scenario/eeprom /dev/i2c-2
  : >/var/log/calls
  if [ -d /scenario/files ]; then
    (cd /scenario/files && find . -type f) | while read -r f; do
      f=${f#.}
      mkdir -p "$(dirname "$f")" && cp -p "/scenario/files$f" "$f"
    done
  fi
  for s in $SERVICES; do start_service "$s"; done
  [ "$PROGRESS" = 1 ] && progress_on
  if [ "$WEB" = 1 ]; then web_up || return 1; fi
  usleep 200000
}

# State after a step: result log, calls of the stand-ins, mounts, UBI
# devices and the names of the live processes (killed ones not yet reaped
# by their parent are left out).
snapshot() {
  d=$1
  [ -f /mnt/nand/upfw.log ] && cp /mnt/nand/upfw.log "$d/upfw.log"
  [ -f /tmp/update-progress.json ] && cp /tmp/update-progress.json "$d/progress.json"
  cp /var/log/calls "$d/calls"
  cat /proc/mounts >"$d/mounts"
  ls /sys/class/ubi 2>/dev/null >"$d/ubi"
  for s in /proc/[0-9]*/stat; do
    read -r _ comm state _ <"$s" 2>/dev/null && [ "$state" != Z ] && echo "$comm"
  done | tr -d '()' | sort >"$d/ps"
}

# step NAME COMMAND...: runs the command with its output, error output and
# exit status kept under NAME, then takes a snapshot.
step() {
  name=$1; shift
  d=$R/$name
  mkdir -p "$d"
  say "step $name: $*"
  [ "$PROGRESS" = 1 ] && rm -f /tmp/update-progress.json
  "$@" </dev/null >"$d/out" 2>"$d/err"
  echo $? >"$d/rc"
  say "step $name: exit $(cat "$d/rc")"
  snapshot "$d"
}

# save NAME PATH...: copies files (with their modes) under NAME/files.
save() {
  name=$1; shift
  for f in "$@"; do
    [ -e "$f" ] || continue
    mkdir -p "$R/$name/files$(dirname "$f")"
    cp -p "$f" "$R/$name/files$f"
  done
}

# dump NAME [PARTITION...]: raw contents of the partitions (all by default),
# read through the kernel's MTD character devices.
dump() {
  name=$1; shift
  # The table's names, one word each.
  # shellcheck disable=SC2046
  [ $# -gt 0 ] || set -- $(awk 'NR > 1 { gsub("\"", "", $4); print $4 }' /camera/mtd)
  mkdir -p "$R/$name"
  for p in "$@"; do
    m=$(mtd_of "$p")
    dd "if=/dev/$m" "of=$R/$name/$m" bs=131072 2>/dev/null || say "dump of $p failed"
  done
}

# Copies the result log when it first appears with content: shows what the
# log holds while an installation is still under way.
watch_log() {
  while [ ! -s /mnt/nand/upfw.log ]; do usleep 100000; done
  usleep 100000
  cp /mnt/nand/upfw.log "$1"
}

send_results() {
  [ -n "$(ls "$R")" ] || echo "no steps" >"$R/empty"
  say "sending results ($(du -sk "$R" | cut -f1) KiB)"
  # No line-end translation on a serial line.
  case $RESULTS_PORT in /dev/tty*) stty -F "$RESULTS_PORT" -opost 2>/dev/null ;; esac
  {
    echo "@@RESULTS-BEGIN@@"
    tar -c -C "$R" . | gzip -1 -c | base64
    echo "@@RESULTS-END@@"
  } >"$RESULTS_PORT"
  say "results sent"
}

# For people watching: runs a command on the console, shown as typed.
shown() {
  echo "camera# $*"
  "$@"
  rc=$?
  [ $rc = 0 ] || echo "(exit status $rc)"
  return 0
}
