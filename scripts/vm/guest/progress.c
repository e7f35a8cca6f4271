/* progress: the system tests' progress switch. Installed in the virtual
   camera as /usr/sbin/update in place of the tool (moved to
   /usr/lib/vm/progress/update), it runs the tool with
   "--progress /tmp/update-progress.json" added before the caller's
   arguments, keeping the caller's argv[0] and the process (exec), so that
   everything else the tool prints and does can be compared with a run
   without the option. A plan (--plan, or a prefix of it down to "--pl")
   writes nothing and refuses every option that writes, so it runs as
   called. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define TOOL "/usr/lib/vm/progress/update"

static int is_plan(const char* arg) {
  return strlen(arg) >= 4 && strncmp(arg, "--plan", strlen(arg)) == 0;
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (is_plan(argv[i])) {
      execv(TOOL, argv);
      perror(TOOL);
      return 127;
    }
  }
  char** args = calloc((size_t)argc + 3, sizeof *args);
  if (args == NULL) return 127;
  args[0] = argv[0];
  args[1] = "--progress";
  args[2] = "/tmp/update-progress.json";
  for (int i = 1; i < argc; ++i) args[i + 2] = argv[i];
  execv(TOOL, args);
  perror(TOOL);
  return 127;
}
