// A clean start for a test or a fuzz input: every owner of process state
// resets its own part, and the given platform is installed.
#pragma once

#include "env/env.h"
#include "install/install.h"
#include "platform/platform.h"

inline void reset_process(Platform* p) {
  platform_install(p);
  env_reset();
  install_reset();
}
