/* killat: runs a command under ptrace and kills it at its Nth flash request.

     killat LIST N COMMAND [ARG...]

   A flash request is a system call that changes an MTD character device
   (/dev/mtdN): an erase (ioctl MEMERASE or MEMERASE64, the bad-block mark
   MEMSETBADBLOCK) or a write (write, pwrite64, writev, pwritev, pwritev2).
   Requests are counted over the command and every process it starts (the
   erase program runs in a child of the shell), in the order they are made.

   When the Nth request enters the kernel, every traced process gets
   SIGKILL before that request runs: the kernel skips a system call whose
   caller has a fatal signal pending at its entry stop. So request N and
   everything after it never happen, everything before it did. N = 0 kills
   nothing and only counts.

   LIST receives one line per request that ran, "SEQ PID DEVICE KIND OFFSET
   LENGTH", and at the end "killed SEQ PID DEVICE KIND OFFSET LENGTH" or
   "done". The exit status is that of the command, or 137 after a kill.

   With KILLAT_REFUSE_ERASE=mtdN in the environment, every erase request on
   that device is refused by the kernel and erases nothing, as by a device
   that will not erase: its start is moved beyond the device's end before the
   call runs (EINVAL). Its line in LIST ends with "refused".

   Portable across architectures: PTRACE_GET_SYSCALL_INFO (Linux 5.3) gives
   the system call number and arguments. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <mtd/mtd-abi.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#define MAX_TRACEES 64

static pid_t tracees[MAX_TRACEES];
static int ntracees;
/* Processes announced by a fork event whose first stop (SIGSTOP) is still
   to come; that stop is swallowed. */
static pid_t starting[MAX_TRACEES];
static int nstarting;

static int take_starting(pid_t pid) {
  for (int i = 0; i < nstarting; ++i)
    if (starting[i] == pid) {
      starting[i] = starting[--nstarting];
      return 1;
    }
  return 0;
}

static int known(pid_t pid) {
  for (int i = 0; i < ntracees; ++i)
    if (tracees[i] == pid) return 1;
  return 0;
}

static void add(pid_t pid) {
  if (!known(pid) && ntracees < MAX_TRACEES) tracees[ntracees++] = pid;
}

static void drop(pid_t pid) {
  for (int i = 0; i < ntracees; ++i)
    if (tracees[i] == pid) {
      tracees[i] = tracees[--ntracees];
      return;
    }
}

/* The device behind a descriptor of a tracee when it is an MTD character
   device ("mtd4"), else NULL. */
static const char* mtd_device(pid_t pid, long long fd, char* out, size_t size) {
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/%d/fd/%lld", (int)pid, fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return NULL;
  target[n] = '\0';
  if (strncmp(target, "/dev/mtd", 8) != 0) return NULL;
  const char* name = target + 5;
  for (const char* p = name + 3; *p; ++p)
    if (*p < '0' || *p > '9') return NULL; /* mtdblock, mtdNro */
  snprintf(out, size, "%.31s", name);
  return out;
}

/* The file position of a descriptor of a tracee (for plain writes). */
static long long fd_position(pid_t pid, long long fd) {
  char path[64], line[128];
  snprintf(path, sizeof path, "/proc/%d/fdinfo/%lld", (int)pid, fd);
  FILE* f = fopen(path, "r");
  long long pos = -1;
  if (f == NULL) return -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "pos: %lld", &pos) == 1) break;
  fclose(f);
  return pos;
}

static int read_tracee(pid_t pid, unsigned long long addr, void* buf, size_t len) {
  struct iovec local = {buf, len}, remote = {(void*)(uintptr_t)addr, len};
  return process_vm_readv(pid, &local, 1, &remote, 1, 0) == (ssize_t)len ? 0 : -1;
}

static int write_tracee(pid_t pid, unsigned long long addr, const void* buf, size_t len) {
  struct iovec local = {(void*)buf, len}, remote = {(void*)(uintptr_t)addr, len};
  return process_vm_writev(pid, &local, 1, &remote, 1, 0) == (ssize_t)len ? 0 : -1;
}

/* Moves the start of the erase request at its entry beyond every device's
   end; 0 when done. */
static int refuse_erase(pid_t pid, const struct __ptrace_syscall_info* info) {
  const uint64_t* a = info->entry.args;
  if (a[1] == MEMERASE64) {
    const uint64_t start = UINT64_MAX;
    return write_tracee(pid, a[2] + offsetof(struct erase_info_user64, start), &start, sizeof start);
  }
  const uint32_t start = UINT32_MAX;
  return write_tracee(pid, a[2] + offsetof(struct erase_info_user, start), &start, sizeof start);
}

struct request {
  const char* kind;
  char device[32];
  long long offset, length;
};

