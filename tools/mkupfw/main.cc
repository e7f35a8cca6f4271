/*
 * Runs the mkupfw command, returning its result as exit status.
 */
#include "mkupfw.h"

int main(int argc, char** argv) { return mkupfw_main(argc, argv); }
