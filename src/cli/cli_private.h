// The front end's state as the front end itself changes it; private to
// src/cli.
#pragma once

#include "cli/cli.h"

// The one CliState of the process (defined in run.cc), writable. Nothing on
// flash.
CliState& cli_state_mut();