/* 1 when the system call at its entry is a flash request (filled in). */
static int flash_request(pid_t pid, const struct __ptrace_syscall_info* info, struct request* r) {
  const uint64_t* a = info->entry.args;
  long long nr = (long long)info->entry.nr;
  if (nr == SYS_ioctl) {
    if (!mtd_device(pid, (long long)a[0], r->device, sizeof r->device)) return 0;
    if (a[1] == MEMERASE) {
      struct erase_info_user e;
      r->kind = "erase";
      r->offset = r->length = -1;
      if (read_tracee(pid, a[2], &e, sizeof e) == 0) r->offset = e.start, r->length = e.length;
      return 1;
    }
    if (a[1] == MEMERASE64) {
      struct erase_info_user64 e;
      r->kind = "erase";
      r->offset = r->length = -1;
      if (read_tracee(pid, a[2], &e, sizeof e) == 0) r->offset = (long long)e.start, r->length = (long long)e.length;
      return 1;
    }
    if (a[1] == MEMSETBADBLOCK) {
      long long at = -1;
      r->kind = "markbad";
      r->length = 0;
      r->offset = read_tracee(pid, a[2], &at, sizeof at) == 0 ? at : -1;
      return 1;
    }
    return 0;
  }
  if (nr == SYS_write || nr == SYS_pwrite64 || nr == SYS_writev || nr == SYS_pwritev
#ifdef SYS_pwritev2
      || nr == SYS_pwritev2
#endif
  ) {
    if (!mtd_device(pid, (long long)a[0], r->device, sizeof r->device)) return 0;
    r->kind = "write";
    r->length = (nr == SYS_write || nr == SYS_pwrite64) ? (long long)a[2] : -1;
    if (nr == SYS_pwrite64) {
      r->offset = (long long)a[3];
#ifdef __arm__
      /* 32-bit ARM passes the 64-bit offset in an aligned register pair. */
      r->offset = (long long)(a[4] | (a[5] << 32));
#endif
    } else {
      r->offset = fd_position(pid, (long long)a[0]);
    }
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fputs("usage: killat LIST N COMMAND [ARG...]\n", stderr);
    return 2;
  }
  FILE* list = fopen(argv[1], "w");
  if (list == NULL) {
    perror(argv[1]);
    return 2;
  }
  const long long kill_at = atoll(argv[2]);
  const char* refuse = getenv("KILLAT_REFUSE_ERASE");
  const pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return 2;
  }
  if (child == 0) {
    ptrace(PTRACE_TRACEME, 0, 0, 0);
    raise(SIGSTOP);
    execvp(argv[3], argv + 3);
    perror(argv[3]);
    _exit(127);
  }
  int status;
  if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
    fputs("killat: the command did not stop\n", stderr);
    return 2;
  }
  ptrace(PTRACE_SETOPTIONS, child, 0,
         PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
             PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
  add(child);
  ptrace(PTRACE_SYSCALL, child, 0, 0);

  long long seq = 0;
  int killed = 0, child_status = 0;
  for (;;) {
    const pid_t pid = waitpid(-1, &status, __WALL);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break; /* ECHILD: no tracee left */
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      drop(pid);
      if (pid == child) child_status = status;
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    const int sig = WSTOPSIG(status);
    const int event = status >> 16;
    if (!known(pid) || (sig == SIGSTOP && take_starting(pid))) {
      /* A new process's first stop (SIGSTOP) comes before or after its
         parent's fork event; it is swallowed. */
      add(pid);
      ptrace(PTRACE_SYSCALL, pid, 0, sig == SIGSTOP ? 0 : sig);
      continue;
    }
    if (sig == (SIGTRAP | 0x80)) {
      struct __ptrace_syscall_info info;
      struct request r;
      memset(&info, 0, sizeof info);
      if (!killed && ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_ENTRY && flash_request(pid, &info, &r)) {
        ++seq;
        if (seq == kill_at) {
          for (int i = 0; i < ntracees; ++i) kill(tracees[i], SIGKILL);
          killed = 1;
          fprintf(list, "killed %lld %d %s %s %lld %lld\n", seq, (int)pid, r.device, r.kind, r.offset, r.length);
          fflush(list);
        } else {
          const int refused = refuse != NULL && strcmp(r.kind, "erase") == 0 && strcmp(r.device, refuse) == 0 &&
                              refuse_erase(pid, &info) == 0;
          fprintf(list, "%lld %d %s %s %lld %lld%s\n", seq, (int)pid, r.device, r.kind, r.offset, r.length,
                  refused ? " refused" : "");
        }
      }
      ptrace(PTRACE_SYSCALL, pid, 0, 0);
      continue;
    }
    if (sig == SIGTRAP && event != 0) {
      if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
        unsigned long msg = 0;
        if (ptrace(PTRACE_GETEVENTMSG, pid, 0, &msg) == 0 && !known((pid_t)msg)) {
          add((pid_t)msg);
          if (nstarting < MAX_TRACEES) starting[nstarting++] = (pid_t)msg;
        }
      }
      ptrace(PTRACE_SYSCALL, pid, 0, 0);
      continue;
    }
    ptrace(PTRACE_SYSCALL, pid, 0, sig == SIGTRAP ? 0 : sig);
  }
  if (!killed) fputs("done\n", list);
  fclose(list);
  if (killed) return 137;
  if (WIFEXITED(child_status)) return WEXITSTATUS(child_status);
  return 128 + WTERMSIG(child_status);
}
