#include "cli/cli.h"

int main(int argc, char** argv) { return update_main(argc, argv); }
