// The tool's own folder on the camera's RAM file system (/run is a tmpfs):
// what a run keeps there lasts until the next boot and is gone after it.
#pragma once

#include "platform/platform.h"

constexpr char kRunFolder[] = "/run/upfw";

// Makes sure kRunFolder is a folder that only root can write, so that no
// other user can put a file, a link or a second folder where the tool opens
// its files. A missing folder is made (mode 0755, whatever the umask); an
// existing one is taken as it is, but refused when it is a link, not a
// folder, not owned by root, or writable by group or others. 0, or -1 with
// errno (ENOTDIR for a link or anything that is no folder, EPERM for the
// owner or the mode, otherwise what mkdir, open or fstat said). Nothing on
// flash.
int ensure_run_folder(Platform& p);
