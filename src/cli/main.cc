#include "cli/cli.h"
#include "platform/platform.h"

// The run is built here, on the production platform; every step below is
// handed it.
int main(int argc, char** argv) { return update_main(linux_platform(), argc, argv); }
