// The tool's own folder for run-time files on the camera's RAM file system,
// /run/upfw: the writer lock (writer_lock.h) and, by default, the
// installation's progress document (docs/progress.md) live there until the
// next boot.
//
// Only root may write it. The camera's web page reads the progress
// document from it as root, and every writing run locks a file there; in a
// folder others can write, someone could put a link to a root-only file or
// a FIFO in their place. The tool makes the folder when it is missing and
// otherwise uses it only as it made it.
#pragma once

#include "platform/platform.h"

constexpr char kRunFolder[] = "/run/upfw";
constexpr mode_t kRunFolderMode = 0755;

// Makes /run/upfw (mode 0755) through p when it is missing; then proves,
// on the folder itself and without following a link, that it is a folder
// owned by root that neither group nor others may write. 0, or -1 with
// errno: ELOOP for a link, ENOTDIR for something else than a folder, EPERM
// for a folder of another owner or one that others may write, or the
// error of the request that failed. Nothing on flash.
int ensure_run_folder(Platform& p);
// What a failure of ensure_run_folder() means, in words, for errno err.
const char* run_folder_problem(int err);
