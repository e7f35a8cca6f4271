// The environment store itself, private to src/env: the other subsystems
// reach it through the functions of env/env.h only.
#pragma once

#include "env/env.h"

// The one store of the process (defined in env_load.cc), writable. Nothing
// on flash.
EnvStore& env_store_mut();
