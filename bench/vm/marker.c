/* Phase markers for the installation benchmark on the virtual camera.
 *
 * Installed over the camera programs that the tool runs through the shell,
 * it prints a marker line on standard output (the pseudo terminal of tsrun,
 * which time-stamps it) and does the program's job:
 *   sync          "@sync", then sync(): what busybox sync does, in one
 *                 process as before;
 *   flash_erase   "@erase-begin DEV", runs /usr/sbin/flash_erase.real with
 *                 the same arguments, "@erase-end DEV", its exit status:
 *                 one extra exec of a small static program.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* name = strrchr(argv[0], '/');
  name = name != NULL ? name + 1 : argv[0];
  if (strcmp(name, "sync") == 0) {
    puts("@sync");
    fflush(stdout);
    sync();
    return 0;
  }
  const char* dev = argc > 1 ? argv[1] : "";
  printf("@erase-begin %s\n", dev);
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    argv[0] = (char*)"/usr/sbin/flash_erase.real";
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 127;
  if (pid > 0) waitpid(pid, &status, 0);
  printf("@erase-end %s\n", dev);
  fflush(stdout);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
