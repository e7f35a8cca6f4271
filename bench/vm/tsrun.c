/* tsrun LOG COMMAND [ARG...]
 *
 * Runs COMMAND on a pseudo terminal, so that its standard output is line
 * buffered as on the camera's console, and writes every line it prints to
 * LOG prefixed with the seconds since the start (monotonic clock, to the
 * microsecond). While the command runs, its peak resident set (VmHWM of
 * /proc/PID/status) is sampled every 5 ms. At the end LOG gets
 *   @exit STATUS VMHWM_KB MAXRSS_KB SECONDS USER_SECONDS SYSTEM_SECONDS
 * where MAXRSS_KB is what wait4() reports (the largest of the command and
 * the programs it ran), and the CPU times the command and the programs it
 * waited for spent in user mode and in the kernel (nandsim's delays are
 * spent in the kernel). Exits with the command's status.
 *
 * Part of the performance benchmark run inside the virtual camera; built
 * statically by scripts/bench-install.sh.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static long vm_hwm_kb(pid_t pid) {
  char path[64], line[256];
  long kb = -1;
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE* f = fopen(path, "r");
  if (f == NULL) return -1;
  while (fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, "VmHWM:", 6) == 0) kb = strtol(line + 6, NULL, 10);
  }
  fclose(f);
  return kb;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: tsrun LOG COMMAND [ARG...]\n");
    return 2;
  }
  FILE* log = fopen(argv[1], "w");
  if (log == NULL) {
    perror(argv[1]);
    return 2;
  }
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    perror("pty");
    return 2;
  }
  const char* slave_name = ptsname(master);
  int slave = open(slave_name, O_RDWR | O_NOCTTY);
  if (slave < 0) {
    perror(slave_name);
    return 2;
  }
  struct termios raw;
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);

  const double start = now();
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 2;
  }
  if (pid == 0) {
    setsid();
    int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    close(master);
    close(slave);
    execvp(argv[2], argv + 2);
    perror(argv[2]);
    _exit(127);
  }
  close(slave);

  char buf[4096], line[8192];
  size_t used = 0;
  double line_start = 0;
  long hwm = -1;
  int status = 0;
  struct rusage usage;
  memset(&usage, 0, sizeof usage);
  int done = 0;
  while (!done) {
    struct pollfd p = {master, POLLIN, 0};
    int ready = poll(&p, 1, 5);
    long sample = vm_hwm_kb(pid);
    if (sample > hwm) hwm = sample;
    if (ready > 0) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          if (used == 0) line_start = now() - start;
          if (buf[i] == '\n' || used == sizeof line - 1) {
            line[used] = '\0';
            fprintf(log, "%.6f %s\n", line_start, line);
            used = 0;
          } else if (buf[i] != '\r') {
            line[used++] = buf[i];
          }
        }
        continue;
      }
    }
    /* Read until the pty is drained, then collect the command. */
    if (ready == 0 || (ready > 0 && !(p.revents & POLLIN))) {
      pid_t r = wait4(pid, &status, WNOHANG, &usage);
      if (r == pid) done = 1;
    } else if (ready > 0) {
      /* EIO: no writer left on the slave side. */
      pid_t r = wait4(pid, &status, 0, &usage);
      if (r == pid) done = 1;
    }
  }
  const double seconds = now() - start;
  if (used > 0) {
    line[used] = '\0';
    fprintf(log, "%.6f %s\n", line_start, line);
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const double user = (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6;
  const double sys = (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
  fprintf(log, "@exit %d %ld %ld %.6f %.6f %.6f\n", code, hwm, usage.ru_maxrss, seconds, user, sys);
  fclose(log);
  return code;
}
