/*
 * Holds the run's process-wide record and puts it back to a starting state on a given platform,
 * with the default package path.
 */
#include "common/state.h"

#include <cstdlib>
#include <cstring>

ProcessState g_state = {&linux_platform(), {}, {{}, {}, {}, {}, {}, {}, {}, "/dev/shm/updateFM.bin", {}}, {}};

void state_reset(Platform* p) {
  free(g_state.env.image);
  free(g_state.install.page_buffer);
  memset(&g_state, 0, sizeof g_state);
  g_state.platform = p;
  memcpy(g_state.cli.package_path, kDefaultPackagePath, sizeof kDefaultPackagePath);
}
