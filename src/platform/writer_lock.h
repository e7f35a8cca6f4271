// One writer at a time. Every run that may change the flash, the boot
// environment or the files the camera's software reads after it (the
// result log, the extracted command) takes this lock before it changes
// anything and keeps it to its end; runs that only read take none.
//
// The lock is flock(2) on kWriterLockPath, a file in the tool's folder on
// the RAM file system: the kernel drops it when the holder's descriptor
// closes, so a run that dies or is killed, however, leaves it free, and no
// stale file after a crash or a reboot can keep a writer out.
#pragma once

#include "platform/platform.h"
#include "platform/platform_fd.h"

constexpr char kWriterLockPath[] = "/run/upfw/lock";

// A run that may wait tries once a second, this many times after the
// first try, before it gives up.
constexpr unsigned kWriterLockWaitSeconds = 5;

enum class LockWait {
  kNever,    // refused at once while another run holds the lock
  kBounded,  // tries again each second, kWriterLockWaitSeconds times
};

enum class LockError {
  kNone,
  kHeld,            // another run holds it (still, after a bounded wait)
  kFolder,          // the folder cannot be made, or is not root's alone (errno)
  kFile,            // the file cannot be opened, created or locked (errno)
  kNotRegularFile,  // something that is no regular file is at its path
};
constexpr int kLockHeld = -30;
constexpr int kLockUnusable = -31;
// The number of a lock result: 0, kLockHeld, or kLockUnusable. Nothing on
// flash.
[[nodiscard]] int result_code(LockError error);

// Takes the writer lock, making the tool's folder when it is missing, and
// puts its descriptor into *held (which then keeps the lock until it closes
// it). The file is opened without following a link at its path, created
// 0600, and must be a regular file. kNone, or the reason with *held
// untouched (errno set for kFolder and kFile). Nothing on flash: the lock
// file is in RAM.
[[nodiscard]] LockError take_writer_lock(Platform& p, LockWait wait, PlatformFd* held);
