#include "platform/writer_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/run_folder.h"

namespace {

constexpr mode_t kLockFileMode = 0600;

}  // namespace

int result_code(LockError error) {
  switch (error) {  // no default: a new cause does not build until it has its number
    case LockError::kNone: return 0;
    case LockError::kHeld: return kLockHeld;
    case LockError::kFolder:
    case LockError::kFile:
    case LockError::kNotRegularFile: return kLockUnusable;
  }
  return kLockUnusable;  // not reached: every cause is mapped above
}

LockError take_writer_lock(Platform& p, LockWait wait, PlatformFd* held) {
  if (ensure_run_folder(p) != 0) return LockError::kFolder;
  PlatformFd file(p, p.open(kWriterLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockFileMode));
  if (!file.valid()) return LockError::kFile;
  struct stat st {};
  if (p.fstat(file.get(), &st) != 0) return LockError::kFile;
  // A FIFO or a device planted there is nothing to lock: refused, not used.
  if (!S_ISREG(st.st_mode)) return LockError::kNotRegularFile;
  unsigned waited = 0;
  while (p.flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return LockError::kFile;
    if (wait == LockWait::kNever || waited == kWriterLockWaitSeconds) return LockError::kHeld;
    (void)p.sleep(1);
    ++waited;
  }
  held->reset(p, file.release());
  return LockError::kNone;
}
