"""Where the progress document goes, on a camera running bank 1: the tool
replaces only a regular file (the system's /dev/null, a FIFO and a link to
/proc/self/fd/1 stay as they were, and the installation runs as it does
without --progress), makes its own folder /run/upfw with mode 0755 and
refuses one that others may write or that is a link (the writer lock
there refuses the installation); the web page's server
piece serves only a regular file of root's in a folder only root can
write, and answers at once, with an error, for a link to a root-only file
or a FIFO."""

from tests.system.camera import contains, eq, lacks, log_bytes, step_ok
from vcam.factory import factory_seeds
from vcam.packages import AI_MASK, PACKAGES, good_components, mkupfw, without
from vcam.vm import Scenario

# Kernel and root filesystem only: each installation writes two partitions.
PARTS = without(without(good_components(), "bld"), "ai")
PKG = "/dev/shm/p.bin"
DOC = "/run/upfw/progress.json"
NOT_REGULAR = "progress file {}: not a regular file\n"
OK_LOG = log_bytes(0, "update success!\n")
SECRET = "root-only-secret"
FORBIDDEN = "Status: 403 Forbidden\r\n"


def scenario() -> Scenario:
    files = {
        PKG: mkupfw(f"{PACKAGES}/progress_place/p.bin", PARTS, AI_MASK),
        "/tmp/ai_type": b"1\n",
        "/opt/app/libs/libvinlpr.so": b"\x7fELF stand-in\n",
        "/root/secret": SECRET.encode() + b"\n",
    }
    script = f"""
. /camera/faults.sh
chmod 600 /root/secret
cgi() {{  # name [file]: the progress piece as httpd runs it (file: UPDATE_PROGRESS_FILE)
  if [ -n "$2" ]; then
    step $1 timeout 10 env REQUEST_METHOD=GET UPDATE_PROGRESS_FILE="$2" /www/cgi-bin/progress
  else
    step $1 timeout 10 env REQUEST_METHOD=GET /www/cgi-bin/progress
  fi
}}
install() {{  # name [update's arguments]: an installation on the factory flash, its own stand-in calls
  name=$1; shift
  grep -q ' /mnt/nand4 ' /proc/mounts && umount /mnt/nand4
  nand_reload && seed_flash && attach_ai && boot_bank 1
  mount -t tmpfs -o size=1m ai /mnt/nand4
  rm -f /mnt/nand3/update.txt /mnt/nand/upfw.log
  : >/var/log/calls
  step $name "$@"
}}
cgi cgi_before
install plain update -u {PKG}
install devnull update -u --progress /dev/null {PKG}
ls -ln /dev/null >$R/devnull/ls
mknod /tmp/fifo.json p
install fifo timeout 120 update -u --progress /tmp/fifo.json {PKG}
ls -ln /tmp/fifo.json >$R/fifo/ls
ln -s /proc/self/fd/1 /tmp/out.json
install link update -u --progress /tmp/out.json {PKG}
ls -ln /tmp/out.json >$R/link/ls
umask 077
install folder update -u --progress {DOC} {PKG}
umask 022
ls -ldn /run/upfw >$R/folder/ls
save folder {DOC}
cgi cgi_good
ln -s /root/secret /run/upfw/planted.json
cgi cgi_link /run/upfw/planted.json
mknod /run/upfw/fifo.json p
cgi cgi_fifo /run/upfw/fifo.json
cp {DOC} /run/upfw/theirs.json && chown 1000 /run/upfw/theirs.json
cgi cgi_owner /run/upfw/theirs.json
mkdir -p /tmp/wide && chmod 1777 /tmp/wide && cp {DOC} /tmp/wide/progress.json
cgi cgi_wide /tmp/wide/progress.json
rm -rf /run/upfw && mkdir /run/upfw && chmod 777 /run/upfw
install wide update -u --progress {DOC} {PKG}
ls -A /run/upfw >$R/wide/ls
rm -rf /run/upfw && mkdir /tmp/elsewhere && ln -s /tmp/elsewhere /run/upfw
install folder_link update -u --progress {DOC} {PKG}
ls -A /tmp/elsewhere >$R/folder_link/ls
"""
    return Scenario("progress_place", script, cmdline="ubi.mtd=fs1", files=files, seeds=factory_seeds(),
                    timeout=420)


def same_run(r, name: str, extra_err: str) -> None:
    """The step installed as the run without --progress did, with extra_err
    first on standard error."""
    s, plain = r.step(name), r.step("plain")
    step_ok(plain)
    eq(s.rc, plain.rc, f"{name}: exit status")
    eq(s.out, plain.out, f"{name}: stdout")
    eq(s.err, extra_err + plain.err, f"{name}: stderr")
    eq(s.log, OK_LOG, f"{name}: result log")
    eq(s.calls, plain.calls, f"{name}: stand-ins called")


# --progress /dev/null, a FIFO, a link to /proc/self/fd/1: left as they
# were, one line on standard error, the installation as without the option
# (the FIFO never holds it up).
def test_only_a_regular_file_is_replaced(r):
    for name, path, kind in (("devnull", "/dev/null", "c"), ("fifo", "/tmp/fifo.json", "p"),
                             ("link", "/tmp/out.json", "l")):
        same_run(r, name, NOT_REGULAR.format(path))
        listing = r.text(f"{name}/ls")
        eq(listing[:1], kind, f"{name}: {path} afterwards: {listing!r}")
    contains(r.text("link/ls"), "-> /proc/self/fd/1", "the link still points where it did")


# /run/upfw made by the tool (mode 0755 under umask 077, owned by root),
# the document there; one that others may write or a link by its name is
# not used, and nothing is written through it: the writer lock lives in the
# same folder, so the installation is refused before it changes anything
# (exit status 225, no result log, no stand-in called).
def test_run_folder(r):
    same_run(r, "folder", "")
    mode = r.text("folder/ls").split()
    eq((mode[0], mode[2]), ("drwxr-xr-x", "0"), "/run/upfw as the tool made it")
    doc = r.step("folder").file(DOC)
    contains((doc or b"").decode(), '"state":"done"', "the final document")
    for name, cause in (("wide", "Operation not permitted"), ("folder_link", "Too many levels of symbolic links")):
        s = r.step(name)
        eq((s.rc, s.out), (225, ""), f"{name}: exit status and stdout")
        eq(s.err, "Error: the update lock needs /run/upfw to be a folder (not a link) owned by root that only "
                  f"root can write: {cause}; nothing was changed.\n", f"{name}: stderr")
        eq(s.log, None, f"{name}: result log")
        eq(s.calls, [], f"{name}: stand-ins called")
    eq(r.text("wide/ls"), "", "nothing written into a folder others may write")
    eq(r.text("folder_link/ls"), "", "nothing written through a link")


# The web page's server piece: no document yet (404), the tool's document
# (served), and, each at once with 403 and none of its bytes, a link to a
# root-only file, a FIFO, a file of another user's, a file in a folder
# others may write.
def test_cgi_serves_only_roots_document(r):
    before = r.step("cgi_before")
    eq(before.rc, 0, "cgi before any installation: exit status")
    contains(before.out, "Status: 404 Not Found\r\n", "cgi before any installation")
    good = r.step("cgi_good")
    eq(good.rc, 0, "cgi_good: exit status")
    contains(good.out, "Content-Type: application/json\r\n", "cgi_good")
    contains(good.out, '"state":"done"', "cgi_good: the document")
    for name in ("cgi_link", "cgi_fifo", "cgi_owner", "cgi_wide"):
        s = r.step(name)
        eq(s.rc, 0, f"{name}: exit status (124: it hung)")
        eq(s.out.startswith(FORBIDDEN), True, f"{name}: answer {s.out!r}")
        lacks(s.out, SECRET, f"{name}: answer")
        lacks(s.out, '"state"', f"{name}: answer")
